// The list a run writes, and its clock second, on every platform.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "EndToEndSupport.h"
#include "TestSupport.h"
#include "WordGenerator.h"

namespace {

TEST(WordgenListTest, ReplacesALongerFileQuietly) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", std::string(100000, '9') + "\n");

  const Result run = RunWordgen(dir.path());

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt"), kLineEnd));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// Two runs in one second write the same list.  The runs start at the turn
// of a second, and are tried again where they straddle one: a few times,
// then the test fails, since runs that slow are a fault of their own.
TEST(WordgenListTest, TwoRunsInOneSecondWriteTheSameList) {
  EXPECT_TRUE(WithinOneSecond([] {
    TempDir first, second;
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(RunWordgen(first.path()).status, 0);
    EXPECT_EQ(RunWordgen(second.path()).status, 0);
    if (std::time(nullptr) != before) return false;
    const std::string list = ReadFile(first.path() / "input.txt");
    EXPECT_TRUE(IsWholeList(list, kLineEnd));
    EXPECT_EQ(ReadFile(second.path() / "input.txt"), list);
    return true;
  })) << "no two runs fitted in one second";
}

// The list is the one of the clock second it was written in: where the
// second is the same before and after a run, the file is exactly the
// generator's list for that second, with this system's line ends.
TEST(WordgenListTest, TheListIsTheOneOfItsSecond) {
  EXPECT_TRUE(WithinOneSecond([] {
    TempDir dir;
    const std::uint32_t before = WordGenerator::ClockSecond();
    EXPECT_EQ(RunWordgen(dir.path()).status, 0);
    if (WordGenerator::ClockSecond() != before) return false;
    std::string expected;
    for (char c : WordGenerator::Words(before))
      expected += c == '\n' ? kLineEnd : std::string(1, c);
    EXPECT_EQ(ReadFile(dir.path() / "input.txt"), expected);
    return true;
  })) << "the second turned during each run";
}

}  // namespace
