// The list a run writes on POSIX, with the clock stopped as the README says.

#include <gtest/gtest.h>

#include <string>

#include "EndToEndSupport.h"
#include "TestSupport.h"
#include "WordGenerator.h"

namespace {

// The list depends on the clock second alone: not on the arguments, and the
// same as the generator writes for that second as a seed.
TEST(WordgenListTest, TheClockSecondAloneChoosesTheList) {
  const std::string at = FrozenClock("2026-01-01 00:00:00");
  const std::string later = FrozenClock("2026-01-01 00:00:01");
  SKIP_IF_NO_FROZEN_CLOCK(at);
  TempDir first, again, withArgs, next;
  ASSERT_EQ(RunInShell(first.path(), "", at).status, 0);
  ASSERT_EQ(RunInShell(again.path(), "", at).status, 0);
  const Result argued = RunInShell(withArgs.path(), "", at, "-h --help x 42");
  ASSERT_EQ(RunInShell(next.path(), "", later).status, 0);

  const std::string list = ReadFile(first.path() / "input.txt");
  EXPECT_EQ(list, WordGenerator::Words(1767225600));  // 2026-01-01 00:00:00Z
  EXPECT_EQ(ReadFile(again.path() / "input.txt"), list);
  EXPECT_EQ(argued.status, 0);
  EXPECT_EQ(argued.out + argued.err, "");
  EXPECT_EQ(ReadFile(withArgs.path() / "input.txt"), list);
  const std::string nextList = ReadFile(next.path() / "input.txt");
  EXPECT_TRUE(IsWholeList(nextList));
  EXPECT_NE(nextList, list);
}

}  // namespace
