#ifndef WORDGEN_WORD_GENERATOR_H_
#define WORDGEN_WORD_GENERATOR_H_

#include <cstdint>
#include <ostream>

#include "ReplacementFile.h"

// Writes the word list to "input.txt" in the current directory: 1,500
// distinct pseudo-random numbers, one per line, about six in a hundred with
// a leading "x", the same list for the same clock second.  Use it as
// construct, Generate, Commit; nothing on disk changes before Commit.
class WordGenerator {
 public:
  static constexpr const char* kFileName = "input.txt";

  WordGenerator();

  // Writes the list for the current second of the clock.
  void Generate();

  // Puts the list in place of "input.txt", as ReplacementFile::Commit does.
  // Throws std::system_error with the system's reason if it cannot.
  void Commit();

  // Writes the list for `seed` to `out`.
  static void WriteWords(std::ostream& out, std::uint32_t seed);

 private:
  ReplacementFile file_;
};

#endif  // WORDGEN_WORD_GENERATOR_H_
