#include "ReplacementFile.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "FileSystem.h"

namespace fs = std::filesystem;
using file_system::File;

namespace {

[[noreturn]] void Throw(int error) {
  throw std::system_error(error, std::generic_category());
}

void Check(int error) {
  if (error != 0) Throw(error);
}

}  // namespace

ReplacementFile::ReplacementFile(fs::path target)
    : target_(std::move(target)) {}

#ifdef _WIN32
// On Windows the file is written in place, as the C runtime's "w" open
// writes it.  A rename there loses what the old file had and the new one
// lacks (its owner and security, as wine maps them from the mode), needs
// leave to delete the file, which refuses readers that do not share
// deleting, and leaves the new file behind wherever a virus scanner holds
// it; docs/writing-input-txt.md tells more.  So a reader can see part of
// the content, and a failure can leave the file partly written.
void ReplacementFile::Commit(std::string_view content) {
  File file;
  Check(file_system::OpenToWrite(target_, &file));
  Check(file.Rewrite(content));
}
#else
namespace {

using file_system::Directory;

// How the content reaches the file; docs/writing-input-txt.md gives these
// rules at length, with their reasons.
//
// The run acts as if it replaced the file at one instant: a reader holding
// the old file never sees it change, unless it is written in place by the
// rules below; a run that succeeds leaves its content under the name; and
// a failure keeps the old file whole, unless it came in an in-place write.
//
// Its directory is found and opened once for each attempt, and every step
// after that acts on that directory, whatever is renamed or linked on the
// way to it meanwhile.  An existing file is opened for writing first,
// without emptying it, so that what a plain open for writing refuses is
// refused here too (a directory, a file the user may not write) and
// nothing is changed.
//
// Renaming a complete new file over the old one means that a reader never
// sees part of the content and that a failure leaves the old file whole, so
// that is the way wherever the rename keeps what the old file had.  A new
// file gets the permissions of any new file (0666 less the umask); one that
// replaces a regular file gets that file's owner, group, permissions,
// extended attributes and ACL.  Where the file was missing, the new one
// takes the name only if it is still free; a name that appeared meanwhile
// (a file, a link) is found again from the start and treated as any other.
//
// The file is emptied and rewritten in place instead, as a plain open for
// writing would do it, where the rename would lose what the file had:
//  - it is not a regular file (a device, a FIFO, a socket), which the
//    rename would replace with a regular one, and its reader would get
//    nothing;
//  - it has more than one link, and the other names would keep the old
//    content;
// and wherever a step of the rename fails, whatever the reason, but for
// writing the content: the new file cannot be created (a directory the
// user may not write, no free inode), or given the old one's owner, group,
// permissions or attributes (another user's file, an owner a user
// namespace does not know), or renamed (a sticky or read-only directory, a
// file mounted in its place).  A directory that only grows, or that cannot
// tell, gets no new file at all, which could not be removed again.  A reader
// can then see part of the content, and a failure can leave the file partly
// written.  Where the content cannot be written to the new file, or the new
// file cannot be closed, the in-place write would fail as well, after emptying
// the file: the old file is kept and the run fails.
//
// A file that has lost its name since it was opened, which another program
// renamed something over, is never written, and a link that took the
// name's place after the walk is not written through: the attempt starts
// over, a few times at most.
//
// SIGINT, SIGTERM and SIGHUP wait while a new file exists and while a
// regular file is rewritten in place, so that a signal leaves the old
// content or the whole new one and no new file.
constexpr int kAttempts = 8;

bool KeepsWhatItHadWhenRenamed(const File& file) {
  bool regular;
  std::uintmax_t links;
  Check(file.Stat(&regular, &links));
  return regular && links == 1;
}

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
  int RenameTo(const fs::path& target, bool replace) {
    const int error = dir_.Rename(name_, target, replace);
    if (error == 0) name_.clear();
    return error;
  }

 private:
  Directory& dir_;
  fs::path name_;
  File file_;
};

enum class Renamed { kYes, kNo, kNameTaken };

// Writes `content` to a new file in `dir` and renames it to `name`: over
// `old`, the file open there, or, where `old` is null, only while the name
// is free (kNameTaken if it is not).  kNo where a step fails that writing
// in place may still do; throws where the content cannot be written.
Renamed ReplaceThroughTempFile(Directory& dir, const fs::path& name,
                               const File* old, std::string_view content) {
  if (!dir.MayRemoveCreated()) return Renamed::kNo;
  file_system::SignalsDeferred deferred;
  TempFile temp(dir);
  if (temp.Create(old != nullptr) != 0) return Renamed::kNo;
  if (old && temp.file().CopyAttributesOf(*old) != 0) return Renamed::kNo;
  Check(temp.file().Rewrite(content));
  const int error = temp.RenameTo(name, old != nullptr);
  if (error == EEXIST && !old) return Renamed::kNameTaken;
  return error == 0 ? Renamed::kYes : Renamed::kNo;
}

// Empties `file` and writes `content` to it.  Returns false, having
// written nothing, where the file has lost its name.
bool WriteInPlace(File& file, std::string_view content) {
  bool regular;
  std::uintmax_t links;
  Check(file.Stat(&regular, &links));
  if (links == 0) return false;
  std::optional<file_system::SignalsDeferred> deferred;
  if (regular) deferred.emplace();  // a FIFO's write may wait for its reader
  Check(file.Rewrite(content));
  return true;
}

// Walks to the file and replaces it.  Returns 0, or the reason to start
// over: ENOENT where the file lost its name, EEXIST where a missing one
// appeared, ELOOP where a link took the name's place after the walk.
int TryReplace(const fs::path& target, std::string_view content) {
  Directory dir;
  fs::path name;
  bool exists;
  Check(dir.Open(target, &name, &exists));
  if (!exists) {
    switch (ReplaceThroughTempFile(dir, name, nullptr, content)) {
      case Renamed::kYes:
        return 0;
      case Renamed::kNameTaken:
        return EEXIST;
      case Renamed::kNo:
        break;
    }
  }
  File file;
  const int error = dir.OpenToWrite(name, &file);
  if (error == ELOOP) return ELOOP;
  Check(error);
  if (exists && KeepsWhatItHadWhenRenamed(file) &&
      ReplaceThroughTempFile(dir, name, &file, content) == Renamed::kYes)
    return 0;
  return WriteInPlace(file, content) ? 0 : ENOENT;
}

}  // namespace

// Other programs that keep replacing the file could keep an attempt from
// ever finishing, so after a few the run fails with the last reason.
void ReplacementFile::Commit(std::string_view content) {
  int reason = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    reason = TryReplace(target_, content);
    if (reason == 0) return;
  }
  Throw(reason);
}
#endif
