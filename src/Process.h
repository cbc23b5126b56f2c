#ifndef WORDGEN_PROCESS_H_
#define WORDGEN_PROCESS_H_

#include <sys/stat.h>

#include <csignal>
#include <cstdint>

// What a run asks of its own process on POSIX: its standard streams, its
// signals and random bits.
namespace process {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes a standard stream's number, and no
// message goes into one.  Call it first.
void OpenClosedStandardStreams();

// Whether the file whose status is `info` is this process's standard
// input, output or error.
bool IsStandardStream(const struct stat& info);

// While one exists, every signal that can wait waits, and takes effect when
// it goes: all but those that a fault of the program itself raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), and SIGKILL and
// SIGSTOP, which no program can hold.  Where the kernel refuses to hold
// them, signals go on as they were.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
#ifdef __linux__
  // The kernel's set of signals, which glibc's sigset_t is larger than.
  unsigned long saved_[(NSIG - 1) / (8 * sizeof(unsigned long))];
#else
  sigset_t saved_;
#endif
  bool held_ = false;  // whether the kernel took the set
};

// 64 random bits from the system, or, where it has none to give, from the
// clock, the process id and a count of calls: never the same twice in one
// process.
std::uint64_t RandomBits();

}  // namespace process

#endif  // WORDGEN_PROCESS_H_
