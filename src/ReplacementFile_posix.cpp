// How the content replaces the target on POSIX: as if at one instant, and
// never worse than a plain open for writing ("w") would do.  Each rule,
// and why, is in docs/writing-input-txt.md.  An attempt first finds what
// the target leads to (Find), then one function decides what to do with it
// (Replace):
//
//  Find
//  1. Open the directory that holds the target, following links.
//  2. In a sticky directory that others may write, look at the name before
//     opening anything for writing: the program's one rule of its own
//     (MayOpen) refuses another user's link, regular file or FIFO there.
//  3. Open the name for writing, following no link and creating nothing.
//     Missing: kMissing.  A symbolic link: step 4.  A regular file with one
//     link that is not the run's own standard stream: kRename.  Anything
//     else that opens: kInPlace.
//  4. A symbolic link, or start over where it is gone by now: the rule for
//     the link itself.  Open what it leads to only to look at it; where
//     that fails, the plain open decides: it creates a missing file,
//     kInPlace, or fails.  For a regular file or FIFO, ask the kernel where
//     it is, and apply the rule in that directory.  Then open it for
//     writing through the link, which must still lead to it.  A regular
//     file with one link, not a standard stream, still that name in its own
//     directory: kRename there.  Anything else: kInPlace.
//  Any other error is kFailed, with the open's reason.
//
//  Replace
//  - kFailed: the run fails; where it is out of descriptors (EMFILE,
//    ENFILE), the plain write, which needs only one.
//  - kMissing: rename into the name while it is free.  Where a step of
//    that fails, create it in place, exclusively: a name taken meanwhile
//    starts over.
//  - kRename: rename over the file; where a step of that fails, write it
//    in place.
//  - kInPlace: write it in place.
//
//  Rename: where the directory may only grow, in place.  Create a temporary
//  file beside the name, private where it replaces a file, and give it that
//  file's flags, owner, group, extended attributes, ACL and mode: in place
//  where a call fails.  Write and close it: where the disk or quota is full,
//  in place, which empties the old file first; any other failure fails the
//  run, the old file kept.  Where the target no longer leads to the file:
//  start over.  Rename it over the name: where the name was missing and has
//  been taken, start over; any other failure, in place.
//
//  In place: a regular file is locked (flock, 10 seconds at most), checked
//  to be still the target (else start over), and emptied.  Then the content
//  is written: a failure fails the run.
//
// Eight attempts at most (kAttempts): the last is the plain write.  It
// opens the target following links, creating it where missing, and writes
// it in place, with no check of identity but the program's rule.
//
// Every signal that can wait waits while a temporary file exists and while
// a regular file is written in place; a device's or FIFO's write, which may
// wait for a reader, does not hold them.  Nothing is synced to disk: after
// a crash the file holds what the file system kept, as with a plain write.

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir` is the file whose status is `file`, following a
// link there or not.
bool Names(const Directory& dir, const std::string& name, bool follow,
           const struct stat& file) {
  struct stat named;
  return dir.StatName(name, follow, &named) == 0 && SameFile(named, file);
}

// Whether a rename can put a new file in place of `file` and lose nothing:
// a regular file with one name, which no one holds as the run's own
// standard stream (they would go on writing to the old one).
bool RenameKeepsAll(const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
         !file_system::IsStandardStream(file);
}

bool IsShared(const struct stat& directory) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (directory.st_mode & shared) == shared;
}

// The program's one rule of its own, the kernel's sticky protections
// (fs.protected_symlinks, _regular, _fifos) whatever the system sets them
// to: in a sticky directory that others may write, such as /tmp, a link, a
// regular file or a FIFO is opened only where it belongs to the user who
// runs the program or to the directory's owner, so that nothing planted
// there by another user is written through or fed.
bool MayOpen(const struct stat& file, const struct stat& directory) {
  const bool guarded =
      S_ISLNK(file.st_mode) || S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
  return !guarded || !IsShared(directory) || file.st_uid == geteuid() ||
         file.st_uid == directory.st_uid;
}

// The same rule for the regular file or FIFO that a link leads to, open in
// `file` (status `info`), in the directory the kernel tells it is in:
// EACCES where the rule refuses it, else 0, also where the kernel cannot
// tell.  Sets *where to that directory and *name to the file's name there,
// or *where to "" where they are not known.
int MayOpenLinked(const File& file, const struct stat& info, std::string* where,
                  std::string* name) {
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return 0;
  struct stat directory;
  if (file.Locate(where, name) != 0 ||
      file_system::StatPath(*where, true, &directory) != 0) {
    where->clear();
    return 0;
  }
  return MayOpen(info, directory) ? 0 : EACCES;
}

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// What the target leads to, as an attempt found it, and the file to write,
// open for writing: `name` in `directory`, through a link there or not;
// through a link, also the directory the file is in and its name there,
// where the kernel tells them.
struct Found {
  enum Kind { kMissing, kRename, kInPlace, kStartOver, kFailed };

  Found(Directory& dir, const std::string& targetName)
      : directory(dir), name(targetName) {}

  void Is(Kind what) { kind = what; }
  void Fail(int why) {
    kind = kFailed;
    error = why;
  }

  // Whether the target still leads to this file, and, for a file to be
  // renamed over in its own directory, whether its name there still does.
  bool StillTarget() const {
    return Names(directory, name, throughLink, info) &&
           (kind != kRename || !throughLink ||
            Names(own, ownName, false, info));
  }

  Directory& RenameDirectory() { return throughLink ? own : directory; }
  const std::string& RenameName() const { return throughLink ? ownName : name; }

  Kind kind = kFailed;
  int error = 0;  // kFailed: why
  Directory& directory;
  const std::string& name;
  bool throughLink = false;
  File file;
  struct stat info {};
  Directory own;
  std::string ownName;
};

enum class Outcome { kDone, kStartOver, kInPlace, kPlainWrite };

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

using file_system::kCreate;
using file_system::kFollow;
using file_system::kLookOnly;

// The attempts of one Commit.
class Attempts {
 public:
  Attempts(const fs::path& target, std::string_view content)
      : target_(target),
        directory_(target.has_parent_path() ? target.parent_path() : "."),
        name_(target.filename().string()),
        content_(content) {
    if (name_.empty() || name_ == "." || name_ == "..") Throw(EINVAL);
  }

  // Returns once the content is in place; throws where it cannot be.
  void Run() {
    constexpr int kAttempts = 8;  // the last is the plain write
    for (int attempt = 1; attempt < kAttempts; ++attempt) {
      Directory dir;
      Found found(dir, name_);
      if (const int error = dir.Open(directory_)) {
        found.Fail(error);
      } else {
        Find(found);
      }
      const Outcome outcome = Replace(found);
      if (outcome == Outcome::kDone) return;
      if (outcome == Outcome::kPlainWrite) break;
    }
    PlainWrite();
  }

 private:
  // Steps 2 and 3.
  void Find(Found& found) {
    const Directory& dir = found.directory;
    struct stat parent, named;
    if (const int error = dir.Stat(&parent)) return found.Fail(error);
    const bool shared = IsShared(parent);
    if (shared) {
      const int error = dir.StatName(name_, false, &named);
      if (error == ENOENT) return found.Is(Found::kMissing);
      if (error != 0) return found.Fail(error);
      if (!MayOpen(named, parent)) return found.Fail(EACCES);
    }
    const int error =
        found.directory.OpenName(name_, file_system::kAsItIs, &found.file);
    if (error == ENOENT) return found.Is(Found::kMissing);
    if (error == ELOOP) return FindThroughLink(found, parent);
    if (error != 0) return found.Fail(error);
    if (const int error = found.file.Stat(&found.info))
      return found.Fail(error);
    if (shared && !SameFile(named, found.info))
      return found.Is(Found::kStartOver);
    found.Is(RenameKeepsAll(found.info) ? Found::kRename : Found::kInPlace);
  }

  // Step 4.
  void FindThroughLink(Found& found, const struct stat& parent) {
    Directory& dir = found.directory;
    found.throughLink = true;
    struct stat link;
    if (dir.StatName(name_, false, &link) != 0 || !S_ISLNK(link.st_mode))
      return found.Is(Found::kStartOver);  // the link went meanwhile
    if (!MayOpen(link, parent)) return found.Fail(EACCES);
    File look;
    struct stat target;
    if (const int error = dir.OpenName(name_, kLookOnly | kFollow, &look)) {
      if (IsOutOfDescriptors(error)) return found.Fail(error);
      return CreateThroughLink(found);
    }
    std::string where;
    if (int error = look.Stat(&target)) return found.Fail(error);
    if (int error = MayOpenLinked(look, target, &where, &found.ownName))
      return found.Fail(error);
    const int error = dir.OpenName(name_, kFollow, &found.file);
    if (error == ENOENT) return found.Is(Found::kStartOver);
    if (error != 0) return found.Fail(error);
    if (int error = found.file.Stat(&found.info)) return found.Fail(error);
    if (!SameFile(target, found.info)) return found.Is(Found::kStartOver);
    const bool renamable = RenameKeepsAll(found.info) && !where.empty() &&
                           found.own.Open(where) == 0 &&
                           Names(found.own, found.ownName, false, found.info);
    found.Is(renamable ? Found::kRename : Found::kInPlace);
  }

  // Where a link leads nowhere that opens, the plain open decides: it
  // creates a missing file, or fails with its reason.
  void CreateThroughLink(Found& found) {
    if (int error =
            found.directory.OpenName(name_, kFollow | kCreate, &found.file))
      return found.Fail(error);
    if (int error = found.file.Stat(&found.info)) return found.Fail(error);
    std::string where, name;
    if (int error = MayOpenLinked(found.file, found.info, &where, &name))
      return found.Fail(error);
    found.Is(Found::kInPlace);
  }

  Outcome Replace(Found& found) {
    switch (found.kind) {
      case Found::kFailed:
        if (IsOutOfDescriptors(found.error)) return Outcome::kPlainWrite;
        Throw(found.error);
      case Found::kStartOver:
        return Outcome::kStartOver;
      case Found::kMissing: {
        const Outcome outcome = Rename(found.directory, name_, nullptr);
        return outcome == Outcome::kInPlace ? CreateInPlace(found) : outcome;
      }
      case Found::kRename: {
        const Outcome outcome =
            Rename(found.RenameDirectory(), found.RenameName(), &found);
        return outcome == Outcome::kInPlace
                   ? InPlace(found.file, found.info, &found)
                   : outcome;
      }
      case Found::kInPlace:
        break;
    }
    return InPlace(found.file, found.info, &found);
  }

  // The content to a new file in `dir`, renamed to `name` there, over
  // `old` or, where there is none, only while the name is free.
  Outcome Rename(Directory& dir, const std::string& name, const Found* old) {
    if (dir.MayBeAppendOnly()) return Outcome::kInPlace;
    file_system::SignalsDeferred deferred;
    TempFile temp(dir);
    if (temp.Create(old != nullptr) != 0) return Outcome::kInPlace;
    if (old && temp.file().CopyAttributesOf(old->file, old->info) != 0)
      return Outcome::kInPlace;
    int error = temp.file().Write(content_);
    if (error == 0) error = temp.file().Close();
    // In place, the old file is emptied first, which frees its space.
    if (error == ENOSPC || error == EDQUOT) return Outcome::kInPlace;
    Check(error);
    if (old && !old->StillTarget()) return Outcome::kStartOver;
    error = temp.RenameTo(name, old != nullptr);
    if (error == EEXIST && !old) return Outcome::kStartOver;
    return error == 0 ? Outcome::kDone : Outcome::kInPlace;
  }

  // In place where the name was missing: created only while it still is.
  Outcome CreateInPlace(Found& found) {
    const int error = found.directory.CreateNew(name_, false, &found.file);
    if (error == EEXIST) return Outcome::kStartOver;
    if (IsOutOfDescriptors(error)) return Outcome::kPlainWrite;
    Check(error);
    Check(found.file.Stat(&found.info));
    return InPlace(found.file, found.info, &found);
  }

  // Writes `file`, whose status is `info`, in place; where `target` is
  // given, only while it is still the target.  A regular file is locked
  // against overlapping runs, and written where the lock cannot be had, as
  // a plain write would.
  Outcome InPlace(File& file, const struct stat& info, const Found* target) {
    const bool regular = S_ISREG(info.st_mode);
    if (regular) file.Lock();
    if (target && !target->StillTarget()) return Outcome::kStartOver;
    std::optional<file_system::SignalsDeferred> deferred;
    if (regular) {
      deferred.emplace();  // a FIFO's write may wait for its reader
      Check(file.Truncate());
    }
    Check(file.Write(content_));
    Check(file.Close());
    return Outcome::kDone;
  }

  // The last attempt, and the way out where descriptors run short: the
  // plain write, one descriptor at a time, with the program's rule.
  void PlainWrite() {
    struct stat parent, named, linked, info;
    if (file_system::StatPath(directory_, true, &parent) == 0 &&
        file_system::StatPath(target_, false, &named) == 0 &&
        !MayOpen(named, parent))
      Throw(EACCES);
    {
      File look;
      std::string where, name;
      if (look.Open(target_, kLookOnly | kFollow) == 0 &&
          look.Stat(&linked) == 0)
        Check(MayOpenLinked(look, linked, &where, &name));
    }
    File file;
    Check(file.Open(target_, kFollow | kCreate));
    Check(file.Stat(&info));
    InPlace(file, info, nullptr);
  }

  const fs::path target_;
  const fs::path directory_;
  const std::string name_;
  const std::string_view content_;
};

}  // namespace

ReplacementFile::ReplacementFile(fs::path target)
    : target_(std::move(target)) {}

void ReplacementFile::Commit(std::string_view content) {
  Attempts(target_, content).Run();
}
