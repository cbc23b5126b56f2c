#ifndef WORDGEN_TESTS_FILE_CHECKS_H_
#define WORDGEN_TESTS_FILE_CHECKS_H_

// What a run left in its directory on POSIX: the status of a file, whether
// it holds a whole list, and what the run did to it, shown on the file
// itself: renamed into place, written in place, created, or kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

// The mode bits, owner, group and link count of `path`, not following a
// link.
struct FileStatus {
  unsigned mode, owner, group;
  std::uintmax_t links;
};

inline FileStatus StatusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid,
          static_cast<std::uintmax_t>(info.st_nlink)};
}

// The inode number of `path`, not following a link; 0 where it is missing.
inline ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_ino;
}

// Checks that `file` holds a whole list.
inline void ExpectList(const fs::path& file) {
  EXPECT_TRUE(IsWholeList(ReadFile(file))) << file;
}

// Checks that `file` holds a whole list, then the line `line`, which
// another writer wrote after the run.
inline void ExpectListThen(const fs::path& file, const std::string& line) {
  const std::string text = ReadFile(file);
  ASSERT_GE(text.size(), line.size() + 1) << file;
  const std::size_t list = text.size() - line.size() - 1;
  EXPECT_TRUE(IsWholeList(text.substr(0, list))) << file;
  EXPECT_EQ(text.substr(list), line + "\n") << file;
}

// The same, for "input.txt" in the directory `run`.
inline void ExpectInputList(const fs::path& run) {
  ExpectList(run / "input.txt");
}

// The shell command that makes `file` another user's (65534) file, which
// any user may write, holding "theirs\n".
inline std::string AnotherUsersFile(const std::string& file) {
  return "echo theirs >'" + file + "' && chown 65534 '" + file +
         "' && chmod 0666 '" + file + "'";
}

// Checks that "input.txt" in "run" is still "old\n".
inline void ExpectInputOld(const fs::path& run) {
  EXPECT_EQ(ReadFile(run / "input.txt"), "old\n");
}

// What a run did to a file, as its name shows it afterwards.
enum class Outcome {
  kRenamed,  // a new file has the name of one that had it
  kInPlace,  // the file that had the name has it still, written
  kCreated,  // a file has the name that nothing had
  kKept,     // the file that had the name has it still, unchanged
  kPartly,   // the file that had the name has it still, with a part of a
             // list: a write in place that failed part-way
};

// An outcome stated of `file`, a path from the run's directory; `after` is
// a line another writer wrote after the list, or "".
struct FileOutcome {
  std::string file;
  Outcome outcome;
  std::string after;
};

// What a name is at one instant, not following it: what a stated outcome
// is compared with.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  std::string content;  // a regular file's bytes, a link's text
};

// The content is read only `withContent`: a read may change the file's
// access time, which a run carries across.
inline FileState StateOf(const fs::path& path, bool withContent = true) {
  FileState state;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return state;
  state = {true, info.st_dev, info.st_ino, info.st_mode & S_IFMT, ""};
  if (withContent && S_ISREG(info.st_mode)) state.content = ReadFile(path);
  if (S_ISLNK(info.st_mode)) state.content = fs::read_symlink(path).string();
  return state;
}

// The states of the files of `files` in `run`, before the run, with the
// content of those to be kept.
inline std::vector<FileState> StatesOf(const fs::path& run,
                                       const std::vector<FileOutcome>& files) {
  std::vector<FileState> states;
  for (const FileOutcome& file : files)
    states.push_back(StateOf(run / file.file, file.outcome == Outcome::kKept));
  return states;
}

// Checks that `stated` holds of its file in `run`, which was `before`.
inline void ExpectOutcome(const fs::path& run, const FileOutcome& stated,
                          const FileState& before) {
  const FileState now = StateOf(run / stated.file);
  const bool same = before.exists && now.exists &&
                    before.device == now.device && before.inode == now.inode;
  SCOPED_TRACE(stated.file);
  switch (stated.outcome) {
    case Outcome::kRenamed:
      EXPECT_TRUE(before.exists) << "nothing had the name to rename over";
      EXPECT_TRUE(now.exists && !same) << "not renamed into place";
      break;
    case Outcome::kInPlace:
      EXPECT_TRUE(same) << "not written in place";
      break;
    case Outcome::kCreated:
      EXPECT_FALSE(before.exists) << "the name was not free";
      EXPECT_TRUE(now.exists) << "not created";
      break;
    case Outcome::kKept:
      EXPECT_TRUE(same) << "not the file it was";
      EXPECT_EQ(now.content, before.content) << "changed";
      return;
    case Outcome::kPartly:
      EXPECT_TRUE(same) << "not written in place";
      EXPECT_FALSE(now.content.empty() || IsWholeList(now.content))
          << "not a part of a list";
      return;
  }
  if (now.type != S_IFREG) return;
  if (stated.after.empty()) {
    EXPECT_TRUE(IsWholeList(now.content));
  } else {
    ExpectListThen(run / stated.file, stated.after);
  }
}

// What a check of a tree expects: `file`, in "run", has the permissions
// `mode`.
inline std::function<void(const fs::path&)> ModeIs(std::string file,
                                                   unsigned mode) {
  return [file, mode](const fs::path& run) {
    EXPECT_EQ(StatusOf(run / file).mode, mode)
        << file << " " << std::oct << mode;
  };
}

// The same: `file` belongs to `owner`.
inline std::function<void(const fs::path&)> OwnerIs(std::string file,
                                                    unsigned owner) {
  return [file, owner](const fs::path& run) {
    EXPECT_EQ(StatusOf(run / file).owner, owner) << file;
  };
}

// What a plain open for writing gives in `dir`, run under `wrapper`:
// bash's ": >input.txt", which opens as fopen's "w" does.  "" where it
// works, else the system's reason, which ends bash's message (dash has
// words of its own for some).
inline std::string PlainOpenReason(const fs::path& dir,
                                   const std::string& wrapper) {
  const Result open = RunInShell(dir, "", wrapper, "-c ': >input.txt'", "bash");
  if (open.status == 0) return "";
  const std::size_t colon = open.err.rfind(": ");
  EXPECT_NE(colon, std::string::npos) << open.err;
  return open.err.substr(colon + 2, open.err.size() - colon - 3);
}

#endif  // WORDGEN_TESTS_FILE_CHECKS_H_
