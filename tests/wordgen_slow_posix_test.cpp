// Tests that take ten seconds or more, built into a test program of their
// own, which carries the label "slow" whatever its tests are named, so
// that a quick run may leave them out: ctest -LE slow.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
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

// The seconds that the trace `trace` shows the run asked to sleep, in all.
double SecondsSlept(const std::string& trace) {
  std::istringstream lines(trace);
  double slept = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t sec = line.find("tv_sec="), nsec = line.find("tv_nsec=");
    if (line.find("nanosleep(") == std::string::npos || sec == line.npos ||
        nsec == line.npos)
      continue;
    slept += std::stod(line.substr(sec + 7)) +
             std::stod(line.substr(nsec + 8)) / 1e9;
  }
  return slept;
}

// A run waits for the lock of a file it writes in place ten seconds at
// most, in all its attempts together.  "input.txt" is a file with two
// links that the test holds locked for good; once the run has first tried
// its lock, the test renames another such file over it.  The first attempt
// waits its ten seconds and starts over, since its file lost the name;
// the second finds the wait used up and writes as the plain write would.
// The run's trace shows that it asked to sleep ten seconds in all, not
// ten an attempt.
TEST(WordgenSlowTest, ARunWaitsForLocksTenSecondsInAll) {
  SKIP_UNLESS_THE_LINUX_WRITER("starts over where the file lost its name");
  TempDir dir, log;
  const fs::path input = dir.path() / "input.txt", trace = log.path() / "trace";
  const std::string strace =
      Strace("-e trace=nanosleep,clock_nanosleep", trace);
  SKIP_IF_UNTRACED(strace);
  const int first = LockedFile(dir.path(), "first");
  fs::rename(dir.path() / "first", input);
  const PlacedMoments placed({HoldAfter("lock", "input.txt")});
  BackgroundRun background(dir.path(), "", strace + " " + placed.Wrapper());
  int second = -1;
  if (placed.WaitUntilHeld(background, 0)) {
    second = LockedFile(dir.path(), "second");
    fs::rename(dir.path() / "second", input);
  }
  placed.Release(background, 0);
  const Result run = background.Finish();
  close(first);
  close(second);
  placed.ExpectEachCame();
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectList(dir.path() / "second.other");
  const double slept = SecondsSlept(ReadFile(trace));
  EXPECT_GE(slept, 9.9) << "the run did not wait";
  EXPECT_LE(slept, 10.0) << "the run waited more than ten seconds in all";
}

}  // namespace
