#include "WordGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CrtRand.h"
#include "TestSupport.h"

namespace {

std::string WordsFor(std::uint32_t seed) { return WordGenerator::Words(seed); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WordGeneratorTest, EveryListHasTheRightShape) {
  for (std::uint32_t seed : {1u, 38u, 111u, 0xFFFFFFFFu, 1767225600u}) {
    SCOPED_TRACE(seed);
    const std::string text = WordsFor(seed);
    ASSERT_TRUE(IsWholeList(text));
    std::set<unsigned long> numbers;
    int marked = 0;
    for (const std::string& line : Lines(text)) {
      unsigned long number = std::stoul(line.substr(line[0] == 'x'));
      EXPECT_LE(number, static_cast<unsigned long>(CrtRand::kMax));
      EXPECT_TRUE(numbers.insert(number).second) << "repeated: " << line;
      marked += line[0] == 'x';
    }
    // About six in a hundred: 90 expected, far outside this only by a fault.
    EXPECT_GT(marked, 45);
    EXPECT_LT(marked, 150);
  }
}

// The whole list for seed 1, worked out independently of this program.
TEST(WordGeneratorTest, SeedOneGivesTheKnownList) {
  std::ifstream golden(WORDGEN_TEST_DATA "/seed-1.txt", std::ios::binary);
  ASSERT_TRUE(golden);
  std::ostringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(WordsFor(1), expected.str());
}

TEST(WordGeneratorTest, ZeroIsWrittenAsOneDigit) {
  struct {
    std::uint32_t seed;
    std::size_t line;
    const char* text;
  } const zeros[] = {{38, 982, "x0"}, {111, 1198, "0"}};
  for (const auto& zero : zeros) {
    const std::vector<std::string> lines = Lines(WordsFor(zero.seed));
    ASSERT_EQ(lines.size(), 1500u);
    EXPECT_EQ(lines[zero.line], zero.text) << zero.seed;
  }
}

}  // namespace
