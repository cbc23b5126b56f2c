// How the content replaces the target on POSIX: as if at one instant, and
// never worse than a plain open for writing ("w") would do.  Each rule, and
// why, is in docs/writing-input-txt.md; this is the sequence.  On Linux an
// attempt opens the target's directory, takes its turn among runs there,
// and finds what the name leads to (Target.h: the name's status, judged by
// the sticky rule, a look at what a link leads to, the open to read or to
// write it), and then writes it (Writing.h):
//
//  - a free name: a new file with no name (NewFile.h) is linked in as the
//    name, else the name is created in place, only while it is free;
//  - a regular file with one link that no one else writes or locks: a new
//    file gets its attributes, the content, a temporary name and, under a
//    lease, the rename over it, else the file is written in place;
//  - anything else: written in place, a regular file locked against other
//    runs;
//  - something that changed under the run: the attempt starts over.
//
// Eight attempts at most (kAttempts): the last, a run out of descriptors,
// and one where the system refuses a call the plain write never makes, is
// the plain write.  Elsewhere than on Linux every run is the plain write.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "ErrorClass.h"
#include "Failure.h"
#include "FileSystem.h"
#include "ReplacementFile.h"
#include "StickyRule.h"
#include "Writing.h"

namespace fs = std::filesystem;
using file_system::Directory;
using file_system::File;
using file_system::WriteOpen;

namespace {

// How long all the attempts of a run wait for locks, in all.
constexpr std::chrono::milliseconds kLockPatience(10000);

// The directory that holds the target's name.
fs::path DirectoryOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The sticky rule for the target as the plain write reaches it, with
// nothing of the run's own open when the plain write opens it: its name,
// in its directory, and where it is a link, the file that the link leads
// to, by a look that does not wait for a FIFO's reader.  Where the status
// or the look cannot be had, the open decides.
void JudgeAsThePlainWrite(const fs::path& target) {
  struct stat named;
  {
    Directory dir;
    struct stat dirInfo;
    if (dir.Open(DirectoryOf(target).c_str()) != 0 || dir.Stat(&dirInfo) != 0 ||
        dir.StatName(target.filename().c_str(), false, &named) != 0)
      return;
    Check(sticky_rule::Judge(named, dirInfo));
    if (!S_ISLNK(named.st_mode)) return;
  }
#if WORDGEN_LINUX
  File look;
  struct stat linked;
  file_system::Location where;
  if (look.OpenToLook(target.c_str()) == 0 && look.Stat(&linked) == 0)
    Check(sticky_rule::JudgeOpenFile(look, linked, &where));
#endif
}

// The last attempt, and the way out where descriptors run short: the plain
// write, one descriptor at a time, with the sticky rule, and no check of
// identity.  What it opened, the file a link led to, or one that took the
// name meanwhile, is judged once open, before anything is written.
void PlainWrite(const fs::path& target, std::string_view content,
                Patience* patience) {
  JudgeAsThePlainWrite(target);
  File file;
  struct stat info;
  Check(file.Open(target.c_str(), WriteOpen::kAsThePlainWrite));
  Check(file.Stat(&info));
#if WORDGEN_LINUX
  file_system::Location where;
  Check(sticky_rule::JudgeOpenFile(file, info, &where));
#endif
  // No check of identity, so never kStartOver: it is written as it is.
  static_cast<void>(
      writing::WriteInPlace(file, info, nullptr, content, patience));
}

#if WORDGEN_LINUX
// The attempts of one Commit.
class Attempts {
 public:
  // `patience` is the time left to wait for locks, for every attempt.
  Attempts(const fs::path& target, std::string_view content, Patience* patience)
      : directory_(DirectoryOf(target)),
        name_(target.filename().string()),
        content_(content),
        patience_(patience) {}

  // Whether one of the first attempts replaced the target; false where
  // they all started over, or one left it to the plain write.  Throws
  // Failure where the target cannot be replaced.
  bool Run() {
    constexpr int kAttempts = 8;  // the last is the plain write
    for (int attempt = 1; attempt < kAttempts; ++attempt) {
      const Outcome outcome = Attempt();
      if (outcome == Outcome::kWritten) return true;
      if (outcome == Outcome::kThePlainWrite) break;
    }
    return false;
  }

 private:
  // One attempt, from the directory's open: kWritten, kStartOver or
  // kThePlainWrite.
  Outcome Attempt() const {
    try {
      // The plain write opens no directory of its own: where this one
      // cannot be had, out of descriptors among the reasons, it decides.
      Directory dir;
      struct stat dirInfo;
      if (dir.Open(directory_.c_str()) != 0 || dir.Stat(&dirInfo) != 0)
        return Outcome::kThePlainWrite;
      // Another run at work in the directory would be taken for a writer
      // of the file, or a change of it: the run waits its turn.  Where
      // none can be had, it goes on as the plain write would.
      static_cast<void>(dir.TakeTurn(patience_));
      target::Found found = target::Find(dir, dirInfo, name_.c_str());
      return std::visit(Writer{*this, dir}, found);
    } catch (const Failure& failure) {
      // Out of descriptors at any step: the plain write needs only one.
      if (!error_class::IsOutOfDescriptors(failure.error)) throw;
      return Outcome::kThePlainWrite;
    }
  }

  // Writes what was found, as its kind says, else does what it says next.
  struct Writer {
    const Attempts& run;
    const Directory& dir;

    Outcome operator()(target::FreeName&) const {
      const Outcome outcome =
          writing::LinkNewFile(dir, run.name_.c_str(), run.content_);
      if (outcome != Outcome::kInPlaceInstead) return outcome;
      return writing::CreateInPlace(dir, run.name_.c_str(), run.content_,
                                    run.patience_);
    }
    Outcome operator()(target::FileToRename& found) const {
      return run.RenameOver(&found);
    }
    Outcome operator()(target::FileToWriteInPlace& found) const {
      return run.InPlace(&found);
    }
    Outcome operator()(Outcome next) const { return next; }
  };

  // A new file renamed over the file found; else that file written in
  // place after all.
  Outcome RenameOver(target::FileToRename* found) const {
    const Outcome outcome = writing::RenameNewFileOver(*found, content_);
    if (outcome != Outcome::kInPlaceInstead) return outcome;
    return InPlaceAfterAll(found);
  }

  // The file found, written in place, where it is still the target.
  Outcome InPlace(target::FileToWriteInPlace* found) const {
    return writing::WriteInPlace(found->file, found->info, &found->target,
                                 content_, patience_);
  }

  // The file that was to be renamed, written in place after all: its
  // reader goes first, with any lease a failed call left on it, which the
  // open for writing would wait for.
  Outcome InPlaceAfterAll(target::FileToRename* toRename) const {
    // Only read from.
    static_cast<void>(toRename->reader.Close());
    target::Found found = target::Reopen(toRename->target, toRename->info);
    return std::visit(Writer{*this, toRename->target.dir}, found);
  }

  const fs::path directory_;
  const std::string name_;
  const std::string_view content_;
  Patience* const patience_;
};
#endif

}  // namespace

const char* ReplacementFile::Reason(int reason) {
  return std::strerror(reason);
}

int ReplacementFile::Commit(std::string_view content) {
  const fs::path name = target_.filename();
  if (name.empty() || name == "." || name == "..") return EINVAL;
  Patience patience(kLockPatience);
  try {
#if WORDGEN_LINUX
    if (Attempts(target_, content, &patience).Run()) return 0;
#endif
    PlainWrite(target_, content, &patience);
    return 0;
  } catch (const Failure& failure) {
    return failure.error;
  }
}
