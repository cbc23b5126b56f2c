#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#if WORDGEN_HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <cstring>

#include "FileSystem.h"

namespace process {

// As coreutils does; one poll tells which are closed.  Where /dev/null
// cannot be opened, the descriptor stays closed: the run goes on as the
// plain write would.
void OpenClosedStandardStreams() {
  struct pollfd streams[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(streams, 3, 0) < 0) return;
  for (const struct pollfd& stream : streams) {
    if (!(stream.revents & POLLNVAL)) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != stream.fd) close(opened);
  }
}

bool IsStandardStream(const struct stat& info) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && file_system::SameFile(stream, info))
      return true;
  }
  return false;
}

namespace {

// Held while one of these signals is raised by a fault, the kernel would
// end the program all the same, or POSIX leaves it undefined.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,
                                 SIGILL,  SIGTRAP, SIGSYS};

}  // namespace

#ifdef __linux__
// glibc's sigprocmask silently leaves out the two signals it keeps for its
// threads (32 and 33), which end a program all the same: the system call
// itself holds them too.
SignalsDeferred::SignalsDeferred() {
  unsigned long deferred[sizeof saved_ / sizeof *saved_];
  std::memset(deferred, 0xff, sizeof deferred);
  const std::size_t bits = 8 * sizeof *deferred;
  for (int signal : kFaultSignals)
    deferred[(signal - 1) / bits] &= ~(1ul << ((signal - 1) % bits));
  // Where the kernel refuses (a sandbox's filter), signals go on as they
  // were, as with the plain write.
  held_ = syscall(SYS_rt_sigprocmask, SIG_BLOCK, deferred, saved_,
                  sizeof saved_) == 0;
}

// Restoring the mask it saved cannot fail where saving it did not.
SignalsDeferred::~SignalsDeferred() {
  if (held_)
    static_cast<void>(syscall(SYS_rt_sigprocmask, SIG_SETMASK, saved_, nullptr,
                              sizeof saved_));
}
#else
SignalsDeferred::SignalsDeferred() {
  sigset_t deferred;
  sigfillset(&deferred);
  for (int signal : kFaultSignals) sigdelset(&deferred, signal);
  held_ = sigprocmask(SIG_BLOCK, &deferred, &saved_) == 0;
}

SignalsDeferred::~SignalsDeferred() {
  if (held_) static_cast<void>(sigprocmask(SIG_SETMASK, &saved_, nullptr));
}
#endif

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

}  // namespace process
