#ifndef WORDGEN_TESTS_FILE_CHECKS_H_
#define WORDGEN_TESTS_FILE_CHECKS_H_

// What a run left in its directory on POSIX: the status of a file, whether
// it holds a whole list, and whether it was renamed into place or written
// in place.  A tree's setup keeps the old file's inode number in
// "../inode" where a check compares it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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

// The shell command that keeps the inode number of `file` in "../inode".
inline std::string KeepInodeOf(const std::string& file) {
  return "stat -c %i '" + file + "' >../inode";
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

// What a check of a tree expects: `file`, in "run", still holds "theirs\n".
inline std::function<void(const fs::path&)> StillTheirs(std::string file) {
  return [file](const fs::path& run) {
    EXPECT_EQ(ReadFile(run / file), "theirs\n") << file;
  };
}

// Checks that "input.txt" in "run" is still "old\n".
inline void ExpectInputOld(const fs::path& run) {
  EXPECT_EQ(ReadFile(run / "input.txt"), "old\n");
}

// What a check of a tree expects: `file`, in "run", has the list and was
// written in place: its inode number is the one the setup kept.
inline std::function<void(const fs::path&)> ListInPlace(std::string file) {
  return [file](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(std::to_string(InodeOf(run / file)) + "\n",
              ReadFile(run / "../inode"))
        << file << " was not written in place";
  };
}

// The same, renamed into place: a new inode number.
inline std::function<void(const fs::path&)> ListRenamed(std::string file) {
  return [file](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_NE(std::to_string(InodeOf(run / file)) + "\n",
              ReadFile(run / "../inode"))
        << file << " was not renamed into place";
  };
}

// The same: `file` has the list and the permissions `mode`.
inline std::function<void(const fs::path&)> ListWithMode(std::string file,
                                                         unsigned mode) {
  return [file, mode](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(StatusOf(run / file).mode, mode) << std::oct << mode;
  };
}

// The same: `file` has the list and belongs to `owner`.
inline std::function<void(const fs::path&)> ListWithOwner(std::string file,
                                                          unsigned owner) {
  return [file, owner](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(StatusOf(run / file).owner, owner);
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
