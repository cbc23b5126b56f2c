#include "FileSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "ErrorClass.h"

namespace file_system {

namespace {

int ErrnoUnless(bool succeeded) { return succeeded ? 0 : errno; }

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

// Sets a lock of `type` on the whole of `fd`, without waiting: an open
// file description lock where the system has them, else a POSIX record
// lock.
int SetLock(int fd, short type) {
#ifdef F_OFD_SETLK
  constexpr int kSetLock = F_OFD_SETLK;
#else
  constexpr int kSetLock = F_SETLK;
#endif
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ErrnoUnless(fcntl(fd, kSetLock, &whole) == 0);
}

// Opens `name` in the directory `at` (a path, with AT_FDCWD) into *fd.
int OpenAt(int at, const char* name, int flags, mode_t mode, int* fd) {
  if (*fd >= 0) return EBADF;
  *fd = openat(at, name, flags, mode);
  return ErrnoUnless(*fd >= 0);
}

#ifdef __linux__
using error_class::IsUnsupported;

// The inode flags that a user may set with chattr, but for append-only and
// immutable, which no file open for writing has.
constexpr int kUserFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                           FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_PROJINHERIT_FL | FS_DAX_FL;

// Gives `to` the user's flags of `from`, keeping its own others.
int CopyFlags(int from, int to) {
  int wanted = 0, had = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0)
    return IsUnsupported(errno) ? 0 : errno;
  if (ioctl(to, FS_IOC_GETFLAGS, &had) != 0) return errno;
  const int flags = (had & ~kUserFlags) | (wanted & kUserFlags);
  return ErrnoUnless(flags == had || ioctl(to, FS_IOC_SETFLAGS, &flags) == 0);
}

// The flags of FS_IOC_FSSETXATTR that a user may set, all but append-only
// and immutable, which no file open for writing has, and "has extended
// attributes", which the file system sets.
constexpr unsigned kUserXflags = ~static_cast<unsigned>(
    FS_XFLAG_APPEND | FS_XFLAG_IMMUTABLE | FS_XFLAG_HASATTR);

// What of `a` a user may set: their flags, extent size hints and project
// id are the same in `b`.
bool SameSettings(const struct fsxattr& a, const struct fsxattr& b) {
  return (a.fsx_xflags & kUserXflags) == (b.fsx_xflags & kUserXflags) &&
         a.fsx_extsize == b.fsx_extsize && a.fsx_projid == b.fsx_projid &&
         a.fsx_cowextsize == b.fsx_cowextsize;
}

// Gives `to` the settings of `from` that a user may set with
// FS_IOC_FSSETXATTR: on XFS its flags and extent size hints, on XFS and
// ext4 its project id.  A file system may take a setting it cannot keep
// without a word, so they are read back.
int CopySettings(int from, int to) {
  struct fsxattr wanted {
  }, had{};
  if (ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0)
    return IsUnsupported(errno) ? 0 : errno;
  if (ioctl(to, FS_IOC_FSGETXATTR, &had) != 0) return errno;
  if (SameSettings(wanted, had)) return 0;
  struct fsxattr settings = had;
  settings.fsx_xflags =
      (had.fsx_xflags & ~kUserXflags) | (wanted.fsx_xflags & kUserXflags);
  settings.fsx_extsize = wanted.fsx_extsize;
  settings.fsx_projid = wanted.fsx_projid;
  settings.fsx_cowextsize = wanted.fsx_cowextsize;
  if (ioctl(to, FS_IOC_FSSETXATTR, &settings) != 0 ||
      ioctl(to, FS_IOC_FSGETXATTR, &had) != 0)
    return errno;
  return SameSettings(wanted, had) ? 0 : EOPNOTSUPP;
}

// A buffer for what `call(data, size)` reads, which fails with ERANGE where
// the buffer is too small and tells the size for size 0.  The first try
// uses room of its own, so that the common case needs no memory from the
// heap and no call for the size.
class ReadBuffer {
 public:
  template <typename Call>
  int Read(Call call) {
    ssize_t size = call(small_, sizeof small_);
    data_ = small_;
    while (size < 0) {
      if (errno != ERANGE) return errno;
      const ssize_t needed = call(nullptr, 0);
      if (needed < 0) return errno;
      large_.resize(std::max<std::size_t>(static_cast<std::size_t>(needed),
                                          2 * sizeof small_));
      data_ = large_.data();
      size = call(large_.data(), large_.size());
    }
    size_ = static_cast<std::size_t>(size);
    return 0;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char small_[256];
  std::string large_;
  const char* data_ = small_;
  std::size_t size_ = 0;
};

// Calls `use` with each name of `list`, a list of names each ending with
// '\0', until it fails, and returns its failure or 0.
template <typename Use>
int ForEachName(std::string_view list, Use use) {
  for (std::size_t start = 0; start < list.size();) {
    const char* name = list.data() + start;
    if (int error = use(name)) return error;
    start += std::strlen(name) + 1;
  }
  return 0;
}

// Whether `name` is in `list`, as ForEachName reads it.
bool ListHas(std::string_view list, const char* name) {
  return ForEachName(list, [name](const char* listed) {
           return std::strcmp(listed, name) == 0 ? 1 : 0;
         }) != 0;
}

// Gives `to` the extended attributes of `from`, the ACL among them
// ("system.posix_acl_access"), and removes any other it has, such as an ACL
// from its directory's default ACL.
int CopyExtendedAttributes(int from, int to) {
  ReadBuffer wanted, had;
  const auto namesOf = [](int fd) {
    return [fd](char* data, std::size_t size) {
      return flistxattr(fd, data, size);
    };
  };
  if (int error = wanted.Read(namesOf(from)))
    return IsUnsupported(error) ? 0 : error;
  if (int error = had.Read(namesOf(to))) return error;
  if (int error = ForEachName(had.view(), [&](const char* name) {
        return ListHas(wanted.view(), name) || fremovexattr(to, name) == 0
                   ? 0
                   : errno;
      }))
    return error;
  return ForEachName(wanted.view(), [&](const char* name) {
    ReadBuffer value;
    if (int error = value.Read([from, name](char* data, std::size_t size) {
          return fgetxattr(from, name, data, size);
        }))
      return error;
    return ErrnoUnless(
        fsetxattr(to, name, value.view().data(), value.view().size(), 0) == 0);
  });
}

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
// descriptor of the file meanwhile holds as well.  Polled, not waited for
// with a timer, so that no signal is needed and a stopped clock
// (libfaketime) cannot make the wait endless.  A lock that is refused, by
// a sandbox say, may give the error of one that is held: the lock's holder
// tells them apart, where one that was let go meanwhile is asked again.
int File::Lock(std::chrono::milliseconds* patience) {
#ifdef F_OFD_SETLK
  constexpr int kSetLock = F_OFD_SETLK, kGetLock = F_OFD_GETLK;
#else
  constexpr int kSetLock = F_SETLK, kGetLock = F_GETLK;
#endif
  constexpr std::chrono::milliseconds kPoll(10);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  for (bool askedAgain = false; fcntl(fd_, kSetLock, &whole) != 0;) {
    const int error = errno;
    if (!error_class::IsLockHeld(error)) return error;
    struct flock holder = whole;
    if (fcntl(fd_, kGetLock, &holder) != 0) return error;
    if (holder.l_type == F_UNLCK) {
      if (askedAgain) return error;
      askedAgain = true;
      continue;
    }
    askedAgain = false;
    if (*patience < kPoll) return EWOULDBLOCK;
    const struct timespec pause = {0, kPoll.count() * 1000 * 1000};
    nanosleep(&pause, nullptr);
    *patience -= kPoll;
  }
  return 0;
}

int File::Empty() {
  struct stat info;
  if (int error = Stat(&info)) return error;
  if (info.st_size == 0 || ftruncate(fd_, 0) == 0) return 0;
  const int error = errno;
#ifdef __linux__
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

int File::CloseKeepingOpen() {
  if (fd_ < 0) return EBADF;
  const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  const int error = ErrnoUnless(close(fd_) == 0);
  fd_ = copy;
  return error;
}

int File::Close() { return ErrnoUnless(close(std::exchange(fd_, -1)) == 0); }

int StatPath(const char* path, bool followLink, struct stat* info) {
  return ErrnoUnless((followLink ? stat(path, info) : lstat(path, info)) == 0);
}

#ifdef __linux__
int File::LookAt(const char* path) {
  return OpenAt(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0, &fd_);
}

// Changing the owner clears the set-id bits, and so may setting an ACL, so
// the mode comes after them.  The ACL sets the group bits from its mask,
// which the mode's group bits are, so the mode leaves the ACL as it is.
int File::CopyAttributesOf(const File& like, const struct stat& info) {
  if (int error = CopyFlags(like.fd_, fd_)) return error;
  if (int error = CopySettings(like.fd_, fd_)) return error;
  if (fchown(fd_, info.st_uid, info.st_gid) != 0) return errno;
  if (int error = CopyExtendedAttributes(like.fd_, fd_)) return error;
  if (fchmod(fd_, info.st_mode & 07777) != 0) return errno;
  const struct timespec times[2] = {info.st_atim, {0, UTIME_OMIT}};
  return ErrnoUnless(futimens(fd_, times) == 0);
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

int File::MarkLooking() { return SetLock(fd_, F_RDLCK); }

int File::UnmarkLooking() { return SetLock(fd_, F_UNLCK); }

// Another open file description of the file blocks a read lease, which is
// granted only where no one has the file open for writing, and is given
// back at once.  Were one to open the file for writing meanwhile, the
// kernel would tell the lease's holder with SIGIO, which ends a program:
// SIGURG, which by default no one sees, instead.  Another run that looks
// at the file opens it for writing for an instant, under its mark: where
// the lease is refused and a mark is what holds the file, the question is
// asked again once the mark has gone.
int File::CheckNoOtherWriters(std::chrono::milliseconds* patience) const {
  if (fd_ < 0) return EBADF;
  if (fcntl(fd_, F_SETSIG, SIGURG) != 0) return errno;
  constexpr std::chrono::milliseconds kPoll(1);
  while (fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
    const int error = errno;
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (error != EAGAIN || fcntl(fd_, F_OFD_GETLK, &holder) != 0 ||
        holder.l_type != F_RDLCK || *patience < kPoll)
      return error;
    const struct timespec pause = {0, kPoll.count() * 1000 * 1000};
    nanosleep(&pause, nullptr);
    *patience -= kPoll;
  }
  return ErrnoUnless(fcntl(fd_, F_SETLEASE, F_UNLCK) == 0);
}

int Directory::Open(const char* path) {
  return OpenAt(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &fd_);
}

int Directory::StatName(const char* name, bool followLink,
                        struct stat* info) const {
  return ErrnoUnless(
      fstatat(fd_, name, info, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0);
}

int Directory::OpenName(const char* name, WriteOpen how, File* file) const {
  return OpenAt(fd_, name, OpenFlags(how), 0666, &file->fd_);
}

int Directory::ReadName(const char* name, bool followLink, File* file) const {
  return OpenAt(
      fd_, name,
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), 0,
      &file->fd_);
}

int Directory::LookAtName(const char* name, File* file) const {
  return OpenAt(fd_, name, O_PATH | O_CLOEXEC, 0, &file->fd_);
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
  if (errno == EEXIST) return errno;
  return ErrnoUnless(linkat(AT_FDCWD, ProcName(file.fd_).text, fd_, name,
                            AT_SYMLINK_FOLLOW) == 0);
}

// statx tells the attribute where its mask says the file system reports
// it; a statx that glibc or a sandbox makes up from fstatat reports none.
// Else the flags are read with an ioctl, which needs the directory open
// for reading.
bool Directory::MayBeAppendOnly() const {
#ifdef STATX_ATTR_APPEND
  struct statx info;
  if (statx(fd_, "", AT_EMPTY_PATH, 0, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_APPEND))
    return (info.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
  const int dir = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  int flags = 0;
  const int error = ErrnoUnless(ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0);
  close(dir);
  if (error != 0) return !IsUnsupported(error);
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
