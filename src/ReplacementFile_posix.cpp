// How the content replaces the target on POSIX: as if at one instant, and
// never worse than a plain open for writing ("w") would do.  Each rule,
// and why, is in docs/writing-input-txt.md.  An attempt goes:
//
//  1. Open the directory that holds the target, following links.
//     Fails the run.
//  2. Open the target's name there for writing, following no link and
//     creating nothing.
//     - A regular file with one link: step 4, over it.
//     - Missing: step 4, only while the name is free.
//     - A symbolic link: step 3.
//     - Anything else that opens (a device, a FIFO, a file with more than
//       one link): step 5.
//     - Any other error fails the run.
//  3. A symbolic link, or start over where it is gone by the time it is
//     looked at.  Another user's link in a sticky directory that others
//     may write fails the run with EACCES: the program's one rule of its
//     own (MayFollow).  Open the link for writing, following it and
//     creating nothing; where that fails, the plain open decides: it
//     creates a missing file, then step 5, or fails the run.  A regular
//     file with one link, whose directory and name the kernel tells and
//     which is still that name there: step 4 in that directory, over it.
//     Anything else: step 5.
//  4. Rename.  Where the directory may only grow: step 5.  Create a
//     temporary file beside the name, private where it replaces a file,
//     and give it that file's owner, group, mode, extended attributes and
//     ACL: step 5 where a call fails.  Write and close it: fails the run,
//     the old file kept.  Where the target no longer leads to the file to
//     replace: start over.  Rename it over the name: where the name was
//     missing and has been taken, start over; any other failure, step 5.
//  5. Write in place.  Where the name was missing, open it now, creating it
//     and following no link: a link, start over; any other error fails the
//     run.  Where the target no longer leads to the file: start over.
//     Empty a regular file and write the content: fails the run.
//
// Eight attempts at most (kAttempts): after the last, the run fails with
// the reason it started over, as other programs that kept replacing the
// file could make it.
//
// SIGINT, SIGTERM and SIGHUP wait while a temporary file exists and while a
// regular file is written in place.  Nothing is synced to disk: after a
// crash the file holds what the file system kept, as with a plain write.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "FileSystem.h"
#include "ReplacementFile.h"

namespace fs = std::filesystem;
using file_system::Directory;
using file_system::File;

namespace {

[[noreturn]] void Throw(int error) {
  throw std::system_error(error, std::generic_category());
}

void Check(int error) {
  if (error != 0) Throw(error);
}

enum class Outcome { kDone, kStartOver, kInPlace };

bool IsRegularWithOneLink(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Whether `name` in `dir` is the file whose status is `file`, following a
// link there or not.
bool Names(const Directory& dir, const std::string& name, bool follow,
           const struct stat& file) {
  struct stat named;
  return dir.StatName(name, follow, &named) == 0 &&
         named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

// The program's policy for the link that is the target itself: in a
// sticky directory that others may write, such as /tmp, it is followed
// only where its owner is the user who runs the program or the directory's
// owner, whatever the system's fs.protected_symlinks says, so that a link
// planted there by another user is never written through.  Links further
// along are the kernel's to judge.
bool MayFollow(const struct stat& link, const struct stat& directory) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (directory.st_mode & shared) != shared || link.st_uid == geteuid() ||
         link.st_uid == directory.st_uid;
}

// The file that an attempt writes, open for writing, and how the target
// leads to it: `name` in `directory`, through a link there or not.
struct Found {
  const Directory& directory;
  const std::string& name;
  bool throughLink;
  File file;
  struct stat info {};

  // Whether the target still leads to this file.
  bool StillTarget() const { return Names(directory, name, throughLink, info); }
};

// A temporary file in `dir`, removed again unless it was renamed.
class TempFile {
 public:
  explicit TempFile(Directory& dir) : dir_(dir) {}

  // Creates it under a name of a fixed length, so that a long target name
  // cannot make it too long, with a random part, so that no one can take it
  // beforehand.  Returns 0 or the errno value of the failure.
  int Create(bool privately) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::uint64_t bits = file_system::RandomBits();
      std::string name = ".wordgen-";
      for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
      name_ = std::move(name);
      error = dir_.CreateNew(name_, privately, &file_);
    }
    if (error != 0) name_.clear();
    return error;
  }

  ~TempFile() {
    if (!name_.empty()) dir_.Remove(name_);
  }

  File& file() { return file_; }

  // Returns 0 or the errno value of the failure.
  int RenameTo(const std::string& target, bool replace) {
    const int error = dir_.Rename(name_, target, replace);
    if (error == 0) name_.clear();
    return error;
  }

 private:
  Directory& dir_;
  std::string name_;
  File file_;
};

// The attempts of one Commit, and why the last one started over: the
// reason the run fails with when none is left.
class Attempts {
 public:
  Attempts(const fs::path& target, std::string_view content)
      : directory_(target.has_parent_path() ? target.parent_path() : "."),
        name_(target.filename().string()),
        content_(content) {}

  // Returns once the content is in place; throws where it cannot be.
  void Run() {
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (Try() == Outcome::kDone) return;
    }
    Throw(reason_);
  }

 private:
  Outcome StartOver(int reason) {
    reason_ = reason;
    return Outcome::kStartOver;
  }

  // Steps 1 and 2.
  Outcome Try() {
    Directory dir;
    Check(dir.Open(directory_));
    Found found{dir, name_, false, {}};
    const int error = dir.OpenToWrite(name_, Directory::kAsItIs, &found.file);
    if (error == ENOENT) {
      const Outcome outcome = Rename(dir, name_, nullptr);
      return outcome == Outcome::kInPlace ? CreateInPlace(dir) : outcome;
    }
    if (error == ELOOP) return ThroughLink(dir);
    Check(error);
    Check(found.file.Stat(&found.info));
    if (IsRegularWithOneLink(found.info)) {
      const Outcome outcome = Rename(dir, name_, &found);
      if (outcome != Outcome::kInPlace) return outcome;
    }
    return InPlace(found);
  }

  // Step 3.
  Outcome ThroughLink(Directory& dir) {
    struct stat link, parent;
    if (dir.StatName(name_, false, &link) != 0 || !S_ISLNK(link.st_mode))
      return StartOver(ELOOP);  // the link went meanwhile
    Check(dir.Stat(&parent));
    if (!MayFollow(link, parent)) Throw(EACCES);
    Found found{dir, name_, true, {}};
    if (dir.OpenToWrite(name_, Directory::kFollow, &found.file) != 0) {
      Check(dir.OpenToWrite(name_, Directory::kFollow | Directory::kCreate,
                            &found.file));
      Check(found.file.Stat(&found.info));
      return InPlace(found);
    }
    Check(found.file.Stat(&found.info));
    std::string path, name;
    Directory own;
    if (IsRegularWithOneLink(found.info) &&
        found.file.Locate(&path, &name) == 0 && own.Open(path) == 0 &&
        Names(own, name, false, found.info)) {
      const Outcome outcome = Rename(own, name, &found);
      if (outcome != Outcome::kInPlace) return outcome;
    }
    return InPlace(found);
  }

  // Step 4: the content to a new file in `dir`, renamed to `name` there,
  // over `old` or, where there is none, only while the name is free.
  Outcome Rename(Directory& dir, const std::string& name, const Found* old) {
    if (dir.MayBeAppendOnly()) return Outcome::kInPlace;
    file_system::SignalsDeferred deferred;
    TempFile temp(dir);
    if (temp.Create(old != nullptr) != 0) return Outcome::kInPlace;
    if (old && temp.file().CopyAttributesOf(old->file, old->info) != 0)
      return Outcome::kInPlace;
    Check(temp.file().Write(content_));
    Check(temp.file().Close());
    if (old && !(old->StillTarget() &&
                 (!old->throughLink || Names(dir, name, false, old->info))))
      return StartOver(ENOENT);
    const int error = temp.RenameTo(name, old != nullptr);
    if (error == EEXIST && !old) return StartOver(EEXIST);
    return error == 0 ? Outcome::kDone : Outcome::kInPlace;
  }

  // Step 5, where the name was missing.
  Outcome CreateInPlace(Directory& dir) {
    Found found{dir, name_, false, {}};
    const int error = dir.OpenToWrite(name_, Directory::kCreate, &found.file);
    if (error == ELOOP) return StartOver(ELOOP);
    Check(error);
    Check(found.file.Stat(&found.info));
    return InPlace(found);
  }

  // Step 5.
  Outcome InPlace(Found& found) {
    if (!found.StillTarget()) return StartOver(ENOENT);
    std::optional<file_system::SignalsDeferred> deferred;
    if (S_ISREG(found.info.st_mode)) {
      deferred.emplace();  // a FIFO's write may wait for its reader
      Check(found.file.Truncate());
    }
    Check(found.file.Write(content_));
    Check(found.file.Close());
    return Outcome::kDone;
  }

  const fs::path directory_;
  const std::string name_;
  const std::string_view content_;
  int reason_ = 0;
};

}  // namespace

ReplacementFile::ReplacementFile(fs::path target)
    : target_(std::move(target)) {}

void ReplacementFile::Commit(std::string_view content) {
  Attempts(target_, content).Run();
}
