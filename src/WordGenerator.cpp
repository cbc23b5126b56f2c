#include "WordGenerator.h"

#include <array>
#include <bitset>
#include <charconv>
#include <ctime>

#include "CrtRand.h"

namespace {

// The number of decimal digits of `number`.
constexpr std::size_t DigitsOf(std::uint32_t number) {
  return number < 10 ? 1 : 1 + DigitsOf(number / 10);
}

}  // namespace

WordGenerator::WordGenerator() : file_(kFileName) {}

void WordGenerator::Generate() { size_ = MakeList(ClockSecond(), &words_); }

int WordGenerator::Commit() { return file_.Commit({words_.data(), size_}); }

std::string WordGenerator::Words(std::uint32_t seed) {
  std::array<char, kLongestList> list;
  return std::string(list.data(), MakeList(seed, &list));
}

// The 32-bit Windows runtime's time() is 32-bit too and fails after 2038,
// so ask for 64 bits.
std::uint32_t WordGenerator::ClockSecond() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(_time64(nullptr));
#else
  return static_cast<std::uint32_t>(std::time(nullptr));
#endif
}

std::size_t WordGenerator::MakeList(std::uint32_t seed,
                                    std::array<char, kLongestList>* list) {
  constexpr std::int32_t count = 1500;
  constexpr std::int32_t markerThreshold = 5;
  CrtRand rand(seed);

  // The selection makes all its draws before the first marker draw, so the
  // k-th marker draw decides line k whatever number the line carries.  A
  // candidate is a draw taken modulo 0xFFFFF, which every draw lies below:
  // the draw itself.  So a set of kMax + 1 bits tells whether a candidate
  // was accepted before.
  static_assert(CrtRand::kMax < 0xFFFFF);
  std::array<std::uint32_t, count> chosen;
  std::bitset<CrtRand::kMax + 1> accepted;
  for (std::uint32_t& slot : chosen) {
    std::uint32_t candidate;
    do {
      candidate = static_cast<std::uint32_t>(rand.Next());
    } while (accepted[candidate]);
    accepted[candidate] = true;
    slot = candidate;
  }

  // std::to_chars writes decimal digits, no sign, no leading zeros, no
  // grouping.  A line is at most the "x", the digits of kMax and "\n".
  static_assert(count * (1 + DigitsOf(CrtRand::kMax) + 1) == kLongestList);
  char* end = list->data();
  char* const last = list->data() + list->size();
  for (std::uint32_t number : chosen) {
    if (rand.Next() % 100 <= markerThreshold) *end++ = 'x';
    end = std::to_chars(end, last, number).ptr;
    *end++ = '\n';
  }
  return static_cast<std::size_t>(end - list->data());
}
