// The fault library itself: a moment it does not know ends the run before
// the run does anything, naming it, so that no row passes with a moment
// that could never come; and a moment that must never come is reported
// where it does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"

namespace {

struct UnknownCase {
  std::string name;
  std::vector<Moment> moments;
  std::string named;  // what the library's message names
};

class WordgenFaultsTest : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(WordgenFaultsTest, AMomentItDoesNotKnowEndsTheRun) {
  const UnknownCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  const PlacedMoments placed(c.moments);
  const Result run = RunInShell(dir.path(), "", placed.Wrapper());
  EXPECT_EQ(run.status, 125) << run.err;
  EXPECT_NE(run.err.find("wordgen faults: " + c.named), std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "old\n");
  EXPECT_EQ(placed.Report(), "");
}

std::vector<Moment> NineMoments() {
  return std::vector<Moment>(9, MarkAt("write", "@new"));
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenFaultsTest,
    ::testing::Values(UnknownCase{"an errno misspelt",
                                  {FailAt("write", "@new", "ENOSPACE")},
                                  "an unknown errno value"},
                      UnknownCase{"an errno it has no name for",
                                  {FailAt("write", "@new", "ENAMETOOLONG")},
                                  "an unknown errno value"},
                      UnknownCase{"a signal it has no name for",
                                  {SignalAt("link", "@new", "SIGWINCH")},
                                  "an unknown signal"},
                      UnknownCase{"an action misspelt",
                                  {Moment{"link", "@new", "hold-befor"}},
                                  "an unknown action"},
                      UnknownCase{"a call it does not place",
                                  {MarkAt("fsync", "@new")},
                                  "an unknown call"},
                      UnknownCase{"success made up at an open",
                                  {FailAt("open", "input.txt", "0")},
                                  "error=0 at a call"},
                      UnknownCase{"a ninth moment", NineMoments(),
                                  "one moment too many"}),
    RowName());

// A moment that must never come is reported where it comes, so that the
// test that placed it fails; the run itself goes on.
TEST(WordgenFaultsTest, AMomentThatMustNeverComeIsReportedWhereItComes) {
  TempDir dir;
  const PlacedMoments placed(
      {MarkAt("stat", "input.txt"), NeverAt("write", "*")});
  const Result run = RunInShell(dir.path(), "", placed.Wrapper());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(placed.Came(0), 1);
  EXPECT_EQ(placed.Came(1), 1);
}

}  // namespace
