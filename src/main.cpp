// wordgen: replaces input.txt in the current directory with a fresh word
// list.  Prints nothing and exits 0 on success; on failure prints one line,
// "wordgen: input.txt: <reason>", and exits 1.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "WordGenerator.h"
#ifndef _WIN32
#include "Process.h"
#endif

namespace {

// Reports the failure `error`, in the words ReplacementFile gives its
// reason; returns the exit status.
int Report(int error) {
  std::fprintf(stderr, "wordgen: %s: %s\n", WordGenerator::kFileName,
               ReplacementFile::Reason(error));
  return 1;
}

// The runtime ends the program here with no exception at hand where memory
// is too short even for the exception that would report a failure, the one
// way this program can end so; any other end is the runtime's own.
[[noreturn]] void OnTerminate() {
  if (std::current_exception()) std::abort();
  Report(ENOMEM);
  std::_Exit(1);
}

}  // namespace

int main() {
#ifndef _WIN32
  process::OpenClosedStandardStreams();
  // A file-size limit then fails the write with EFBIG, which is reported,
  // instead of killing the program half-way.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  std::set_terminate(OnTerminate);
  try {
    WordGenerator generator;
    generator.Generate();
    if (const int error = generator.Commit()) return Report(error);
  } catch (const std::bad_alloc&) {
    return Report(ENOMEM);
  }
  return 0;
}
