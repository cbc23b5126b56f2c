// How the content replaces the target on POSIX: as if at one instant, and
// never worse than a plain open for writing ("w") would do.  Each rule, and
// why, is in docs/writing-input-txt.md; this is the sequence.  On Linux an
// attempt opens the target's directory, finds what the name leads to
// (looking at it, judging it by the sticky rule, opening it as the plain
// write would), and then:
//
//  - nothing: a new file with no name (O_TMPFILE) takes the free name, else
//    the name is created in place, only while it is free;
//  - a regular file with one link that no one else writes: a new file gets
//    its attributes, the content, a temporary name and the rename over it,
//    else it is written in place;
//  - anything else: written in place, locked against other runs;
//  - something that changed under the run: the attempt starts over.
//
// Eight attempts at most (kAttempts): the last, and a run out of
// descriptors, is the plain write.  Elsewhere than on Linux every run is
// the plain write.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ErrorClass.h"
#include "Failure.h"
#include "FileSystem.h"
#include "Process.h"
#include "ReplacementFile.h"

namespace fs = std::filesystem;
using file_system::File;
using file_system::Location;
using file_system::WriteOpen;

namespace {

void Check(int error) {
  if (error != 0) Fail(error);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStickyAndWorldWritable(const struct stat& directory) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (directory.st_mode & shared) == shared;
}

// The program's one rule of its own, the kernel's sticky protections
// (fs.protected_symlinks, _regular, _fifos) whatever the system sets them
// to: in a sticky directory that others may write, such as /tmp, a link, a
// regular file or a FIFO is opened only where it belongs to the user who
// runs the program or to the directory's owner, so that nothing planted
// there by another user is written through or fed.  `file` and `directory`
// are their status.
bool MayOpen(const struct stat& file, const struct stat& directory) {
  const bool guarded =
      S_ISLNK(file.st_mode) || S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
  return !guarded || !IsStickyAndWorldWritable(directory) ||
         file.st_uid == geteuid() || file.st_uid == directory.st_uid;
}

// The rule for the name `path`, not following it: EACCES where it refuses.
// Sets *name to its status, or its mode to 0 where it cannot be looked at,
// and then the open that follows decides.
int ApplyRuleToName(const fs::path& path, struct stat* name) {
  const fs::path directory =
      path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat parent;
  if (file_system::StatPath(path.c_str(), false, name) != 0) name->st_mode = 0;
  if (name->st_mode == 0 ||
      file_system::StatPath(directory.c_str(), true, &parent) != 0)
    return 0;
  return MayOpen(*name, parent) ? 0 : EACCES;
}

#ifdef __linux__
// The rule for what a link leads to, `file`, whose status is `info`, in the
// directory `where` that the kernel tells: EACCES where it refuses, else 0,
// also where the kernel cannot tell, and then *where is empty.
int ApplyRuleToLinkedFile(const File& file, const struct stat& info,
                          Location* where) {
  struct stat directory;
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return 0;
  if (file.Locate(where) != 0 ||
      file_system::StatPath(where->directory, true, &directory) != 0) {
    *where = Location();
    return 0;
  }
  return MayOpen(info, directory) ? 0 : EACCES;
}
#endif

// Whether a new file put in place of `file` loses nothing it had, as far
// as its status tells: a regular file with one name, which no one holds as
// the run's own standard stream (they would go on using the old one).
bool RenameKeepsAll(const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
         !process::IsStandardStream(file);
}

// How long all the attempts of a run wait for the lock, in all.
constexpr std::chrono::milliseconds kLockPatience(10000);

// Writes `content` into `file`, whose status is `info`, in place, as the
// plain write does, once `stillTarget()` says that it is still the target:
// false, and nothing is written.  A regular file is locked against other
// runs first.
template <typename StillTarget>
bool WriteInPlace(File& file, const struct stat& info, std::string_view content,
                  std::chrono::milliseconds* patience,
                  StillTarget stillTarget) {
  const bool regular = S_ISREG(info.st_mode);
  // Where the lock cannot be had, or is refused, the file is written as
  // the plain write would write it.
  if (regular) static_cast<void>(file.Lock(patience));
  if (!stillTarget()) return false;
  std::optional<process::SignalsDeferred> deferred;
  if (regular) {
    deferred.emplace();  // not for a FIFO, whose write may wait for a reader
    Check(file.Empty());
  }
  Check(file.Write(content));
  Check(file.Close());
  return true;
}

#ifdef __linux__
// The rule for the file that the link `path` leads to, where it is one:
// the look at that file is closed again before the plain write opens it,
// which then sees the same descriptors open as the plain write would.
void ApplyRuleThroughLink(const fs::path& path, const struct stat& name) {
  if (!S_ISLNK(name.st_mode)) return;
  File look;
  struct stat linked;
  Location where;
  if (look.LookAt(path.c_str()) == 0 && look.Stat(&linked) == 0)
    Check(ApplyRuleToLinkedFile(look, linked, &where));
}
#endif

// The last attempt, and the way out where descriptors run short: the plain
// write, one descriptor at a time, with the program's rule.
void PlainWrite(const fs::path& target, std::string_view content,
                std::chrono::milliseconds* patience) {
  struct stat name;
  Check(ApplyRuleToName(target, &name));
#ifdef __linux__
  ApplyRuleThroughLink(target, name);
#endif
  File file;
  struct stat info;
  Check(file.Open(target.c_str(), WriteOpen::kAsThePlainWrite));
  Check(file.Stat(&info));
  WriteInPlace(file, info, content, patience, [] { return true; });
}

#ifdef __linux__
using file_system::Directory;

// A new file in a directory, made to take the place of a name there once it
// is whole.  It has no name until then, so that a run that ends early, by
// SIGKILL too, leaves nothing.  To take the place of a file it is linked
// under a temporary name and renamed over it at once, every signal that can
// wait waiting from the link to the rename; that name is removed again
// where the rename fails.
class NewFile {
 public:
  explicit NewFile(const Directory& dir) : dir_(dir) {}
  ~NewFile() {
    // Where even that fails, the name is left: the one moment the run
    // leaves something behind.
    if (*name_ != '\0') static_cast<void>(dir_.Remove(name_));
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates it, readable and writable by its owner alone where it is to
  // replace a file (`toReplace`), else with the permissions of any new
  // file.  EOPNOTSUPP, EISDIR or EINVAL where the file system has no
  // unnamed files; EPERM where it is to replace a file in a directory that
  // may only grow, where its temporary name could never be removed.
  int Create(bool toReplace) {
    if (toReplace && dir_.MayBeAppendOnly()) return EPERM;
    return dir_.CreateUnnamed(toReplace, &file_);
  }

  File& file() { return file_; }

  // Writes `content` and closes the file, reporting what each reports; it
  // stays open on another descriptor, to be named.
  int Write(std::string_view content) {
    if (int error = file_.Write(content)) return error;
    return file_.CloseKeepingOpen();
  }

  // Puts it in place of `name`: over the file there, or, with
  // `onlyWhereFree`, only while the name is free, else EEXIST.
  int TakePlaceOf(const char* name, bool onlyWhereFree) {
    return onlyWhereFree ? dir_.Link(file_, name) : Replace(name);
  }

  // Closes it, reporting what the close reports: where Write could not
  // close it, only now.
  int Close() { return file_.Close(); }

 private:
  int Replace(const char* name) {
    deferred_.emplace();
    if (int error = WithFreeName(
            [&](const char* temporary) { return dir_.Link(file_, temporary); }))
      return error;
    const int error = dir_.Rename(name_, name);
    if (error == 0) *name_ = '\0';
    return error;
  }

  // Calls `use` with a temporary name until it does not fail with EEXIST,
  // and keeps the name where it succeeds.  The name is of a fixed length, so
  // that a long target name cannot make it too long, and random, so that no
  // one can take it beforehand.
  template <typename Use>
  int WithFreeName(Use use) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::uint64_t bits = process::RandomBits();
      char name[sizeof name_] = ".wordgen-0123456789";
      for (char* c = name + 9; *c != '\0'; ++c, bits /= 36)
        *c = kDigits[bits % 36];
      error = use(name);
      if (error == 0) std::memcpy(name_, name, sizeof name_);
    }
    return error;
  }

  // Destroyed last, so that signals wait until the name is removed.
  std::optional<process::SignalsDeferred> deferred_;
  const Directory& dir_;
  File file_;
  // Its temporary name, where it has one: "" where it has none, or once it
  // has taken the place.
  char name_[20] = "";
};

// Whether `name` in `dir`, following a link or not, is the file whose
// status is `file`.
bool NameLeadsTo(const Directory& dir, const char* name, bool followLink,
                 const struct stat& file) {
  struct stat now;
  return dir.StatName(name, followLink, &now) == 0 && SameFile(now, file);
}

// What the target led to, as one attempt found it.
struct Found {
  enum Kind {
    kNothing,
    kFileToRename,
    kFileToWriteInPlace,
    kChangedMeanwhile,
    kLeftToThePlainWrite,
  };

  Kind kind = kChangedMeanwhile;  // what the rest of it holds
  Directory dir;                  // holds the target's name
  struct stat dirInfo {};         // its status
  bool throughLink = false;
  // The file found, open for writing; for kFileToRename, closed, and open
  // for reading alone, so that the kernel can tell whether another writes
  // it.
  File file, reader;
  struct stat info {};  // its status
  // kFileToRename through a link: its own directory and name there.
  Directory own;
  Location where;
};

enum class Outcome {
  kWritten,
  kStartOver,
  kFallBackToInPlace,
  kToThePlainWrite
};

// The attempts of one Commit.
class Attempts {
 public:
  // `patience` is the time left to wait for locks, for every attempt.
  Attempts(const fs::path& target, std::string_view content,
           std::chrono::milliseconds* patience)
      : directory_(target.has_parent_path() ? target.parent_path() : "."),
        name_(target.filename().string()),
        content_(content),
        patience_(patience) {}

  // Whether one of the first attempts put the content in place; false where
  // they all started over, ran out of descriptors, or left it to the plain
  // write.  Throws where the content cannot be put in place.
  bool Run() {
    constexpr int kAttempts = 8;  // the last is the plain write
    for (int attempt = 1; attempt < kAttempts; ++attempt) {
      try {
        Found found;
        Check(found.dir.Open(directory_.c_str()));
        found.kind = Find(found);
        switch (Replace(found)) {
          case Outcome::kWritten:
            return true;
          case Outcome::kToThePlainWrite:
            return false;
          case Outcome::kStartOver:
          case Outcome::kFallBackToInPlace:
            break;
        }
      } catch (const Failure& failure) {
        // Out of descriptors at any step: the plain write needs only one.
        if (!error_class::IsOutOfDescriptors(failure.error)) throw;
        return false;
      }
    }
    return false;
  }

 private:
  // Steps 2 and 3: what the target leads to, with `found` set to match.
  Found::Kind Find(Found& found) const {
    struct stat named;
    Check(found.dir.Stat(&found.dirInfo));
    const int error = found.dir.StatName(name_.c_str(), false, &named);
    if (error == ENOENT) return Found::kNothing;
    Check(error);
    if (IsStickyAndWorldWritable(found.dirInfo) &&
        !MayOpen(named, found.dirInfo))
      Fail(EACCES);
    if (S_ISLNK(named.st_mode)) return FindThroughLink(found);
    return Open(found, WriteOpen::kNameItself, named);
  }

  // Step 4.
  Found::Kind FindThroughLink(Found& found) const {
    found.throughLink = true;
    File look;
    struct stat linked;
    if (found.dir.LookAtName(name_.c_str(), &look) != 0)
      return CreateThroughLink(found);
    Check(look.Stat(&linked));
    // The directory itself, or a descriptor of the run's own, such as a
    // link to /proc/self/fd/3 with no descriptor 3 but the run's
    // directory: the plain write, with none of the run's own open, tells.
    if (SameFile(linked, found.dirInfo)) return Found::kLeftToThePlainWrite;
    Check(ApplyRuleToLinkedFile(look, linked, &found.where));
    // Renamed only in its own directory, where the kernel tells it.
    if (*found.where.directory == '\0' ||
        found.own.Open(found.where.directory) != 0)
      return OpenToWrite(found, WriteOpen::kFollowLinks, linked);
    return Open(found, WriteOpen::kFollowLinks, linked);
  }

  // A link that leads nowhere that opens, where it is still a link: the
  // plain open decides, creating a missing file or failing with its reason.
  Found::Kind CreateThroughLink(Found& found) const {
    struct stat link;
    if (found.dir.StatName(name_.c_str(), false, &link) != 0 ||
        !S_ISLNK(link.st_mode))
      return Found::kChangedMeanwhile;
    Check(found.dir.OpenName(name_.c_str(), WriteOpen::kAsThePlainWrite,
                             &found.file));
    Check(found.file.Stat(&found.info));
    Location where;
    Check(ApplyRuleToLinkedFile(found.file, found.info, &where));
    return Found::kFileToWriteInPlace;
  }

  // The file the target leads to, `expected` as the run looked at it,
  // opened as `how` says, as the plain write would open it: to rename
  // where that keeps all it has, else to write in place.
  Found::Kind Open(Found& found, WriteOpen how,
                   const struct stat& expected) const {
    if (!RenameKeepsAll(expected)) return OpenToWrite(found, how, expected);
    return OpenToRename(found, how, expected);
  }

  Found::Kind OpenToWrite(Found& found, WriteOpen how,
                          const struct stat& expected) const {
    const int error = found.dir.OpenName(name_.c_str(), how, &found.file);
    if (error == ENOENT || error == ELOOP) return Found::kChangedMeanwhile;
    Check(error);
    Check(found.file.Stat(&found.info));
    return SameFile(found.info, expected) ? Found::kFileToWriteInPlace
                                          : Found::kChangedMeanwhile;
  }

  // To rename it, the run holds it open for reading alone, so that the
  // kernel can tell whether another process writes it; where the run may
  // not read it, it writes it in place.  Its open for writing, which
  // refuses what the plain write's would, is closed again at once, marked
  // by a shared lock on the reading one, so that another run that asks
  // meanwhile whether anyone writes the file waits for the mark to go
  // rather than take this run for a writer.
  Found::Kind OpenToRename(Found& found, WriteOpen how,
                           const struct stat& expected) const {
    const bool follow = how == WriteOpen::kFollowLinks;
    if (found.dir.ReadName(name_.c_str(), follow, &found.reader) != 0)
      return OpenToWrite(found, how, expected);
    Check(found.reader.Stat(&found.info));
    if (!SameFile(found.info, expected)) return Found::kChangedMeanwhile;
    // Unmarked, the open is taken for a writer, and the other run writes
    // in place: never worse than the plain write.
    const bool marked = found.reader.MarkLooking() == 0;
    const Found::Kind kind = OpenToWrite(found, how, expected);
    if (kind != Found::kFileToWriteInPlace) return kind;
    // Nothing was written through it, nor was the mark needed since.
    static_cast<void>(found.file.Close());
    if (marked) static_cast<void>(found.reader.UnmarkLooking());
    return Found::kFileToRename;
  }

  Outcome Replace(Found& found) const {
    switch (found.kind) {
      case Found::kNothing:
        if (const Outcome outcome =
                PutNewFileInPlace(found.dir, name_.c_str(), nullptr);
            outcome != Outcome::kFallBackToInPlace)
          return outcome;
        return CreateInPlace(found);
      case Found::kFileToRename:
        if (const Outcome outcome = PutNewFileInPlace(
                found.throughLink ? found.own : found.dir,
                found.throughLink ? found.where.name : name_.c_str(), &found);
            outcome != Outcome::kFallBackToInPlace)
          return outcome;
        return ReopenInPlace(found);
      case Found::kFileToWriteInPlace:
        return InPlace(found);
      case Found::kLeftToThePlainWrite:
        return Outcome::kToThePlainWrite;
      case Found::kChangedMeanwhile:
        break;
    }
    return Outcome::kStartOver;
  }

  // The content in a new file of `dir`, put in place of `name` there: over
  // the file `old` found, where given, else only while the name is free.
  // Just before, the file must still be the target, no one else may hold
  // it open for writing (they would go on writing to the old file), and
  // the rename must be allowed, so that its temporary name is never left.
  Outcome PutNewFileInPlace(const Directory& dir, const char* name,
                            const Found* old) const {
    NewFile file(dir);
    if (file.Create(old != nullptr) != 0) return Outcome::kFallBackToInPlace;
    if (old && file.file().CopyAttributesOf(old->reader, old->info) != 0)
      return Outcome::kFallBackToInPlace;
    if (const int error = file.Write(content_)) {
      if (error_class::IsOutOfSpace(error)) return Outcome::kFallBackToInPlace;
      Check(error);
    }
    if (old && !StillTarget(*old)) return Outcome::kStartOver;
    if (old && old->throughLink && !StillOwnName(*old))
      return Outcome::kFallBackToInPlace;
    if (old && (old->reader.CheckNoOtherWriters(patience_) != 0 ||
                dir.CheckRenameAllowed(name) != 0))
      return Outcome::kFallBackToInPlace;
    const int error = file.TakePlaceOf(name, old == nullptr);
    if (error == EEXIST && !old) return Outcome::kStartOver;
    if (error != 0) return Outcome::kFallBackToInPlace;
    Check(file.Close());
    return Outcome::kWritten;
  }

  // In place where the name was free: created only while it still is.
  Outcome CreateInPlace(Found& found) const {
    const int error = found.dir.CreateNew(name_.c_str(), &found.file);
    if (error == EEXIST) return Outcome::kStartOver;
    Check(error);
    Check(found.file.Stat(&found.info));
    return InPlace(found);
  }

  // In place where the file was to be renamed: opened for writing again,
  // as it was found, and the same file still, else the attempt starts
  // over.
  Outcome ReopenInPlace(Found& found) const {
    // Closed first, with any lease or mark that a failed call left on it,
    // which the open for writing would otherwise wait for.
    static_cast<void>(found.reader.Close());
    const Found::Kind kind = OpenToWrite(
        found,
        found.throughLink ? WriteOpen::kFollowLinks : WriteOpen::kNameItself,
        found.info);
    return kind == Found::kFileToWriteInPlace ? InPlace(found)
                                              : Outcome::kStartOver;
  }

  Outcome InPlace(Found& found) const {
    return WriteInPlace(found.file, found.info, content_, patience_,
                        [&] { return StillTarget(found); })
               ? Outcome::kWritten
               : Outcome::kStartOver;
  }

  // Whether the target still leads to the file found, looked up again
  // through its name, and through the link where it was found through one.
  bool StillTarget(const Found& found) const {
    return NameLeadsTo(found.dir, name_.c_str(), found.throughLink, found.info);
  }

  // Whether the file found through a link still has its own name.
  static bool StillOwnName(const Found& found) {
    return NameLeadsTo(found.own, found.where.name, false, found.info);
  }

  const fs::path directory_;
  const std::string name_;
  const std::string_view content_;
  std::chrono::milliseconds* const patience_;
};
#endif

}  // namespace

const char* ReplacementFile::Reason(int reason) {
  return std::strerror(reason);
}

int ReplacementFile::Commit(std::string_view content) {
  const fs::path name = target_.filename();
  if (name.empty() || name == "." || name == "..") return EINVAL;
  std::chrono::milliseconds patience = kLockPatience;
  try {
#ifdef __linux__
    if (Attempts(target_, content, &patience).Run()) return 0;
#endif
    PlainWrite(target_, content, &patience);
    return 0;
  } catch (const Failure& failure) {
    return failure.error;
  }
}
