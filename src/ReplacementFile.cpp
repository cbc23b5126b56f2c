#include "ReplacementFile.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "FileSystem.h"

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

// How the content reaches the file.
//
// Its directory is opened once, and every step after that acts on that
// directory, whatever is renamed or linked on the way to it meanwhile.  An
// existing file is opened for writing first, without emptying it, so that
// what a plain open for writing refuses is refused here too (a directory,
// a file the user may not write) and nothing is changed.
//
// Renaming a complete new file over the old one means that a reader never
// sees part of the content and that a failure leaves the old file whole, so
// that is the way wherever the rename keeps what the old file had.  A new
// file gets the permissions of any new file (0666 less the umask); one that
// replaces a regular file gets that file's owner, group, permissions,
// extended attributes and ACL.
//
// The file is emptied and rewritten in place instead, as a plain open for
// writing would do it, where the rename would lose what the file had:
//  - it is not a regular file (a device, a FIFO, a socket), which the
//    rename would replace with a regular one, and its reader would get
//    nothing;
//  - it has more than one link, and the other names would keep the old
//    content;
// and wherever a step of the rename fails but for the write itself: the
// new file cannot be created, cannot be given the old one's owner, group,
// permissions or attributes, or cannot be renamed (a directory the user may
// not write, another user's file, a sticky or read-only directory, a file
// mounted in its place, an owner a user namespace does not know).  A
// directory that only grows gets no new file at all, which could not be
// removed again.  A reader can then see part of the content, and a failure
// can leave the file partly written.
bool KeepsWhatItHadWhenRenamed(const File& file) {
  bool regular;
  std::uintmax_t links;
  Check(file.Stat(&regular, &links));
  return regular && links == 1;
}

// The failures of the write itself, which would befall the in-place write
// too, after it had emptied the file: these keep the old file and fail.
bool IsWriteFailure(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC || error == EFBIG || error == EIO;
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
    std::random_device random;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::uint64_t bits = std::uint64_t{random()} << 32 | random();
      std::string name = ".wordgen-";
      for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
      name_ = std::move(name);
      error = dir_.CreateNew(name_, privately, &file_);
    }
    if (error != 0) name_.clear();
    return error;
  }

  // Removed, unless renamed, while it may still be open: on Windows the
  // open file keeps other programs from holding it against its removal.
  ~TempFile() {
    if (!name_.empty()) dir_.Remove(name_);
  }

  File& file() { return file_; }

  // Returns 0 or the errno value of the failure.  `replaced` is as for
  // Directory::Rename.
  int RenameOver(const fs::path& target, File* replaced) {
    const int error = dir_.Rename(&file_, name_, target, replaced);
    if (error == 0) name_.clear();
    return error;
  }

 private:
  Directory& dir_;
  fs::path name_;
  File file_;
};

// Writes `content` to a new file in `dir` and renames it over `name`, the
// open file `old` if there is one, which the rename may close.  Returns
// false, having changed nothing, where a step fails that writing in place
// may still do; throws where the write itself fails.  SIGINT, SIGTERM and
// SIGHUP wait until the new file is renamed or removed.
bool ReplaceThroughTempFile(Directory& dir, const fs::path& name, File* old,
                            std::string_view content) {
  if (!dir.MayRemoveCreated()) return false;
  file_system::SignalsDeferred deferred;
  TempFile temp(dir);
  int error = temp.Create(old != nullptr);
  if (error == 0 && old) error = temp.file().CopyAttributesOf(*old);
  if (error == 0) error = temp.file().Rewrite(content);
  if (error == 0) error = temp.RenameOver(name, old);
  if (IsWriteFailure(error)) Throw(error);
  return error == 0;
}

}  // namespace

ReplacementFile::ReplacementFile(fs::path target)
    : target_(std::move(target)) {}

void ReplacementFile::Commit() {
  const std::string content = content_.str();
  Directory dir;
  fs::path name;
  bool exists;
  Check(dir.Open(target_, &name, &exists));
  File file;
  if (exists) {
    Check(dir.OpenToWrite(name, &file));
    if (KeepsWhatItHadWhenRenamed(file) &&
        ReplaceThroughTempFile(dir, name, &file, content))
      return;
  } else if (ReplaceThroughTempFile(dir, name, nullptr, content)) {
    return;
  }
  if (!file.IsOpen()) Check(dir.OpenToWrite(name, &file));
  Check(file.Rewrite(content));
}
