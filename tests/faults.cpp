// A library that the end-to-end tests preload into a run of wordgen to
// place moments in it: at a named call on a named file, the call fails, the
// run is held until the test lets it go, a signal is raised, or the call is
// only marked.  Each moment that comes is reported, so that a test can show
// that what it placed landed where it says.  It acts only in a process
// whose program is named "wordgen": the shells and wrappers on the way are
// left alone.
//
// Environment:
//   WORDGEN_FAULTS          the moments, separated by ';', each
//                           "CALL FILE ACTION", or "... every" to come at
//                           every matching call rather than the first
//   WORDGEN_FAULTS_DIR      where the report is written ("report", a line
//                           "K PID FD CALL ACTION FILE [SECOND]" each time
//                           moment K comes, FD the call's descriptor or -1,
//                           SECOND the other file of a link or rename, and
//                           once more for a hold after a hold before)
//                           and where a hold waits: it opens the FIFO
//                           "release-K" there, and goes on once the test
//                           has opened and closed it
//   WORDGEN_INJECT_NOTHING  set: no moment comes, and nothing is reported
//
// CALL, by what it does:
//   open, read, create, createnew, tmpfile, look   openat: for writing;
//       for reading alone; with O_CREAT; with O_CREAT|O_EXCL; O_TMPFILE in
//       a directory; O_PATH (an open of /proc/self/fd/N is one of N's file)
//   stat, fstat, statx     by name (fstatat, stat, lstat); by descriptor
//   link, rename, unlink   linkat, renameat and renameat2 (both names are
//       their files), unlinkat; linkfd is a link from a descriptor
//       (AT_EMPTY_PATH)
//   write, close, chown, chmod, utimens
//   truncate               ftruncate, or an open with O_TRUNC
//   listxattr, getxattr, setxattr, removexattr   the f*xattr calls
//   lock, getlock, lease, setsig   fcntl: F_OFD_SETLK or F_SETLK;
//       F_OFD_GETLK or F_GETLK; F_SETLEASE; F_SETSIG
//   flock
//   getflags, setflags, getfsx, setfsx          ioctl: FS_IOC_GETFLAGS,
//       FS_IOC_SETFLAGS, FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR
//   locate                 readlink of /proc/self/fd/N: its file is N's
//   random                 getrandom; its file is "-"
// FILE: a path from the run's directory ("input.txt", "sub/real.txt",
//   "." for the directory itself), "@new" for the run's new file (one with
//   no name yet, or a name ".wordgen-" and more), or "*" for any.
// ACTION, one or more joined by '+' ("hold+error=EXDEV"):
//   hold           the run waits before the call
//   error=NAME     the call fails with that errno value ("EIO") and is not
//                  made; error=0 makes it report success without being
//                  made: a write writes nothing, a statx fills nothing in
//                  its buffer, as a sandbox that makes up its success
//   hold-after     the run waits after the call
//   signal=NAME    the signal ("SIGTERM") is raised once the call is made
//   mark           nothing changes; the moment is only reported
//   never          the same, for a call that must not come: the test fails
//                  where it is reported
// A call, errno value, signal or action that the library does not know, a
// line of another shape, or more than kMostMoments moments, ends the run
// at once with status 125 and a line on standard error that names it, so
// that a moment that cannot be placed never passes for one that came.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Moment {
  char call[16] = "";
  char file[PATH_MAX] = "";  // absolute, "@new", "*" or "-"
  char action[32] = "";
  bool every = false;
  bool came = false;
};

constexpr int kMostMoments = 8;

struct Placed {
  Moment moments[kMostMoments];
  int count = 0;
  char dir[PATH_MAX] = "";
  // The call of the moment that came last, which a second hold of it
  // reports again.
  struct {
    int fd = -1;
    char file[PATH_MAX] = "";
  } last;
};

struct Name {
  const char* text;
  int value;
};

constexpr Name kErrors[] = {
    {"0", 0},
    {"EACCES", EACCES},
    {"EAGAIN", EAGAIN},
    {"EBADF", EBADF},
    {"EBUSY", EBUSY},
    {"EDQUOT", EDQUOT},
    {"EEXIST", EEXIST},
    {"EFBIG", EFBIG},
    {"EINTR", EINTR},
    {"EINVAL", EINVAL},
    {"EIO", EIO},
    {"EISDIR", EISDIR},
    {"ELOOP", ELOOP},
    {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},
    {"ENOENT", ENOENT},
    {"ENOLCK", ENOLCK},
    {"ENOMEM", ENOMEM},
    {"ENOSPC", ENOSPC},
    {"ENOSYS", ENOSYS},
    {"ENOTTY", ENOTTY},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"EPERM", EPERM},
    {"EROFS", EROFS},
    {"ETXTBSY", ETXTBSY},
    {"EXDEV", EXDEV},
};

constexpr Name kSignals[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},
    {"SIGUSR1", SIGUSR1}, {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM},
    {"SIGKILL", SIGKILL}, {"32", 32},           {"33", 33},
};

int ValueOf(const Name* names, std::size_t count, const char* text) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strcmp(names[i].text, text) == 0) return names[i].value;
  }
  return -1;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The library's own calls go to the kernel directly, never through the
// functions it puts in the run's way.
ssize_t ReadLink(const char* path, char* text, std::size_t size) {
  const long length = syscall(SYS_readlinkat, AT_FDCWD, path, text, size - 1);
  text[length > 0 ? length : 0] = '\0';
  return length;
}

// The kernel's name for the file open on `fd`: "" where it has none.
void PathOfDescriptor(int fd, char* path) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (ReadLink(link, path, PATH_MAX) <= 0) path[0] = '\0';
}

// `name` in the directory `dir` (AT_FDCWD for the current one) as an
// absolute path, with the directory's own "." and ".." taken off.
void PathOf(int dir, const char* name, char* path) {
  if (name[0] == '/') {
    std::snprintf(path, PATH_MAX, "%s", name);
    return;
  }
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (syscall(SYS_getcwd, base, sizeof base) < 0) base[0] = '\0';
  } else {
    PathOfDescriptor(dir, base);
  }
  if (name[0] == '\0' || std::strcmp(name, ".") == 0) {
    std::snprintf(path, PATH_MAX, "%s", base);
  } else {
    std::snprintf(path, PATH_MAX, "%s/%s", std::strcmp(base, "/") ? base : "",
                  name);
  }
}

// The file a moment names: a path from the run's directory made absolute
// through its directory, which must exist, so that "../shared/file" and a
// link "input.txt" are named as the kernel names them; the last part is
// not followed.
void Canonical(const char* given, char* path) {
  if (std::strcmp(given, "@new") == 0 || std::strcmp(given, "*") == 0 ||
      std::strcmp(given, "-") == 0) {
    std::snprintf(path, PATH_MAX, "%s", given);
    return;
  }
  char parent[PATH_MAX];
  std::snprintf(parent, sizeof parent, "%s", given);
  char* slash = std::strrchr(parent, '/');
  const char* last = slash ? slash + 1 : parent;
  if (slash) *slash = '\0';
  char resolved[PATH_MAX];
  if (!realpath(slash ? (*parent ? parent : "/") : ".", resolved)) {
    std::snprintf(path, PATH_MAX, "%s", given);
  } else if (std::strcmp(last, ".") == 0 || *last == '\0') {
    std::snprintf(path, PATH_MAX, "%s", resolved);
  } else if (std::strcmp(last, "..") == 0) {
    char* up = std::strrchr(resolved, '/');
    if (up) *(up == resolved ? up + 1 : up) = '\0';
    std::snprintf(path, PATH_MAX, "%s", resolved);
  } else {
    std::snprintf(path, PATH_MAX, "%s/%s",
                  std::strcmp(resolved, "/") ? resolved : "", last);
  }
}

bool InWordgen() {
  char exe[PATH_MAX];
  if (ReadLink("/proc/self/exe", exe, sizeof exe) <= 0) return false;
  const char* slash = std::strrchr(exe, '/');
  return std::strcmp(slash ? slash + 1 : exe, "wordgen") == 0;
}

// The calls a moment may name, and those of them that error=0 can make
// report success without being made.
constexpr const char* kCalls[] = {
    "open",     "read",      "create",   "createnew", "tmpfile",     "look",
    "truncate", "stat",      "fstat",    "statx",     "link",        "linkfd",
    "rename",   "unlink",    "write",    "close",     "chown",       "chmod",
    "utimens",  "listxattr", "getxattr", "setxattr",  "removexattr", "lock",
    "getlock",  "lease",     "setsig",   "getflags",  "setflags",    "getfsx",
    "setfsx",   "locate",    "readlink", "random",    "flock"};
constexpr const char* kCallsThatMayDoNothing[] = {
    "write",       "statx",    "fstat",     "truncate", "chown",
    "chmod",       "utimens",  "listxattr", "getxattr", "setxattr",
    "removexattr", "lock",     "getlock",   "lease",    "setsig",
    "getflags",    "setflags", "getfsx",    "setfsx"};

template <std::size_t N>
bool Listed(const char* const (&list)[N], const char* text) {
  for (const char* listed : list) {
    if (std::strcmp(listed, text) == 0) return true;
  }
  return false;
}

// Ends the run at once, naming what in WORDGEN_FAULTS it does not know: a
// moment it cannot place must never pass for one that came.
[[noreturn]] void Refuse(const char* what, const char* moment) {
  char line[PATH_MAX + 128];
  const int length = std::snprintf(
      line, sizeof line, "wordgen faults: %s in \"%s\"\n", what, moment);
  syscall(SYS_write, 2, line,
          static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
  syscall(SYS_exit_group, 125);
  __builtin_unreachable();
}

// Checks each part of `action`, joined by '+', against what the library
// can do at `call`.
void CheckAction(const char* call, const char* action, const char* moment) {
  char parts[32];
  std::snprintf(parts, sizeof parts, "%s", action);
  for (char* part = std::strtok(parts, "+"); part;
       part = std::strtok(nullptr, "+")) {
    if (std::strncmp(part, "error=", 6) == 0) {
      const int value =
          ValueOf(kErrors, sizeof kErrors / sizeof *kErrors, part + 6);
      if (value < 0) Refuse("an unknown errno value", moment);
      if (value == 0 && !Listed(kCallsThatMayDoNothing, call))
        Refuse("error=0 at a call that cannot report success unmade", moment);
    } else if (std::strncmp(part, "signal=", 7) == 0) {
      if (ValueOf(kSignals, sizeof kSignals / sizeof *kSignals, part + 7) < 0)
        Refuse("an unknown signal", moment);
    } else if (std::strcmp(part, "hold") != 0 &&
               std::strcmp(part, "hold-after") != 0 &&
               std::strcmp(part, "mark") != 0 &&
               std::strcmp(part, "never") != 0) {
      Refuse("an unknown action", moment);
    }
  }
}

Placed& ThePlaced() {
  static Placed placed = [] {
    Placed parsed;
    const char* text = std::getenv("WORDGEN_FAULTS");
    const char* dir = std::getenv("WORDGEN_FAULTS_DIR");
    if (!text || !dir || std::getenv("WORDGEN_INJECT_NOTHING") || !InWordgen())
      return parsed;
    std::snprintf(parsed.dir, sizeof parsed.dir, "%s", dir);
    while (*text) {
      const char* end = std::strchr(text, ';');
      const std::size_t length = end ? end - text : std::strlen(text);
      char line[PATH_MAX + 64], file[PATH_MAX], every[8] = "", more[2] = "";
      std::snprintf(line, sizeof line, "%.*s", static_cast<int>(length), text);
      if (parsed.count == kMostMoments) Refuse("one moment too many", line);
      Moment& moment = parsed.moments[parsed.count];
      const int fields =
          std::sscanf(line, "%15s %4095s %31s %7s %1s", moment.call, file,
                      moment.action, every, more);
      if (fields < 3 || fields > 4 ||
          (fields == 4 && std::strcmp(every, "every")))
        Refuse("not CALL FILE ACTION [every]", line);
      if (!Listed(kCalls, moment.call)) Refuse("an unknown call", line);
      CheckAction(moment.call, moment.action, line);
      Canonical(file, moment.file);
      moment.every = fields == 4;
      ++parsed.count;
      text += length + (end != nullptr);
    }
    return parsed;
  }();
  return placed;
}

// Parsed as the run starts, so that a moment it does not know ends it
// before it does anything.
__attribute__((constructor)) void ParseAtStart() { ThePlaced(); }

// Whether `path`, as the kernel names an open file, is the run's new file.
bool IsNewFile(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return false;
  const std::size_t length = std::strlen(slash);
  return std::strncmp(slash, "/.wordgen-", 10) == 0 ||
         (slash[1] == '#' && length > 10 &&
          std::strcmp(slash + length - 10, " (deleted)") == 0);
}

bool Names(const Moment& moment, const char* path) {
  if (!path || !*path) return false;
  if (std::strcmp(moment.file, "*") == 0) return true;
  if (std::strcmp(moment.file, "@new") == 0) return IsNewFile(path);
  return std::strcmp(moment.file, path) == 0;
}

void Report(int index, const Moment& moment, int fd, const char* file,
            const char* other) {
  char path[PATH_MAX + 16], line[2 * PATH_MAX + 128];
  std::snprintf(path, sizeof path, "%s/report", ThePlaced().dir);
  const int length =
      std::snprintf(line, sizeof line, "%d %ld %d %s %s %s%s%s\n", index,
                    syscall(SYS_getpid), fd, moment.call, moment.action, file,
                    other ? " " : "", other ? other : "");
  const long report = syscall(SYS_openat, AT_FDCWD, path,
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (report < 0) return;
  syscall(SYS_write, report, line, static_cast<std::size_t>(length));
  syscall(SYS_close, report);
}

// Waits until the test opens and closes the FIFO "release-K".
void Hold(int index) {
  char path[PATH_MAX + 32], byte;
  std::snprintf(path, sizeof path, "%s/release-%d", ThePlaced().dir, index);
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (syscall(SYS_read, fd, &byte, 1) > 0) {
  }
  syscall(SYS_close, fd);
}

// The moment that comes now, at the call `call` on the descriptor `fd` (or
// -1) and the files `first` and `second` (either may be null): its index,
// or -1 for none.
int Coming(const char* call, int fd, const char* first, const char* second) {
  Placed& placed = ThePlaced();
  for (int i = 0; i < placed.count; ++i) {
    Moment& moment = placed.moments[i];
    if (std::strcmp(moment.call, call) != 0 || (moment.came && !moment.every))
      continue;
    const bool byFirst = Names(moment, first);
    if (!byFirst && !Names(moment, second)) continue;
    moment.came = true;
    Report(i, moment, fd, byFirst ? first : second, byFirst ? second : first);
    placed.last.fd = fd;
    std::snprintf(placed.last.file, sizeof placed.last.file, "%s",
                  byFirst ? first : second);
    return i;
  }
  return -1;
}

// What a call does around a moment: Before says whether it is made, and
// with which errno value it fails where it is not; After follows it.
class At {
 public:
  At(const char* call, int fd, const char* first, const char* second = nullptr)
      : index_(ThePlaced().count ? Coming(call, fd, first, second) : -1) {}

  // Whether the call is to be made; where it is not, errno is set.
  bool Before() {
    if (index_ < 0) return true;
    if (Has("hold")) Hold(index_);
    const char* error = Value("error=");
    const int value =
        error ? ValueOf(kErrors, sizeof kErrors / sizeof *kErrors, error) : -1;
    if (value < 0) return true;
    errno = value;
    return false;
  }

  template <typename Result>
  Result After(Result result) {
    if (index_ < 0) return result;
    const int saved = errno;
    if (Has("hold-after")) {
      // Held before too: each hold is reported, so that the test sees it.
      const Placed& placed = ThePlaced();
      if (Has("hold"))
        Report(index_, placed.moments[index_], placed.last.fd, placed.last.file,
               nullptr);
      Hold(index_);
    }
    const char* signal = Value("signal=");
    const int number =
        signal ? ValueOf(kSignals, sizeof kSignals / sizeof *kSignals, signal)
               : -1;
    if (number > 0) syscall(SYS_kill, getpid(), number);
    errno = saved;
    return result;
  }

  // Whether the call fails where it is not made but reports success:
  // error=0.
  bool NothingDone() const { return index_ >= 0 && errno == 0; }

 private:
  // Whether the action has the part `part`, and the value of its part
  // that starts with `key`, up to the next '+', or null.
  bool Has(const char* part) const {
    const std::size_t length = std::strlen(part);
    for (const char* at = Action(); at; at = NextPart(at)) {
      if (std::strncmp(at, part, length) == 0 &&
          (at[length] == '+' || at[length] == '\0'))
        return true;
    }
    return false;
  }
  const char* Value(const char* key) {
    const std::size_t length = std::strlen(key);
    for (const char* at = Action(); at; at = NextPart(at)) {
      if (std::strncmp(at, key, length) != 0) continue;
      const char* end = std::strchr(at, '+');
      std::snprintf(
          value_, sizeof value_, "%.*s",
          static_cast<int>(end ? end - at - length : std::strlen(at + length)),
          at + length);
      return value_;
    }
    return nullptr;
  }
  static const char* NextPart(const char* part) {
    const char* plus = std::strchr(part, '+');
    return plus ? plus + 1 : nullptr;
  }
  const char* Action() const { return ThePlaced().moments[index_].action; }

  int index_;
  char value_[32];
};

const char* OpenCall(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return "tmpfile";
  if (flags & O_TRUNC) return "truncate";
  if (flags & O_PATH) return "look";
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return "createnew";
  if (flags & O_CREAT) return "create";
  return (flags & O_ACCMODE) == O_RDONLY ? "read" : "open";
}

const char* FcntlCall(int command) {
  switch (command) {
    case F_OFD_SETLK:
    case F_SETLK:
      return "lock";
    case F_OFD_GETLK:
    case F_GETLK:
      return "getlock";
    case F_SETLEASE:
      return "lease";
    case F_SETSIG:
      return "setsig";
    default:
      return "fcntl";
  }
}

const char* IoctlCall(unsigned long request) {
  switch (request) {
    case FS_IOC_GETFLAGS:
      return "getflags";
    case FS_IOC_SETFLAGS:
      return "setflags";
    case FS_IOC_FSGETXATTR:
      return "getfsx";
    case FS_IOC_FSSETXATTR:
      return "setfsx";
    default:
      return "ioctl";
  }
}

// Whether a moment names the call `call`: only then are its files looked
// up, which takes calls of the library's own.
bool Wanted(const char* call) {
  const Placed& placed = ThePlaced();
  for (int i = 0; i < placed.count; ++i) {
    if (std::strcmp(placed.moments[i].call, call) == 0) return true;
  }
  return false;
}

// The files of the call `call` by name and by descriptor; "" where no
// moment names the call.
struct ByName {
  ByName(const char* call, int dir, const char* name) {
    if (Wanted(call)) PathOf(dir, name, path);
  }
  char path[PATH_MAX] = "";
};

struct ByDescriptor {
  ByDescriptor(const char* call, int fd) {
    if (Wanted(call)) PathOfDescriptor(fd, path);
  }
  char path[PATH_MAX] = "";
};

int OpenAt(const char* symbol, int dir, const char* name, int flags,
           mode_t mode) {
  int fd = -1;
  char file[PATH_MAX] = "";
  const char* call = OpenCall(flags);
  if (!Wanted(call)) {
  } else if (std::sscanf(name, "/proc/self/fd/%d", &fd) == 1 && fd >= 0) {
    PathOfDescriptor(fd, file);
  } else {
    PathOf(dir, name, file);
  }
  At at(call, -1, file);
  if (!at.Before()) return -1;
  return at.After(Next<int (*)(int, const char*, int, ...)>(symbol)(
      dir, name, flags, mode));
}

template <typename Result, typename... Args>
Result ByDescriptorCall(const char* call, const char* symbol, int fd,
                        Args... args) {
  At at(call, fd, ByDescriptor(call, fd).path);
  if (!at.Before()) return at.NothingDone() ? 0 : -1;
  return at.After(Next<Result (*)(int, Args...)>(symbol)(fd, args...));
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, unsigned))
             : 0;
}

}  // namespace

extern "C" {

int openat(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt("openat", dir, name, flags, mode);
}

// The same calls, under the names that a build with a 64-bit off_t uses.
int openat64(int dir, const char* name, int flags, ...)
    __attribute__((alias("openat")));

int open(const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt("openat", AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) __attribute__((alias("open")));

int fstatat(int dir, const char* name, struct stat* info, int flags) {
  const bool ofDescriptor = flags & AT_EMPTY_PATH && !*name;
  const char* call = ofDescriptor ? "fstat" : "stat";
  At at(call, ofDescriptor ? dir : -1, ByName(call, dir, name).path);
  if (!at.Before()) return -1;
  return at.After(Next<int (*)(int, const char*, struct stat*, int)>(
      "fstatat64")(dir, name, info, flags));
}

// On x86-64, struct stat64 is struct stat.
int fstatat64(int dir, const char* name, struct stat64* info, int flags) {
  return fstatat(dir, name, reinterpret_cast<struct stat*>(info), flags);
}

int stat(const char* name, struct stat* info) {
  return fstatat(AT_FDCWD, name, info, 0);
}

int stat64(const char* name, struct stat64* info) {
  return stat(name, reinterpret_cast<struct stat*>(info));
}

int lstat(const char* name, struct stat* info) {
  return fstatat(AT_FDCWD, name, info, AT_SYMLINK_NOFOLLOW);
}

int lstat64(const char* name, struct stat64* info) {
  return lstat(name, reinterpret_cast<struct stat*>(info));
}

int fstat(int fd, struct stat* info) {
  return ByDescriptorCall<int>("fstat", "fstat64", fd, info);
}

int fstat64(int fd, struct stat64* info) {
  return fstat(fd, reinterpret_cast<struct stat*>(info));
}

int statx(int dir, const char* name, int flags, unsigned mask,
          struct statx* info) {
  At at("statx", *name ? -1 : dir, ByName("statx", dir, name).path);
  if (!at.Before()) return at.NothingDone() ? 0 : -1;
  return at.After(Next<int (*)(int, const char*, int, unsigned, struct statx*)>(
      "statx")(dir, name, flags, mask, info));
}

int linkat(int fromDir, const char* from, int toDir, const char* to,
           int flags) {
  const bool fromDescriptor = flags & AT_EMPTY_PATH;
  const char* call = Wanted("linkfd") ? "linkfd" : "link";
  const ByName source(call, fromDir, from), destination(call, toDir, to);
  const int fd = fromDescriptor ? fromDir : -1;
  At any("link", fd, source.path, destination.path);
  At byDescriptor(fromDescriptor ? "linkfd" : "", fd, source.path,
                  destination.path);
  if (!any.Before() || !byDescriptor.Before()) return -1;
  return byDescriptor.After(
      any.After(Next<int (*)(int, const char*, int, const char*, int)>(
          "linkat")(fromDir, from, toDir, to, flags)));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to,
              unsigned flags) {
  At at("rename", -1, ByName("rename", fromDir, from).path,
        ByName("rename", toDir, to).path);
  if (!at.Before()) return -1;
  return at.After(Next<int (*)(int, const char*, int, const char*, unsigned)>(
      "renameat2")(fromDir, from, toDir, to, flags));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  At at("rename", -1, ByName("rename", fromDir, from).path,
        ByName("rename", toDir, to).path);
  if (!at.Before()) return -1;
  return at.After(Next<int (*)(int, const char*, int, const char*)>("renameat")(
      fromDir, from, toDir, to));
}

int unlinkat(int dir, const char* name, int flags) {
  At at("unlink", -1, ByName("unlink", dir, name).path);
  if (!at.Before()) return -1;
  return at.After(
      Next<int (*)(int, const char*, int)>("unlinkat")(dir, name, flags));
}

ssize_t write(int fd, const void* data, size_t size) {
  At at("write", fd, ByDescriptor("write", fd).path);
  if (!at.Before()) return at.NothingDone() ? 0 : -1;
  return at.After(
      Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size));
}

// A close that fails closes the file all the same.
int close(int fd) {
  At at("close", fd, ByDescriptor("close", fd).path);
  const bool made = at.Before();
  const int error = errno;
  const int result = at.After(Next<int (*)(int)>("close")(fd));
  if (made) return result;
  errno = error;
  return -1;
}

int ftruncate(int fd, off_t size) {
  return ByDescriptorCall<int>("truncate", "ftruncate64", fd, size);
}

int ftruncate64(int fd, off_t size) __attribute__((alias("ftruncate")));

int fchown(int fd, uid_t owner, gid_t group) {
  return ByDescriptorCall<int>("chown", "fchown", fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  return ByDescriptorCall<int>("chmod", "fchmod", fd, mode);
}

int futimens(int fd, const struct timespec times[2]) {
  return ByDescriptorCall<int>("utimens", "futimens", fd, times);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  return ByDescriptorCall<ssize_t>("listxattr", "flistxattr", fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ByDescriptorCall<ssize_t>("getxattr", "fgetxattr", fd, name, value,
                                   size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size,
              int flags) {
  return ByDescriptorCall<int>("setxattr", "fsetxattr", fd, name, value, size,
                               flags);
}

int fremovexattr(int fd, const char* name) {
  return ByDescriptorCall<int>("removexattr", "fremovexattr", fd, name);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return ByDescriptorCall<int>(FcntlCall(command), "fcntl64", fd, command,
                               argument);
}

int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

int flock(int fd, int operation) {
  return ByDescriptorCall<int>("flock", "flock", fd, operation);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  return ByDescriptorCall<int>(IoctlCall(request), "ioctl", fd, request,
                               argument);
}

// A look at where an open file is, through its link in /proc, is a call on
// that file.
ssize_t readlink(const char* path, char* text, size_t size) {
  int fd = -1;
  char file[PATH_MAX] = "";
  const bool ofDescriptor =
      std::sscanf(path, "/proc/self/fd/%d", &fd) == 1 && fd >= 0;
  if (ofDescriptor && Wanted("locate")) {
    PathOfDescriptor(fd, file);
  } else if (!ofDescriptor && Wanted("readlink")) {
    PathOf(AT_FDCWD, path, file);
  }
  At at(ofDescriptor ? "locate" : "readlink", ofDescriptor ? fd : -1, file);
  if (!at.Before()) return -1;
  return at.After(Next<ssize_t (*)(const char*, char*, size_t)>("readlink")(
      path, text, size));
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  At at("random", -1, "-");
  if (!at.Before()) return -1;
  return at.After(Next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(
      buffer, size, flags));
}

}  // extern "C"
