// A library that the end-to-end tests preload into a run of wordgen to
// leave it no memory from the heap: every allocation fails from the start,
// even that of an exception, so that only the runtime's last resort, the
// terminate handler, can report it.  With WORDGEN_OOM_FROM=N, only an
// allocation of N bytes or more fails, so that an exception can still be
// had.  The first refusal in a process whose program is named "wordgen" is
// reported in the file WORDGEN_OOM_REPORT, so that a test can show that
// its allocations were refused.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The library's own calls go to the kernel directly.
bool InWordgen() {
  char exe[256];
  const long size =
      syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
  if (size <= 0) return false;
  exe[size] = '\0';
  const char* slash = strrchr(exe, '/');
  return strcmp(slash ? slash + 1 : exe, "wordgen") == 0;
}

// The C library's own allocator, for what is not refused.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

// Whether an allocation of `size` bytes is refused.
bool Refused(size_t size) {
  static const long from = [] {
    const char* text = getenv("WORDGEN_OOM_FROM");
    return text ? strtol(text, nullptr, 10) : 0L;
  }();
  return size >= static_cast<size_t>(from);
}

void* Refuse() {
  static bool reported = false;
  const char* report = getenv("WORDGEN_OOM_REPORT");
  if (!reported && report && InWordgen()) {
    reported = true;
    const long fd = syscall(SYS_openat, AT_FDCWD, report,
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      syscall(SYS_write, fd, "refused\n", 8);
      syscall(SYS_close, fd);
    }
  }
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  return Refused(size) ? Refuse() : __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  return Refused(count * size) ? Refuse() : __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
  return Refused(size) ? Refuse() : __libc_realloc(old, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  return Refused(size) ? Refuse() : __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  return Refused(size) ? Refuse() : __libc_memalign(alignment, size);
}
int posix_memalign(void** to, size_t alignment, size_t size) {
  if (Refused(size)) return Refuse(), ENOMEM;
  *to = __libc_memalign(alignment, size);
  return *to ? 0 : ENOMEM;
}
void free(void* memory) { __libc_free(memory); }

}  // extern "C"
