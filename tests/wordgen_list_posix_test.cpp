// The list a run writes on POSIX, with the clock stopped as the README says.

#include <gtest/gtest.h>

#include <string>

#include "ProgramRun.h"
#include "TestSupport.h"

namespace {

// The list depends on the clock second alone, not on the arguments: with
// the clock stopped at the README's second, 2026-01-01 00:00:00 UTC, a run
// writes the list worked out for it, with arguments too, and a run a second
// later another whole list.
TEST(WordgenListTest, TheClockSecondAloneChoosesTheList) {
  const std::string at = FrozenClock("2026-01-01 00:00:00");
  const std::string later = FrozenClock("2026-01-01 00:00:01");
  SKIP_IF_NO_FROZEN_CLOCK(at);
  TempDir first, withArgs, next;
  ASSERT_EQ(RunInShell(first.path(), "", at).status, 0);
  const Result argued = RunInShell(withArgs.path(), "", at, "-h --help x 42");
  ASSERT_EQ(RunInShell(next.path(), "", later).status, 0);

  const std::string list = ReadFile(first.path() / "input.txt");
  EXPECT_EQ(list, ReadFile(WORDGEN_TEST_DATA "/second-1767225600.txt"));
  EXPECT_EQ(argued.status, 0);
  EXPECT_EQ(argued.out + argued.err, "");
  EXPECT_EQ(ReadFile(withArgs.path() / "input.txt"), list);
  const std::string nextList = ReadFile(next.path() / "input.txt");
  EXPECT_TRUE(IsWholeList(nextList));
  EXPECT_NE(nextList, list);
}

}  // namespace
