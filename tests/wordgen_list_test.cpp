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

// Runs start at the turn of a second and are retried when they straddle
// one, so the test holds on a slow machine too.
TEST(WordgenListTest, TwoRunsInOneSecondWriteTheSameList) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    TempDir first, second;
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(RunWordgen(first.path()).status, 0);
    ASSERT_EQ(RunWordgen(second.path()).status, 0);
    if (std::time(nullptr) != before) continue;
    const std::string list = ReadFile(first.path() / "input.txt");
    EXPECT_TRUE(IsWholeList(list, kLineEnd));
    EXPECT_EQ(ReadFile(second.path() / "input.txt"), list);
    return;
  }
  GTEST_SKIP() << "no two runs fitted in one second";
}

// The list is the one of the clock second it was written in: where the
// second is the same before and after a run, the file is exactly the
// generator's list for that second, with this system's line ends.
TEST(WordgenListTest, TheListIsTheOneOfItsSecond) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    TempDir dir;
    const std::uint32_t before = WordGenerator::ClockSecond();
    ASSERT_EQ(RunWordgen(dir.path()).status, 0);
    if (WordGenerator::ClockSecond() != before) continue;
    const std::string list = WordGenerator::Words(before);
    std::string expected;
    for (char c : list) expected += c == '\n' ? kLineEnd : std::string(1, c);
    EXPECT_EQ(ReadFile(dir.path() / "input.txt"), expected);
    return;
  }
  GTEST_SKIP() << "the second turned during each of 10 runs";
}

}  // namespace
