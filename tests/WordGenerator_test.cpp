#include "WordGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ListModel.h"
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
      EXPECT_LE(number, 32767ul);  // the runtime's rand gives 15 bits
      EXPECT_TRUE(numbers.insert(number).second) << "repeated: " << line;
      marked += line[0] == 'x';
    }
    // About six in a hundred: 90 expected, far outside this only by a fault.
    EXPECT_GT(marked, 45);
    EXPECT_LT(marked, 150);
  }
}

// The whole lists of two seconds, worked out independently of this
// program: second 1, and the README's 2026-01-01 00:00:00 UTC.  The tests'
// own model of the list gives them too, so that the end-to-end tests may
// take it as their answer for any second.
TEST(WordGeneratorTest, SecondsGiveTheirKnownLists) {
  const struct {
    std::uint32_t second;
    const char* file;
  } known[] = {{1, WORDGEN_TEST_DATA "/seed-1.txt"},
               {1767225600, WORDGEN_TEST_DATA "/second-1767225600.txt"}};
  for (const auto& k : known) {
    const std::string expected = ReadFile(k.file);
    ASSERT_FALSE(expected.empty()) << k.file;
    EXPECT_EQ(WordsFor(k.second), expected) << k.second;
    EXPECT_EQ(ModelList(k.second), expected) << k.second;
  }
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
