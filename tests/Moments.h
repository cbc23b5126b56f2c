#ifndef WORDGEN_TESTS_MOMENTS_H_
#define WORDGEN_TESTS_MOMENTS_H_

// Moments placed in a run, and its trace.  A moment is a named call on a
// named file, as tests/faults.cpp reads them ("link input.txt"), that
// fails, holds the run until the test lets it go, raises a signal, or is
// only marked.  A test that places moments shows that each came, and fails,
// naming it, where it did not.  strace only traces, but in the sweep of
// every call of a run, which checks in each trace that its injection came.
//
// With WORDGEN_INJECT_NOTHING set in the environment nothing is placed or
// injected, and each test that asked for it writes its name into the file
// that WORDGEN_INJECTING_TESTS names: tests/injection_off_test.sh runs the
// suite so, and checks that every one of those tests fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

// One moment, as tests/faults.cpp reads it.
struct Moment {
  std::string call, file, action;
  bool every = false;  // at every matching call, not only the first

  bool Never() const { return action == "never"; }

  std::string Text() const {
    return call + " " + file + " " + action + (every ? " every" : "");
  }
};

// The call `call` on `file` fails with the errno value named `error`.
inline Moment FailAt(std::string call, std::string file, std::string error) {
  return {std::move(call), std::move(file), "error=" + error};
}
// The run waits before the call until the test lets it go.
inline Moment HoldAt(std::string call, std::string file) {
  return {std::move(call), std::move(file), "hold"};
}
// The run waits after the call until the test lets it go.
inline Moment HoldAfter(std::string call, std::string file) {
  return {std::move(call), std::move(file), "hold-after"};
}
// The signal named `signal` ("SIGTERM") is raised once the call is made.
inline Moment SignalAt(std::string call, std::string file, std::string signal) {
  return {std::move(call), std::move(file), "signal=" + signal};
}
// Nothing changes; the call is only reported.
inline Moment MarkAt(std::string call, std::string file) {
  return {std::move(call), std::move(file), "mark"};
}
// The call must never come: the test fails where it does.
inline Moment NeverAt(std::string call, std::string file) {
  return {std::move(call), std::move(file), "never"};
}
// `moment`, held before its call, then failing with `error`.
inline Moment Failing(Moment moment, const std::string& error) {
  moment.action += "+error=" + error;
  return moment;
}
// `moment`, at every matching call.
inline Moment Every(Moment moment) {
  moment.every = true;
  return moment;
}

// Whether this run of the suite places and injects nothing.
inline bool InjectingNothing() {
  return std::getenv("WORDGEN_INJECT_NOTHING") != nullptr;
}

// Notes, where the suite runs with injection off, that the current test
// relies on what it places.
inline void NoteInjectingTest() {
  const char* list = std::getenv("WORDGEN_INJECTING_TESTS");
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (list && test)
    std::ofstream(list, std::ios::app)
        << test->test_suite_name() << "." << test->name() << "\n";
}

// The moments of one run: where they are reported and held, and the
// wrapper that places them.  The directory and a copy of the library are
// open to every user, so that a plain user's run can load and report.
class PlacedMoments {
 public:
  explicit PlacedMoments(std::vector<Moment> moments)
      : moments_(std::move(moments)) {
    // A moment that must never come shows nothing where none is placed.
    if (std::any_of(moments_.begin(), moments_.end(),
                    [](const Moment& m) { return !m.Never(); }))
      NoteInjectingTest();
    fs::permissions(dir_.path(), fs::perms::all);
    fs::copy_file(WORDGEN_FAULTS_LIBRARY, library_);
    for (std::size_t k = 0; k < moments_.size(); ++k) {
      const fs::path release = dir_.path() / ("release-" + std::to_string(k));
      EXPECT_EQ(mkfifo(release.c_str(), 0666), 0) << release;
      chmod(release.c_str(), 0666);
    }
  }

  // The command to run the program under, with any other wrapper after it.
  std::string Wrapper() const {
    std::string list;
    for (const Moment& moment : moments_)
      list += (list.empty() ? "" : ";") + moment.Text();
    return "env ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 "
           "LD_PRELOAD='" +
           library_.string() + "' WORDGEN_FAULTS='" + list +
           "' WORDGEN_FAULTS_DIR='" + dir_.path().string() + "'";
  }

  // How many times moment `k` came.
  int Came(std::size_t k) const {
    std::istringstream lines(Report());
    int came = 0;
    for (std::string line; std::getline(lines, line);)
      came += line.rfind(std::to_string(k) + " ", 0) == 0;
    return came;
  }

  // Waits until the hold `k` has come `times` times, or the run has ended;
  // returns whether it came.
  bool WaitUntilHeld(BackgroundRun& run, std::size_t k, int times = 1) const {
    return run.WaitFor([&] { return Came(k) >= times; });
  }

  // Lets the run held at `k` go on.  The run may have ended meanwhile.
  void Release(BackgroundRun& run, std::size_t k) const {
    const fs::path release = dir_.path() / ("release-" + std::to_string(k));
    run.WaitFor([&] {
      const int fd = open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      return fd >= 0;
    });
  }

  // The /proc link of the file that moment `k`'s call was on, the last
  // time it came, where that call was on a descriptor: while the run is
  // held there, the file can be looked at through it, named or not.
  fs::path FileAt(std::size_t k) const {
    std::istringstream lines(Report());
    std::string pid, fd;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index;
      fields >> index;
      if (index == std::to_string(k)) fields >> pid >> fd;
    }
    return fd.empty() || fd == "-1" ? fs::path()
                                    : fs::path("/proc") / pid / "fd" / fd;
  }

  // Checks that each moment came, naming those that never did, and that
  // none that must never come did.
  void ExpectEachCame() const {
    for (std::size_t k = 0; k < moments_.size(); ++k) {
      if (moments_[k].Never()) {
        EXPECT_EQ(Came(k), 0) << "the moment \"" << moments_[k].Text()
                              << "\" came; the run reported:\n"
                              << Report();
      } else {
        EXPECT_GT(Came(k), 0) << "the moment \"" << moments_[k].Text()
                              << "\" never came; the run reported:\n"
                              << Report();
      }
    }
  }

  // Where the run reports, and where each hold waits ("release-K").
  const fs::path& dir() const { return dir_.path(); }

  // What the run reported: a line "K PID FD CALL ACTION FILE" each time a
  // moment came.
  std::string Report() const { return ReadFile(dir_.path() / "report"); }

 private:
  std::vector<Moment> moments_;
  TempDir dir_;
  const fs::path library_ = dir_.path() / "libwordgen_faults.so";
};

// strace, as a wrapper of the program, with its trace in `log`; "" where
// strace is missing or may not trace here.  With injection off, it injects
// nothing.  Signals that the shell ignored would stay ignored: env restores
// them.  LeakSanitizer cannot work in a traced program, and would fail the
// run.  Address randomisation is off where setarch can turn it off, so
// that a sanitizer's runtime, which reads its memory map as it starts,
// makes the same calls in every run: a call counted in one run is the same
// call in the next.
inline std::string Strace(std::string options,
                          const fs::path& log = "/dev/null") {
  if (!ShellSucceeds("strace -o /dev/null true")) return "";
  const std::string fixedLayout =
      ShellSucceeds("setarch -R true") ? "setarch -R " : "";
  if (options.find("inject=") != std::string::npos) {
    NoteInjectingTest();
    if (InjectingNothing()) {
      for (std::size_t at;
           (at = options.find("-e inject=")) != std::string::npos;)
        options.erase(at, options.find(' ', at + 3) - at);
    }
  }
  return fixedLayout +
         "env --default-signal "
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 strace "
         "--quiet=path-resolution -o '" +
         log.string() + "' " + options;
}

// Skips the test where `strace`, what Strace gave, is "".
#define SKIP_IF_UNTRACED(strace)                            \
  do {                                                      \
    if ((strace).empty())                                   \
      GTEST_SKIP() << "strace is missing or may not trace"; \
  } while (false)

// Checks that the trace `trace` shows `text` on some line.
inline void ExpectShown(const std::string& trace, const std::string& text) {
  EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
}

#endif  // WORDGEN_TESTS_MOMENTS_H_
