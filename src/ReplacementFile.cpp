#include "ReplacementFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Throw(int error) {
  throw std::system_error(error, std::generic_category());
}

// The file a chain of symbolic links ends at, which need not exist.
fs::path FollowLinks(fs::path path) {
  for (int hops = 0; fs::is_symlink(path); ++hops) {
    if (hops == 40) Throw(ELOOP);
    fs::path link = fs::read_symlink(path);
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path;
}

// The only calls that differ between platforms: creating a file that must
// not exist yet, with the permissions of a new file (0666 less the umask on
// POSIX), and the process id that makes the temporary name unique.
// Returns 0 or the errno value of the failure.
int CreateNewFile(const fs::path& path) {
#ifdef _WIN32
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
  _close(fd);
#else
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  close(fd);
#endif
  return 0;
}

long ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(getpid());
#endif
}

// Creates a new, empty, hidden file beside `target` and returns its name.
fs::path CreateTempBeside(const fs::path& target) {
  fs::path stem = target;
  stem.replace_filename(fs::path(".") += target.filename());
  stem += "." + std::to_string(ProcessId());
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = stem;
    temp += "." + std::to_string(attempt);
    error = CreateNewFile(temp);
    if (error == 0) return temp;
    if (error != EEXIST) break;
  }
  Throw(error);
}

}  // namespace

ReplacementFile::ReplacementFile(const fs::path& target)
    : target_(FollowLinks(target)), temp_(CreateTempBeside(target_)) {
  out_.open(temp_, std::ios::out | std::ios::trunc);
  if (!out_) {
    int error = errno;
    std::error_code ignored;
    fs::remove(temp_, ignored);
    Throw(error ? error : EIO);
  }
}

void ReplacementFile::Commit() {
  errno = 0;
  out_.close();
  if (out_.fail()) Throw(errno ? errno : EIO);
  fs::rename(temp_, target_);
  committed_ = true;
}

ReplacementFile::~ReplacementFile() {
  if (committed_) return;
  out_.close();
  std::error_code ignored;
  fs::remove(temp_, ignored);
}
