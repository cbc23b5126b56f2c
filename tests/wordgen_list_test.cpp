// The list a run writes, and its clock second, on every platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "ListModel.h"
#include "ProgramRun.h"
#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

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

// The calendar time in whole seconds, as the system tells the test.  On
// POSIX the run's time() reads the kernel's coarse clock, which may lag
// the precise one by a tick just after a second begins: before a run the
// test reads that coarse clock too, so that a run never reads a second
// before it; after the run, the precise one, which is never behind it.
enum class Look { kBefore, kAfter };

std::uint32_t SystemSecond(Look look) {
#ifdef _WIN32
  static_cast<void>(look);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime;
  return static_cast<std::uint32_t>((ticks - 116444736000000000u) / 10000000u);
#else
  if (look == Look::kBefore)
    return static_cast<std::uint32_t>(std::time(nullptr));
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint32_t>(now.tv_sec);
#endif
}

// Each run writes the list of a second it could have read: one from the
// test's look at the clock just before the run to its look just after.
// Each second has one list, so two runs in one second write the same one;
// no two runs need to fit in one second for that to show.  The stopped
// clock of the tests on POSIX and under wine pins the second exactly.
TEST(WordgenListTest, EachListIsTheOneOfASecondItsRunCouldHaveRead) {
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    const std::uint32_t before = SystemSecond(Look::kBefore);
    ASSERT_EQ(RunWordgen(dir.path()).status, 0);
    const std::uint32_t after = SystemSecond(Look::kAfter);
    const std::string list = ReadFile(dir.path() / "input.txt");
    bool found = false;
    for (std::uint32_t second = before; second <= after && !found; ++second)
      found = list == ModelList(second, kLineEnd);
    EXPECT_TRUE(found) << "not the list of any second from " << before << " to "
                       << after;
  }
}

}  // namespace
