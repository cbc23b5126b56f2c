#ifndef WORDGEN_WORD_GENERATOR_H_
#define WORDGEN_WORD_GENERATOR_H_

#include <cstdint>
#include <string>

#include "ReplacementFile.h"

// Writes the word list to "input.txt" in the current directory: 1,500
// distinct pseudo-random numbers, one per line, about six in a hundred with
// a leading "x", the same list for the same clock second.  Use it as
// construct, Generate, Commit; nothing on disk changes before Commit.
class WordGenerator {
 public:
  static constexpr const char* kFileName = "input.txt";

  WordGenerator();

  // Makes the list for the current second of the clock, in memory.
  void Generate();

  // Puts the list in place of "input.txt", as ReplacementFile::Commit does.
  // Throws std::system_error with the system's reason if it cannot.
  void Commit();

  // The list for `seed`, each line ending with "\n".
  static std::string Words(std::uint32_t seed);

 private:
  ReplacementFile file_;
  std::string words_;
};

#endif  // WORDGEN_WORD_GENERATOR_H_
