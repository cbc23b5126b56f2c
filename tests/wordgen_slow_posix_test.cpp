// Tests that take ten seconds or more, built into a test program of their
// own, which carries the label "slow" whatever its tests are named, so
// that a quick run may leave them out: ctest -LE slow.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "FileChecks.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"

namespace {

// Makes `name` in `dir` a file with two links, locked for good by an open
// file description lock of the test's own; returns its descriptor.
int LockedFile(const fs::path& dir, const std::string& name) {
  WriteFile(dir / name, "theirs\n");
  fs::create_hard_link(dir / name, dir / (name + ".other"));
  const int fd = open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0) << name;
  return fd;
}

// A run waits for the lock of a file it writes in place ten seconds at
// most, in all its attempts together, by the clock: whatever its timer
// slack (here 50 ms, inherited, as a service manager may set it) makes each
// pause last.  "input.txt" is a file with two links that the test holds
// locked for good; once the run has first tried its lock, the test renames
// another such file over it.  The first attempt waits its ten seconds and
// starts over, since its file lost the name; the second finds the wait used
// up and writes as the plain write would.  Where every run is the plain
// write, it has one attempt, and writes the file it opened.  Ten seconds
// and a margin for the run's own work, which a busy machine may slow.
TEST(WordgenSlowTest, ARunWaitsForLocksTenSecondsInAll) {
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  const int first = LockedFile(dir.path(), "first");
  fs::rename(dir.path() / "first", input);
  const PlacedMoments placed({HoldAfter("lock", "input.txt")});
  const auto start = std::chrono::steady_clock::now();
  BackgroundRun background(
      dir.path(), "",
      placed.Wrapper() + " " WORDGEN_WITH_TIMER_SLACK " 50000000");
  int second = -1;
  if (placed.WaitUntilHeld(background, 0)) {
    second = LockedFile(dir.path(), "second");
    fs::rename(dir.path() / "second", input);
  }
  placed.Release(background, 0);
  const Result run = background.Finish();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  close(first);
  close(second);
  placed.ExpectEachCame();
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectList(dir.path() /
             (kEveryRunIsThePlainWrite ? "first.other" : "second.other"));
  EXPECT_GE(took.count(), 9.9) << "the run did not wait";
  EXPECT_LE(took.count(), 12.0) << "the run waited more than ten seconds";
}

}  // namespace
