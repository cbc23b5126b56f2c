#ifndef WORDGEN_WORD_GENERATOR_H_
#define WORDGEN_WORD_GENERATOR_H_

#include <cstdint>
#include <ostream>

#include "ReplacementFile.h"

// Writes the word list to "input.txt" in the current directory: 1,500
// distinct pseudo-random numbers, one per line, about six in a hundred with
// a leading "x", the same list for the same clock second.  Use it as
// construct, Generate, Commit; until Commit succeeds the old "input.txt"
// stays as it was.  Failures are thrown as std::system_error.
class WordGenerator {
 public:
  static constexpr const char* kFileName = "input.txt";

  // Throws if the new file cannot be created.
  WordGenerator();

  // Writes the list for the current second of the clock.
  void Generate();

  // Puts the list in place of "input.txt".  Throws if it could not be
  // written whole or could not replace the old file.
  void Commit();

  // Writes the list for `seed` to `out`.
  static void WriteWords(std::ostream& out, std::uint32_t seed);

 private:
  ReplacementFile file_;
};

#endif  // WORDGEN_WORD_GENERATOR_H_
