#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif
#if WORDGEN_HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem.h"

namespace fs = std::filesystem;

namespace file_system {

namespace {

// A directory opened only to look names up in it, which needs no right to
// read it.
#if defined(O_PATH)
constexpr int kLookUpOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookUpOnly = O_SEARCH;
#else
constexpr int kLookUpOnly = O_RDONLY;
#endif

// A file opened only to look at: O_PATH where the system has it, else a
// read that does not wait for a FIFO's writer.
#if defined(O_PATH)
constexpr int kLookAtOnly = O_PATH;
#else
constexpr int kLookAtOnly = O_RDONLY | O_NONBLOCK;
#endif

// What an open with O_NOFOLLOW gives for a symbolic link: ELOOP in POSIX,
// EMLINK on FreeBSD, EFTYPE on NetBSD.
bool IsSymbolicLinkRefused(int error) {
#if defined(__FreeBSD__) || defined(__DragonFly__)
  if (error == EMLINK) return true;
#elif defined(__NetBSD__)
  if (error == EFTYPE) return true;
#endif
  return error == ELOOP;
}

// Opens `name` in the directory `at` (or a path, with AT_FDCWD) into *fd,
// as `options` say.
int OpenAt(int at, const char* name, int options, int* fd) {
  if (*fd >= 0) return EBADF;
  int flags = (options & kLookOnly ? kLookAtOnly : O_WRONLY) | O_CLOEXEC;
  if (!(options & kFollow)) flags |= O_NOFOLLOW;
  if (options & kCreate) flags |= O_CREAT;
  *fd = openat(at, name, flags, 0666);
  if (*fd >= 0) return 0;
  return !(options & kFollow) && IsSymbolicLinkRefused(errno) ? ELOOP : errno;
}

#ifdef __linux__
// The inode flags that a user may set with chattr, but for append-only and
// immutable, which no file open for writing has.
constexpr int kUserFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                           FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_PROJINHERIT_FL;

// Whether a failed FS_IOC_GETFLAGS says the file system has no flags.
bool HasNoFlags(int error) {
  return error == ENOTTY || error == ENOTSUP || error == EINVAL ||
         error == ENOSYS;
}

// Gives `to` the user's flags of `from`, keeping its own others.
int CopyFlags(int from, int to) {
  int wanted = 0, had = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0)
    return HasNoFlags(errno) ? 0 : errno;
  if (ioctl(to, FS_IOC_GETFLAGS, &had) != 0) return errno;
  const int flags = (had & ~kUserFlags) | (wanted & kUserFlags);
  if (flags == had || ioctl(to, FS_IOC_SETFLAGS, &flags) == 0) return 0;
  return errno;
}

// Reads into `*out` what `call(buffer, size)` gives, which fails with
// ERANGE where the buffer is too small and tells the size for size 0.  A
// first guess of the size saves asking for it in the common case.
template <typename Call>
int ReadSized(Call call, std::string* out) {
  out->resize(256);
  for (;;) {
    const ssize_t size = call(out->data(), out->size());
    if (size >= 0) {
      out->resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) return errno;
    const ssize_t needed = call(nullptr, 0);
    if (needed < 0) return errno;
    out->resize(std::max(static_cast<std::size_t>(needed), out->size() * 2));
  }
}

// The names of the extended attributes of `fd`: none where its file system
// has none.
int ListAttributes(int fd, std::vector<std::string>* names) {
  std::string list;
  const int error =
      ReadSized([fd](char* buffer,
                     std::size_t size) { return flistxattr(fd, buffer, size); },
                &list);
  if (error != 0) return error == ENOTSUP ? 0 : error;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = list.find('\0', start);
    names->push_back(list.substr(start, end - start));
    start = end == std::string::npos ? list.size() : end + 1;
  }
  return 0;
}

// An ACL is the extended attribute "system.posix_acl_access", so it is
// copied with the others.  Those the new file got from its directory, such
// as an ACL from the directory's default ACL, go first.
int CopyExtendedAttributes(int from, int to) {
  std::vector<std::string> names, inherited;
  if (int error = ListAttributes(from, &names)) return error;
  if (int error = ListAttributes(to, &inherited)) return error;
  for (const std::string& name : inherited) {
    if (std::find(names.begin(), names.end(), name) == names.end() &&
        fremovexattr(to, name.c_str()) != 0)
      return errno;
  }
  std::string value;
  for (const std::string& name : names) {
    const int error = ReadSized(
        [from, &name](char* buffer, std::size_t size) {
          return fgetxattr(from, name.c_str(), buffer, size);
        },
        &value);
    if (error != 0) return error;
    if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
      return errno;
  }
  return 0;
}
#else
int CopyFlags(int, int) { return 0; }
int CopyExtendedAttributes(int, int) { return 0; }
#endif

}  // namespace

File::~File() {
  if (fd_ >= 0) close(fd_);
}

int File::Open(const fs::path& path, int options) {
  return OpenAt(AT_FDCWD, path.c_str(), options, &fd_);
}

int File::Stat(struct stat* info) const {
  return fstat(fd_, info) == 0 ? 0 : errno;
}

// Changing the owner clears the set-id bits, and so may setting an ACL, so
// the mode comes last.  The ACL sets the group bits from its mask, which the
// mode's group bits are, so the mode leaves the ACL as it is.
int File::CopyAttributesOf(const File& like, const struct stat& info) {
  if (int error = CopyFlags(like.fd_, fd_)) return error;
  if (fchown(fd_, info.st_uid, info.st_gid) != 0) return errno;
  if (int error = CopyExtendedAttributes(like.fd_, fd_)) return error;
  return fchmod(fd_, info.st_mode & 07777) == 0 ? 0 : errno;
}

// Linux tells the path of an open file as the text of its link in
// /proc/self/fd; a file with no path there has a text that is not one,
// such as "pipe:[1234]".  A path longer than the buffer is not told.
int File::Locate(std::string* directory, std::string* name) const {
#ifdef __linux__
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t size = readlink(link.c_str(), path, sizeof path);
  if (size < 0) return errno;
  if (size == 0 || static_cast<std::size_t>(size) == sizeof path ||
      path[0] != '/')
    return ENOENT;
  const std::string_view text(path, static_cast<std::size_t>(size));
  const std::size_t slash = text.rfind('/');
  *directory =
      slash == 0 ? std::string("/") : std::string(text.substr(0, slash));
  *name = std::string(text.substr(slash + 1));
  return 0;
#else
  (void)directory;
  (void)name;
  return ENOTSUP;
#endif
}

// Polled, not waited for with a timer, so that no signal is needed and a
// stopped clock (libfaketime) cannot make the wait endless.
int File::Lock() {
  for (int tries = 0;; ++tries) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (tries == 1000) return EWOULDBLOCK;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int File::Truncate() { return ftruncate(fd_, 0) == 0 ? 0 : errno; }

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

int File::Close() { return close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

Directory::~Directory() {
  if (fd_ >= 0) close(fd_);
}

int Directory::Open(const fs::path& path) {
  if (fd_ >= 0) return EBADF;
  fd_ = open(path.c_str(), kLookUpOnly | O_DIRECTORY | O_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

int Directory::Stat(struct stat* info) const {
  return fstat(fd_, info) == 0 ? 0 : errno;
}

int Directory::StatName(const std::string& name, bool follow,
                        struct stat* info) const {
  return fstatat(fd_, name.c_str(), info, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

int Directory::OpenName(const std::string& name, int options, File* file) {
  return OpenAt(fd_, name.c_str(), options, &file->fd_);
}

int Directory::CreateNew(const std::string& name, bool privately, File* file) {
  if (file->fd_ >= 0) return EBADF;
  file->fd_ = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     privately ? 0600 : 0666);
  return file->fd_ < 0 ? errno : 0;
}

// Where statx is refused (as some sandboxes do) the flags are read with
// an ioctl, which needs the directory open for reading.  A file system
// without such flags has no append-only directories.
bool Directory::MayBeAppendOnly() const {
#ifdef __linux__
#ifdef STATX_ATTR_APPEND
  struct statx info;
  if (statx(fd_, "", AT_EMPTY_PATH, 0, &info) == 0)
    return (info.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  const int dir = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  int flags = 0;
  const int error = ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  close(dir);
  if (error != 0) return error != ENOTTY && error != ENOTSUP;
  return (flags & FS_APPEND_FL) != 0;
#else
  return false;
#endif
}

int Directory::Rename(const std::string& from, const std::string& to,
                      bool replace) {
#if WORDGEN_HAVE_RENAMEAT2
  if (!replace) {
    if (renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
#endif
  return renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

int Directory::Remove(const std::string& name) {
  return unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

int StatPath(const fs::path& path, bool follow, struct stat* info) {
  return (follow ? stat(path.c_str(), info) : lstat(path.c_str(), info)) == 0
             ? 0
             : errno;
}

bool IsStandardStream(const struct stat& info) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && stream.st_dev == info.st_dev &&
        stream.st_ino == info.st_ino)
      return true;
  }
  return false;
}

// Held while one of these signals is raised by a fault, the kernel would
// end the program all the same, or POSIX leaves it undefined.
SignalsDeferred::SignalsDeferred() {
  sigset_t deferred;
  sigfillset(&deferred);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    sigdelset(&deferred, signal);
  sigprocmask(SIG_BLOCK, &deferred, &saved_);
}

SignalsDeferred::~SignalsDeferred() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

// The fallback mixes its sources with SplitMix64's finaliser, so that
// calls a nanosecond apart still differ in every bit.
std::uint64_t RandomBits() {
  std::uint64_t bits;
#if WORDGEN_HAVE_GETRANDOM
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
#endif
  static std::uint64_t calls = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  bits = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
  bits ^= static_cast<std::uint64_t>(getpid()) << 40;
  bits += ++calls * 0x9E3779B97F4A7C15u;
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
  return bits ^ (bits >> 31);
}

}  // namespace file_system
