#include "WordGenerator.h"

#include <array>
#include <bitset>
#include <charconv>
#include <ctime>

#include "CrtRand.h"

namespace {

// The calendar time in whole seconds, cut to 32 bits.  The 32-bit Windows
// runtime's time() is 32-bit too and fails after 2038, so ask for 64 bits.
std::uint32_t ClockSecond() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(_time64(nullptr));
#else
  return static_cast<std::uint32_t>(std::time(nullptr));
#endif
}

// The number of decimal digits of `number`.
constexpr std::size_t DigitsOf(std::uint32_t number) {
  return number < 10 ? 1 : 1 + DigitsOf(number / 10);
}

}  // namespace

WordGenerator::WordGenerator() : file_(kFileName) {}

void WordGenerator::Generate() { words_ = Words(ClockSecond()); }

void WordGenerator::Commit() { file_.Commit(words_); }

std::string WordGenerator::Words(std::uint32_t seed) {
  constexpr std::int32_t count = 1500;
  constexpr std::int32_t markerThreshold = 5;
  constexpr std::uint32_t modulus = 0xFFFFF;
  CrtRand rand(seed);

  // The selection makes all its draws before the first marker draw, so the
  // k-th marker draw decides line k whatever number the line carries.
  // Every draw lies below the modulus, so a set of kMax + 1 bits tells a
  // repeated candidate exactly as a scan of the numbers accepted so far.
  static_assert(CrtRand::kMax < modulus);
  std::array<std::uint32_t, count> chosen;
  std::bitset<CrtRand::kMax + 1> accepted;
  for (std::uint32_t& slot : chosen) {
    std::uint32_t candidate;
    do {
      candidate = static_cast<std::uint32_t>(rand.Next()) % modulus;
    } while (accepted[candidate]);
    accepted[candidate] = true;
    slot = candidate;
  }

  // std::to_chars writes what formatted insertion in the classic locale
  // writes: decimal digits, no sign, no leading zeros, no grouping.  A
  // line is at most the "x", the digits of kMax and "\n".
  constexpr std::size_t kLongestLine = 1 + DigitsOf(CrtRand::kMax) + 1;
  std::string words(count * kLongestLine, '\0');
  char* end = words.data();
  char* const last = words.data() + words.size();
  for (std::uint32_t number : chosen) {
    if (rand.Next() % 100 <= markerThreshold) *end++ = 'x';
    end = std::to_chars(end, last, number).ptr;
    *end++ = '\n';
  }
  words.resize(static_cast<std::size_t>(end - words.data()));
  return words;
}
