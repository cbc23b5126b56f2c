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
using file_system::Target;

namespace {

[[noreturn]] void Throw(int error) {
  throw std::system_error(error, std::generic_category());
}

void Check(int error) {
  if (error != 0) Throw(error);
}

// How the content reaches the file.
//
// Renaming a complete new file over the old one means that a reader never
// sees part of the content and that a failure leaves the old file whole, so
// that is the way wherever the rename keeps what the old file had.  A new
// file gets the permissions of any new file (0666 less the umask); one that
// replaces a regular file gets that file's owner, group and permissions.
//
// The file is truncated and rewritten in place instead, as a plain open for
// writing would do it, where the rename cannot keep what the file had:
//  - it is not a regular file (a device, a FIFO, a socket), which the
//    rename would replace with a regular one, and its reader would get
//    nothing;
//  - it has more than one link, and the other names would keep the old
//    content;
//  - the new file may not be given the old one's owner or group, and the
//    rename would hand the file to whoever runs the program;
// or where the rename cannot happen but the plain open may still be allowed:
//  - the new file may not be created (a directory the user may not write);
//  - the rename is refused (a sticky directory; on Windows, a file held
//    open without leave to delete it).
// A reader can then see part of the content, and a failure can leave the
// file partly written.
//
// What the plain open refuses is refused either way: a directory with
// EISDIR, and a file the process may not write (EACCES for a read-only
// one), which a rename could otherwise replace.
bool WritesInPlace(const Target& target) {
  return target.type == Target::kOther ||
         (target.type == Target::kRegular && target.links > 1);
}

// The refusals, above, that leave an existing file to be written in place.
bool IsRefusal(int error) { return error == EACCES || error == EPERM; }

// A temporary file beside the target, removed again unless it was renamed.
class TempFile {
 public:
  // Creates it in `dir` under a name of a fixed length, so that a long
  // target name cannot make it too long, with a random part, so that no one
  // can take it beforehand.  Returns 0 or the errno value of the failure.
  int Create(const fs::path& dir, bool privately) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::uint64_t bits = std::uint64_t{random()} << 32 | random();
      std::string name = ".wordgen-";
      for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
      path_ = dir / name;
      error = file_system::CreateNewFile(path_, privately, &fd_);
    }
    if (error != 0) path_.clear();
    return error;
  }

  ~TempFile() {
    if (fd_ >= 0) file_system::WriteAndClose(fd_, {});
    if (!path_.empty()) file_system::RemoveFile(path_);
  }

  // Each of these returns 0 or the errno value of the failure.
  int CopyOwnerAndMode(const Target& like) {
    return file_system::CopyOwnerAndMode(fd_, like);
  }
  int WriteAndClose(std::string_view content) {
    return file_system::WriteAndClose(std::exchange(fd_, -1), content);
  }
  int RenameOver(const fs::path& to, bool replacing) {
    const int error = file_system::RenameOver(path_, to, replacing);
    if (error == 0) path_.clear();
    return error;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Writes `content` to a new file beside the target and renames it over the
// target.  Returns false, having changed nothing, if the system refused a
// step that writing in place may still be allowed; throws on any other
// failure.
bool ReplaceThroughTempFile(const Target& target, std::string_view content) {
  const bool replacing = target.type == Target::kRegular;
  if (replacing) Check(file_system::CheckWritable(target.path));
  TempFile temp;
  int error = temp.Create(target.path.parent_path(), replacing);
  if (error == 0 && replacing) error = temp.CopyOwnerAndMode(target);
  if (replacing && IsRefusal(error)) return false;
  Check(error);
  Check(temp.WriteAndClose(content));
  error = temp.RenameOver(target.path, replacing);
  if (replacing && IsRefusal(error)) return false;
  Check(error);
  return true;
}

void WriteInPlace(const Target& target, std::string_view content) {
  int fd;
  Check(file_system::OpenInPlace(target.path, &fd));
  Check(file_system::WriteAndClose(fd, content));
}

}  // namespace

ReplacementFile::ReplacementFile(fs::path target)
    : target_(std::move(target)) {}

void ReplacementFile::Commit() {
  const std::string content = content_.str();
  Target target;
  Check(file_system::FindTarget(target_, &target));
  if (target.type == Target::kDirectory) Throw(EISDIR);
  if (WritesInPlace(target) || !ReplaceThroughTempFile(target, content))
    WriteInPlace(target, content);
}
