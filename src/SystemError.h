#ifndef WORDGEN_SYSTEM_ERROR_H_
#define WORDGEN_SYSTEM_ERROR_H_

#include <system_error>

// Throws the errno value `error` as the one exception type that carries a
// failure out of the program's calls.
[[noreturn]] inline void ThrowSystemError(int error) {
  throw std::system_error(error, std::generic_category());
}

#endif  // WORDGEN_SYSTEM_ERROR_H_
