// A library that the end-to-end tests preload into a run of wordgen to
// leave it no memory from the heap: every allocation fails from the start,
// even that of an exception, so that only the runtime's last resort, the
// terminate handler, can report it.  The first refusal in a process whose
// program is named "wordgen" is reported in the file WORDGEN_OOM_REPORT,
// so that a test can show that its allocations were refused.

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

void* malloc(size_t) { return Refuse(); }
void* calloc(size_t, size_t) { return Refuse(); }
void* realloc(void*, size_t) { return Refuse(); }
void* aligned_alloc(size_t, size_t) { return Refuse(); }
void* memalign(size_t, size_t) { return Refuse(); }
int posix_memalign(void**, size_t, size_t) { return Refuse(), ENOMEM; }
void free(void*) {}

}  // extern "C"
