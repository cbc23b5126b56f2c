#ifndef WORDGEN_WORD_GENERATOR_H_
#define WORDGEN_WORD_GENERATOR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ReplacementFile.h"

// Writes the word list to "input.txt" in the current directory: 1,500
// distinct pseudo-random numbers, one per line, about six in a hundred with
// a leading "x", the same list for the same clock second.  Use it as
// construct, Generate, Commit; nothing on disk changes before Commit.
class WordGenerator {
 public:
  static constexpr const char* kFileName = "input.txt";

  WordGenerator();

  // The longest list: 1,500 lines of an "x", five digits and "\n".
  static constexpr std::size_t kLongestList = 1500 * 7;

  // Makes the list for the current second of the clock, in memory.
  void Generate();

  // Replaces "input.txt" with the list, as ReplacementFile::Commit does:
  // returns 0, or the reason it could not, as ReplacementFile tells it.
  [[nodiscard]] int Commit();

  // The list for `seed`, each line ending with "\n".
  static std::string Words(std::uint32_t seed);

  // The calendar time in whole seconds, cut to 32 bits: the seed.
  static std::uint32_t ClockSecond();

 private:
  // Makes the list for `seed` in `list` and returns its length.  It needs
  // no memory from the heap, so that a run that could start can make its
  // list however little memory is left.
  static std::size_t MakeList(std::uint32_t seed,
                              std::array<char, kLongestList>* list);

  ReplacementFile file_;
  std::array<char, kLongestList> words_;
  std::size_t size_ = 0;
};

#endif  // WORDGEN_WORD_GENERATOR_H_
