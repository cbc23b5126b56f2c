// wordgen: replaces input.txt in the current directory with a fresh word
// list.  Prints nothing and exits 0 on success; on failure prints one line,
// "wordgen: input.txt: <reason>", and exits 1.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "WordGenerator.h"
#ifndef _WIN32
#include "Process.h"
#endif

namespace {

int Fail(const char* reason) {
  std::fprintf(stderr, "wordgen: %s: %s\n", WordGenerator::kFileName, reason);
  return 1;
}

// Where memory is too short even for the exception that reports a failure,
// the runtime ends the program here.
[[noreturn]] void OutOfMemory() {
  Fail(std::strerror(ENOMEM));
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
  std::set_terminate(OutOfMemory);
  try {
    WordGenerator generator;
    generator.Generate();
    if (const int error = generator.Commit()) return Fail(std::strerror(error));
  } catch (const std::bad_alloc&) {
    return Fail(std::strerror(ENOMEM));
  }
  return 0;
}
