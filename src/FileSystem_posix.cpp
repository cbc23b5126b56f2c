#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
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

// Replaces the directory `*fd` with the directory `name` in `at`, not
// following a link.
int OpenDirectory(int at, const char* name, int* fd) {
  const int opened =
      openat(at, name, kLookUpOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errno;
  if (*fd >= 0) close(*fd);
  *fd = opened;
  return 0;
}

// Whether `dir` may be searched, which the kernel asks of every directory
// that it looks a part up in, before any rule of the part itself: it looks
// "." up there.
int MaySearch(int dir) {
  struct stat info;
  return fstatat(dir, ".", &info, 0) == 0 ? 0 : errno;
}

// The kernel's rule for fs.protected_symlinks: a link in a sticky,
// world-writable directory is followed only by its owner, or when the
// directory's owner owns it too.
bool MayFollow(const struct stat& link, int dir) {
  if (link.st_uid == geteuid()) return true;
  struct stat parent;
  if (fstat(dir, &parent) != 0) return false;
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (parent.st_mode & shared) != shared || parent.st_uid == link.st_uid;
}

// Reads the link `name` in `dir`, whose lstat is `info`.  Some file systems
// give a link the size 0, so the buffer grows until the text fits.
int ReadLink(int dir, const std::string& name, const struct stat& info,
             std::string* to) {
  to->resize(static_cast<std::size_t>(info.st_size) + 1);
  for (;;) {
    const ssize_t size = readlinkat(dir, name.c_str(), to->data(), to->size());
    if (size < 0) return errno;
    if (static_cast<std::size_t>(size) < to->size()) {
      to->resize(static_cast<std::size_t>(size));
      return to->empty() ? ENOENT : 0;
    }
    to->resize(to->size() * 2 + 64);
  }
}

// Appends the parts of `path` to `pending`, last part first, so that the
// back of `pending` is the next part to walk.  A slash at the end of the
// whole path stays, as an empty last part.
void PushParts(const std::string& path, std::vector<std::string>* pending) {
  if (!path.empty() && path.back() == '/' && pending->empty())
    pending->emplace_back();
  for (std::size_t end = path.size(); end > 0;) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (start < end) pending->push_back(path.substr(start, end - start));
    end = slash == std::string::npos ? 0 : slash;
  }
}

#ifdef __linux__
// Reads into `*out` what `call(buffer, size)` gives, which fails with
// ERANGE where the buffer is too small and tells the size for size 0.
template <typename Call>
int ReadSized(Call call, std::string* out) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return errno;
    out->resize(static_cast<std::size_t>(size));
    size = call(out->data(), out->size());
    if (size >= 0) {
      out->resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) return errno;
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
int CopyExtendedAttributes(int, int) { return 0; }
#endif

}  // namespace

File::~File() {
  if (fd_ >= 0) close(fd_);
}

int File::Stat(bool* regular, std::uintmax_t* links) const {
  struct stat info;
  if (fstat(fd_, &info) != 0) return errno;
  *regular = S_ISREG(info.st_mode);
  *links = info.st_nlink;
  return 0;
}

// Changing the owner clears the set-id bits, so the mode comes after it.
int File::CopyAttributesOf(const File& like) {
  struct stat info;
  if (fstat(like.fd_, &info) != 0) return errno;
  if (fchown(fd_, info.st_uid, info.st_gid) != 0) return errno;
  if (fchmod(fd_, info.st_mode & 07777) != 0) return errno;
  return CopyExtendedAttributes(like.fd_, fd_);
}

int File::Rewrite(std::string_view text) {
  int error = 0;
  struct stat info;
  if (fstat(fd_, &info) != 0) {
    error = errno;
  } else if (S_ISREG(info.st_mode) && info.st_size > 0 &&
             ftruncate(fd_, 0) != 0) {
    error = errno;
  }
  while (!text.empty() && error == 0) {
    const ssize_t written = write(fd_, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      error = EIO;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  return error;
}

Directory::~Directory() {
  if (fd_ >= 0) close(fd_);
}

// Walks `path` a part at a time on directory handles, as the kernel walks
// it, so that a link is checked wherever it stands: as the file, as a
// directory on the way, or in a link's own target.
int Directory::Open(const fs::path& path, fs::path* name, bool* exists) {
  const std::string& text = path.native();
  if (text.empty()) return ENOENT;
  if (int error = OpenDirectory(AT_FDCWD, text[0] == '/' ? "/" : ".", &fd_))
    return error;
  std::vector<std::string> pending;
  PushParts(text, &pending);
  for (int links = 0; !pending.empty();) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (part.empty()) return EISDIR;  // a slash at the end
    if (part == ".") {
      if (int error = MaySearch(fd_)) return error;
      if (last) return EISDIR;
      continue;
    }
    if (part == "..") {
      if (int error = OpenDirectory(fd_, "..", &fd_)) return error;
      if (last) return EISDIR;
      continue;
    }
    // The open's rule for a name with a slash after it, before any lookup.
    if (pending.size() == 1 && pending.back().empty()) {
      if (int error = MaySearch(fd_)) return error;
      return EISDIR;
    }
    struct stat info;
    if (fstatat(fd_, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return errno;
      *name = part;
      *exists = false;
      return 0;
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > 40) return ELOOP;
      if (!MayFollow(info, fd_)) return EACCES;
      std::string to;
      if (int error = ReadLink(fd_, part, info, &to)) return error;
      if (to[0] == '/') {
        if (int error = OpenDirectory(AT_FDCWD, "/", &fd_)) return error;
      }
      PushParts(to, &pending);
    } else if (S_ISDIR(info.st_mode)) {
      if (last) return EISDIR;
      if (int error = OpenDirectory(fd_, part.c_str(), &fd_)) return error;
    } else {
      if (!last) return ENOTDIR;
      *name = part;
      *exists = true;
      return 0;
    }
  }
  return EISDIR;  // the path names a directory, such as "/"
}

int Directory::OpenToWrite(const fs::path& name, File* file) {
  file->fd_ = openat(fd_, name.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  return file->fd_ < 0 ? errno : 0;
}

int Directory::CreateNew(const fs::path& name, bool privately, File* file) {
  file->fd_ = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     privately ? 0600 : 0666);
  return file->fd_ < 0 ? errno : 0;
}

// Where statx is refused (as some sandboxes do) the flags are read with
// an ioctl, which needs the directory open for reading.  A directory whose
// flags cannot be read is taken to only grow; one on a file system without
// such flags does not.
bool Directory::MayRemoveCreated() const {
#ifdef __linux__
#ifdef STATX_ATTR_APPEND
  struct statx info;
  if (statx(fd_, "", AT_EMPTY_PATH, 0, &info) == 0)
    return (info.stx_attributes & STATX_ATTR_APPEND) == 0;
#endif
  const int dir = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int flags = 0;
  const int error = ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  close(dir);
  if (error != 0) return error == ENOTTY || error == ENOTSUP;
  return (flags & FS_APPEND_FL) == 0;
#else
  return true;
#endif
}

int Directory::Rename(const fs::path& from, const fs::path& to, bool replace) {
#ifdef RENAME_NOREPLACE
  if (!replace) {
    if (renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
#endif
  return renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

int Directory::Remove(const fs::path& name) {
  return unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

SignalsDeferred::SignalsDeferred() {
  sigset_t deferred;
  sigemptyset(&deferred);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&deferred, signal);
  sigprocmask(SIG_BLOCK, &deferred, &saved_);
}

SignalsDeferred::~SignalsDeferred() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

// The fallback mixes its sources with SplitMix64's finaliser, so that
// calls a nanosecond apart still differ in every bit.
std::uint64_t RandomBits() {
  std::uint64_t bits;
#ifdef __linux__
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
