#include "WordGenerator.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "CrtRand.h"

WordGenerator::WordGenerator() : file_(kFileName) {}

void WordGenerator::Generate() {
  WriteWords(file_.stream(), static_cast<std::uint32_t>(std::time(nullptr)));
}

void WordGenerator::WriteWords(std::ostream& out, std::uint32_t seed) {
  constexpr std::int32_t count = 1500;
  constexpr std::int32_t markerThreshold = 5;
  constexpr std::uint32_t modulus = 0xFFFFF;
  CrtRand rand(seed);

  // Every draw of the selection comes before the first marker draw, so the
  // k-th marker draw decides line k whatever number the line carries.
  std::array<std::uint32_t, count> chosen;
  for (auto accepted = chosen.begin(); accepted != chosen.end(); ++accepted) {
    std::uint32_t candidate;
    do {
      candidate = static_cast<std::uint32_t>(rand.Next()) % modulus;
    } while (std::find(chosen.begin(), accepted, candidate) != accepted);
    *accepted = candidate;
  }

  for (std::uint32_t number : chosen) {
    if (rand.Next() % 100 <= markerThreshold) out << 'x';
    out << number << '\n';
  }
}

void WordGenerator::Commit() { file_.Commit(); }
