#include "FileSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if WORDGEN_LINUX
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include "ErrorClass.h"

namespace file_system {

using error_class::ErrnoUnless;

namespace {

int OpenFlags(WriteOpen how) {
  switch (how) {
    case WriteOpen::kNameItself:
      return O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    case WriteOpen::kFollowLinks:
      return O_WRONLY | O_CLOEXEC;
    case WriteOpen::kAsThePlainWrite:
      break;
  }
  return O_WRONLY | O_CREAT | O_CLOEXEC;
}

// Open file description locks where the system has them, else POSIX
// record locks.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK, kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK, kGetLock = F_GETLK;
#endif

// A lock of `type` on the whole file, as fcntl takes it.
struct flock Whole(short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return whole;
}

// Sets a lock of `type` on the whole of `fd`, without waiting.
int SetLock(int fd, short type) {
  struct flock whole = Whole(type);
  return ErrnoUnless(fcntl(fd, kSetLock, &whole) == 0);
}

// Opens `name` in the directory `at` (a path, with AT_FDCWD) into *fd.
int OpenAt(int at, const char* name, int flags, mode_t mode, int* fd) {
  if (*fd >= 0) return EBADF;
  *fd = openat(at, name, flags, mode);
  return ErrnoUnless(*fd >= 0);
}

#if WORDGEN_LINUX
// "/proc/self/fd/N", the kernel's name for the open file N.
struct ProcName {
  explicit ProcName(int fd) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    std::memcpy(text, kPrefix, sizeof kPrefix - 1);
    *std::to_chars(text + sizeof kPrefix - 1, text + sizeof text - 1, fd).ptr =
        '\0';
  }
  char text[32];
};

// Opens `name` in `at` for writing and closes it at once, writing
// nothing, without waiting for another's lease, which the open breaks all
// the same.
void OpenForWritingAndClose(int at, const char* name, int flags) {
  const int writer =
      openat(at, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (writer >= 0) close(writer);
}
#endif

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

int Descriptor::Stat(struct stat* info) const {
  return ErrnoUnless(fstat(fd_, info) == 0);
}

int File::Open(const char* path, WriteOpen how) {
  return OpenAt(AT_FDCWD, path, OpenFlags(how), 0666, &fd_);
}

// Open file description locks where the system has them, else POSIX
// record locks, which a single-threaded program that closes no other
// descriptor of the file meanwhile holds as well.  A lock that is refused,
// by a sandbox say, may give the error of one that is held: the lock's
// holder tells them apart, where one that was let go meanwhile is asked
// again.
int File::Lock(Patience* patience) {
  std::chrono::milliseconds step = Patience::kFirstStep;
  for (bool askedAgain = false;;) {
    const int error = SetLock(fd_, F_WRLCK);
    if (error == 0) return 0;
    if (!error_class::IsLockHeld(error)) return error;
    struct flock holder = Whole(F_WRLCK);
    if (fcntl(fd_, kGetLock, &holder) != 0) return error;
    if (holder.l_type == F_UNLCK) {
      if (askedAgain) return error;
      askedAgain = true;
      continue;
    }
    askedAgain = false;
    if (!patience->Pause(&step)) return EWOULDBLOCK;
  }
}

int File::Empty() {
  struct stat info;
  if (int error = Stat(&info)) return error;
  if (info.st_size == 0 || ftruncate(fd_, 0) == 0) return 0;
  const int error = errno;
#if WORDGEN_LINUX
  const int emptied = open(ProcName(fd_).text, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (emptied >= 0) {
    close(emptied);  // it wrote nothing
    return 0;
  }
#endif
  return error;
}

int File::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd_, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int File::Close() { return ErrnoUnless(close(std::exchange(fd_, -1)) == 0); }

int StatPath(const char* path, bool followLink, struct stat* info) {
  return ErrnoUnless((followLink ? stat(path, info) : lstat(path, info)) == 0);
}

// For reading where the user may read it, so that runs can take turns by
// it; else O_PATH on Linux, O_SEARCH where the system has it, for which no
// right to read the directory is needed.
int Directory::Open(const char* path) {
  if (OpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd_) == 0)
    return 0;
#if defined(O_PATH)
  constexpr int kFindOnly = O_PATH;
#elif defined(O_SEARCH)
  constexpr int kFindOnly = O_SEARCH;
#else
  constexpr int kFindOnly = O_RDONLY;
#endif
  return OpenAt(AT_FDCWD, path, kFindOnly | O_DIRECTORY | O_CLOEXEC, 0, &fd_);
}

int Directory::TakeTurn(Patience* patience) const {
  std::chrono::milliseconds step = Patience::kFirstStep;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errno;
    if (!patience->Pause(&step)) return EWOULDBLOCK;
  }
  return 0;
}

int Directory::StatName(const char* name, bool followLink,
                        struct stat* info) const {
  return ErrnoUnless(
      fstatat(fd_, name, info, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0);
}

int Directory::OpenName(const char* name, WriteOpen how, File* file) const {
  return OpenAt(fd_, name, OpenFlags(how), 0666, &file->fd_);
}

#if WORDGEN_LINUX
int File::OpenToLook(const char* path) {
  return OpenAt(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0, &fd_);
}

// The file's name in /proc, opened only to name the file by, holds it for
// no one to write: another run that asks whether anyone writes the file,
// once it has the name, finds no writer in this one.
int File::CloseKeepingOpen(bool* named) {
  *named = false;
  if (fd_ < 0) return EBADF;
  const int keeper = open(ProcName(fd_).text, O_PATH | O_CLOEXEC);
  if (keeper < 0) return 0;
  const int error = ErrnoUnless(close(fd_) == 0);
  fd_ = keeper;
  *named = true;
  return error;
}

// The text of the link /proc/self/fd/N is the kernel's name for the file
// now; a file with no path there has a text that is not one, such as
// "pipe:[1234]".
int File::Locate(Location* where) const {
  if (fd_ < 0) return EBADF;
  char path[PATH_MAX];
  const ssize_t size = readlink(ProcName(fd_).text, path, sizeof path);
  if (size < 0) return errno;
  if (size == 0 || static_cast<std::size_t>(size) == sizeof path ||
      path[0] != '/')
    return ENOENT;
  const std::string_view text(path, static_cast<std::size_t>(size));
  const std::size_t slash = text.rfind('/');
  const std::string_view name = text.substr(slash + 1);
  if (name.size() >= sizeof where->name) return ENOENT;
  const std::size_t directory = slash == 0 ? 1 : slash;
  std::memcpy(where->directory, path, directory);
  where->directory[directory] = '\0';
  std::memcpy(where->name, name.data(), name.size());
  where->name[name.size()] = '\0';
  return 0;
}

// A shared flock lock is compatible with another run's, and with any
// other shared one, which it cannot see; it stays until the file is closed.
int File::CheckUnlocked() const {
  if (fd_ < 0) return EBADF;
  if (flock(fd_, LOCK_SH | LOCK_NB) != 0) return errno;
  struct flock holder = Whole(F_WRLCK);
  if (fcntl(fd_, kGetLock, &holder) != 0) return errno;
  return holder.l_type == F_UNLCK ? 0 : EWOULDBLOCK;
}

// Were one to open the file for writing while the lease is held, the
// kernel would tell the lease's holder with SIGIO, which ends a program:
// SIGURG, which by default no one sees, instead.
int File::TakeLease() const {
  if (fd_ < 0) return EBADF;
  if (fcntl(fd_, F_SETSIG, SIGURG) != 0) return errno;
  return ErrnoUnless(fcntl(fd_, F_SETLEASE, F_RDLCK) == 0);
}

// A lease being broken reads as F_UNLCK, the lease it is broken to.
bool File::LeaseKept() const { return fcntl(fd_, F_GETLEASE) == F_RDLCK; }

// Giving back a lease cannot fail where taking it did not.
void File::GiveBackLease() const {
  static_cast<void>(fcntl(fd_, F_SETLEASE, F_UNLCK));
}

void File::SignalWritten() const {
  OpenForWritingAndClose(AT_FDCWD, ProcName(fd_).text, 0);
}

void Directory::SignalWritten(const char* name) const {
  OpenForWritingAndClose(fd_, name, O_NOFOLLOW);
}

int Directory::OpenToRead(const char* name, bool followLink, File* file) const {
  return OpenAt(
      fd_, name,
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), 0,
      &file->fd_);
}

int Directory::OpenToLook(const char* name, File* file) const {
  return OpenAt(fd_, name, O_PATH | O_CLOEXEC, 0, &file->fd_);
}

int Directory::CheckWritable(const char* name, bool followLink) const {
  return ErrnoUnless(
      faccessat(fd_, name, W_OK,
                AT_EACCESS | (followLink ? 0 : AT_SYMLINK_NOFOLLOW)) == 0);
}

int Directory::CreateNew(const char* name, File* file) const {
  return OpenAt(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666,
                &file->fd_);
}

int Directory::CreateUnnamed(bool privately, File* file) const {
  return OpenAt(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC,
                privately ? 0600 : 0666, &file->fd_);
}

// linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on older kernels;
// the file's name in /proc, followed, needs nothing.
int Directory::Link(const File& file, const char* name) const {
  if (fd_ < 0 || file.fd_ < 0) return EBADF;
  if (linkat(file.fd_, "", fd_, name, AT_EMPTY_PATH) == 0) return 0;
  if (error_class::IsNameTaken(errno)) return errno;
  return ErrnoUnless(linkat(AT_FDCWD, ProcName(file.fd_).text, fd_, name,
                            AT_SYMLINK_FOLLOW) == 0);
}

// statx tells the attribute where its mask says the file system reports
// it; a statx that glibc or a sandbox makes up from fstatat reports none,
// and what a statx did not fill reads as none.  Else the flags are read
// with an ioctl, which needs the directory open for reading.
bool Directory::MayBeAppendOnly() const {
#ifdef STATX_ATTR_APPEND
  struct statx info {};
  if (statx(fd_, "", AT_EMPTY_PATH, 0, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_APPEND))
    return (info.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  const int dir = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  int flags = 0;
  const int error = ErrnoUnless(ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0);
  close(dir);
  if (error != 0) return !error_class::RulesOutAppendOnly(error);
  return (flags & FS_APPEND_FL) != 0;
}

int Directory::CheckRenameAllowed(const char* name) const {
  return ErrnoUnless(renameat(fd_, name, fd_, name) == 0);
}

int Directory::Rename(const char* from, const char* to) const {
  return ErrnoUnless(renameat(fd_, from, fd_, to) == 0);
}

int Directory::Remove(const char* name) const {
  return ErrnoUnless(unlinkat(fd_, name, 0) == 0);
}
#endif

}  // namespace file_system
