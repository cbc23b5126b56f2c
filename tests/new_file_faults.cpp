// A library that the end-to-end tests preload into a run of wordgen to make
// a call on its new file fail, where strace cannot name that file: it has
// no name, or a random one.  WORDGEN_FAULT says which calls and how, as
// "CALL:ERRNO" (every such call fails) or "CALL:ERRNO:once" (the first),
// several separated by commas:
//   unnamed   the open of an unnamed file (O_TMPFILE)
//   write     a write to the new file; ERRNO 0 makes it write nothing
//   close     a close of the new file, which closes it all the same
//   setflags  an FS_IOC_SETFLAGS ioctl on the new file
//   linkfd    a link made from a descriptor (AT_EMPTY_PATH)
// The new file is one with no name yet, or named ".wordgen-" and more.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
  char call[16] = "";
  int error = 0;
  bool once = false;
  bool done = false;
};

struct Faults {
  Fault list[4];
  int count = 0;
};

Faults& TheFaults() {
  static Faults faults = [] {
    static const struct {
      const char* name;
      int value;
    } kErrors[] = {{"0", 0},           {"EOPNOTSUPP", EOPNOTSUPP},
                   {"EISDIR", EISDIR}, {"EINVAL", EINVAL},
                   {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                   {"EROFS", EROFS},   {"EIO", EIO},
                   {"EINTR", EINTR},   {"EPERM", EPERM},
                   {"ENOENT", ENOENT}};
    Faults parsed;
    const char* text = std::getenv("WORDGEN_FAULT");
    for (int consumed = 0; text && *text && parsed.count < 4;
         text += consumed + (text[consumed] == ',')) {
      Fault& fault = parsed.list[parsed.count++];
      char name[32] = "", once[8] = "";
      consumed = 0;
      std::sscanf(text, "%15[^:,]:%31[^:,]%n:%7[^,]%n", fault.call, name,
                  &consumed, once, &consumed);
      if (consumed == 0) break;
      fault.once = std::strcmp(once, "once") == 0;
      for (const auto& error : kErrors) {
        if (std::strcmp(error.name, name) == 0) fault.error = error.value;
      }
    }
    return parsed;
  }();
  return faults;
}

// Whether the call `call` is to fail now; then errno is set.
bool Fails(const char* call) {
  Faults& faults = TheFaults();
  for (int i = 0; i < faults.count; ++i) {
    Fault& fault = faults.list[i];
    if (std::strcmp(fault.call, call) != 0 || fault.done) continue;
    fault.done = fault.once;
    errno = fault.error;
    return true;
  }
  return false;
}

bool IsNewFile(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, path, sizeof path - 1);
  if (size <= 0) return false;
  path[size] = '\0';
  const char* slash = std::strrchr(path, '/');
  return (slash && std::strncmp(slash, "/.wordgen-", 10) == 0) ||
         (slash && slash[1] == '#' &&
          std::strstr(slash, " (deleted)") != nullptr);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE && Fails("unnamed")) return -1;
  return Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags,
                                                             mode);
}

// The same call, under the name that a build with a 64-bit off_t uses.
int openat64(int dir, const char* path, int flags, ...)
    __attribute__((alias("openat")));

ssize_t write(int fd, const void* data, size_t size) {
  if (IsNewFile(fd) && Fails("write")) return errno == 0 ? 0 : -1;
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

int close(int fd) {
  const bool fails = IsNewFile(fd) && Fails("close");
  const int error = errno;
  const int result = Next<int (*)(int)>("close")(fd);
  if (!fails) return result;
  errno = error;
  return -1;
}

int linkat(int from, const char* path, int to, const char* name, int flags) {
  if ((flags & AT_EMPTY_PATH) && Fails("linkfd")) return -1;
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      from, path, to, name, flags);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_SETFLAGS && IsNewFile(fd) && Fails("setflags"))
    return -1;
  return Next<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, argument);
}

}  // extern "C"
