// Failures, faults and signals on POSIX: a failed write keeps the old file
// and says why, a failed step of the rename writes in place, and a signal
// leaves the whole list and no temporary file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "EndToEndSupport.h"
#include "TestSupport.h"

namespace {

// A write that cannot be done is reported, and leaves the old file and
// its directory as they were.
std::vector<TreeCase> FailedWriteRows() {
  const char kFileSizeLimit[] = "sh -c 'ulimit -f 4 && exec \"$0\"'";
  return {TreeCase("the file size limit is hit part-way")
              .Setup("echo old >input.txt")
              .Under(kFileSizeLimit)
              .Fails("File too large")
              .Then([](const fs::path& run) {
                EXPECT_EQ(ReadFile(run / "input.txt"), "old\n");
              }),
          TreeCase("the same, through a link to a file in another directory")
              .Setup("mkdir sub && echo old >sub/real.txt && "
                     "ln -s sub/real.txt input.txt")
              .Under(kFileSizeLimit)
              .Fails("File too large")
              .Then([](const fs::path& run) {
                EXPECT_EQ(ReadFile(run / "sub/real.txt"), "old\n");
                EXPECT_EQ(EntriesOf(run / "sub"), Names{"real.txt"});
              })};
}

INSTANTIATE_TEST_SUITE_P(Failures, WordgenTreeTest,
                         ::testing::ValuesIn(FailedWriteRows()), RowName());

// The same, where no file can be created at all.
TEST(WordgenFailureTest, NoFileCanBeCreatedInProc) {
#ifdef __linux__
  ExpectFailed(RunWordgen("/proc"), "No such file or directory");
  EXPECT_FALSE(fs::exists("/proc/input.txt"));
#else
  GTEST_SKIP() << "needs Linux's /proc, where no file can be created";
#endif
}

// Under a memory limit, a run that can start writes its list: on its way
// it takes no memory from the heap.  The limit is lowered until the program
// no longer loads.
TEST(WordgenFailureTest, EveryMemoryLimitThatLetsItStartLetsItWrite) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under a memory limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer cannot run under a memory limit";
#endif
#endif
  int started = 0;
  for (int limit = 4096;; limit -= 16) {
    TempDir dir;
    const Result run =
        RunInShell(dir.path(), "ulimit -v " + std::to_string(limit), "");
    if (run.status == 127) break;  // the loader could not map it
    SCOPED_TRACE(std::to_string(limit) + " KiB");
    ++started;
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectInputList(dir.path());
  }
  EXPECT_GT(started, 0);
}

// A nearly full disk: the new file finds no room beside the old one, so the
// list is written in place, which empties the old file first, as a plain
// write does, and every run works.  A file system of 16 KiB holds one list
// (about 8 KiB), not two.
TEST(WordgenFailureTest, ANearlyFullDiskIsWrittenInPlace) {
  SKIP_UNLESS_IT_MAY_MOUNT();
  TempDir dir;
  const std::string shown = ShellOutputIn(
      dir.path(),
      "unshare --mount sh -c 'mount -t tmpfs -o size=16k small \"$PWD\" "
      "&& cd \"$PWD\" && for run in 1 2 3; do \"$0\" || exit 1; "
      "stat -c %i input.txt; done; cat input.txt' '" +
          std::string(WORDGEN_PATH) + "'");
  std::istringstream lines(shown);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(second, first) << "not written in place";
  EXPECT_EQ(third, first) << "not written in place";
  EXPECT_TRUE(IsWholeList(shown.substr(std::min(
      shown.size(), first.size() + second.size() + third.size() + 3))));
}

// A fault at each step of the rename, injected by strace or, for a call on
// the new file, which strace cannot name, by tests/new_file_faults.cpp.  A
// step before the list is written to the new file falls back to the
// in-place write, which then works, and so does a full disk or quota; any
// other failure to write or close the list keeps the old file and fails
// with the step's reason.
const char kOldFile[] = "echo old >input.txt && stat -c %i input.txt >../inode";

TreeCase Fault(std::string name, std::string strace = "") {
  TreeCase row(std::move(name));
  row.Setup(kOldFile);
  if (!strace.empty()) row.Traced(std::move(strace));
  return row;
}

const auto kInPlace = ListInPlace("input.txt");

std::vector<TreeCase> FaultRows() {
  return {
      Fault("owner", "-e inject=fchown:error=EPERM").Then(kInPlace),
      Fault("mode", "-e inject=fchmod:error=EINVAL").Then(kInPlace),
      Fault("attributes", "-e inject=fsetxattr:error=EOPNOTSUPP")
          .Setup(std::string(kOldFile) +
                 " && setfattr -n user.note -v kept input.txt")
          .Needs("command -v setfattr && touch ../probe && "
                 "setfattr -n user.x -v 1 ../probe")
          .Then(kInPlace),
      Fault("no unnamed files, and no free inode")
          .OnTheNewFile("unnamed:ENOSPC")
          .Then(kInPlace),
      Fault("write: a read-only file system")
          .OnTheNewFile("write:EROFS")
          .Fails("Read-only file system")
          .Then(ExpectInputOld),
      // A full disk or quota: in place, which empties the old file first.
      Fault("write: no space left").OnTheNewFile("write:ENOSPC").Then(kInPlace),
      Fault("write: over quota").OnTheNewFile("write:EDQUOT").Then(kInPlace),
      Fault("write: interrupted")
          .OnTheNewFile("write:EINTR:once")
          .Then(ExpectInputRenamed),
      Fault("write: no progress")
          .OnTheNewFile("write:0")
          .Fails("Input/output error")
          .Then(ExpectInputOld),
      Fault("close: over quota").OnTheNewFile("close:EDQUOT").Then(kInPlace),
      Fault("close: an I/O error")
          .OnTheNewFile("close:EIO")
          .Fails("Input/output error")
          .Then(ExpectInputOld),
      Fault("close of a named new file: an I/O error")
          .OnTheNewFile("unnamed:EOPNOTSUPP,close:EIO")
          .Fails("Input/output error")
          .Then(ExpectInputOld),
      // Older kernels let only a user who may read any directory link a
      // file by its descriptor; its name in /proc needs nothing.
      Fault("no link by descriptor, over a file")
          .OnTheNewFile("linkfd:ENOENT")
          .Then(ExpectInputRenamed),
      Fault("no link by descriptor, to a missing name")
          .Setup("true")
          .OnTheNewFile("linkfd:ENOENT")
          .Then(ExpectInputList),
      Fault("flags that the user may not set")
          .Setup(std::string(kOldFile) + " && chattr +A input.txt")
          .Needs("touch ../probe && chattr +A ../probe")
          .OnTheNewFile("setflags:EPERM")
          .Then(kInPlace),
      Fault("rename: a file mounted in its place",
            "-P {dir} -e inject=renameat:error=EBUSY")
          .Then(kInPlace),
      Fault("a named new file to a missing name, where the file system must "
            "replace",
            "-P {dir} -e inject=renameat2:error=EINVAL")
          .Setup("true")
          .OnTheNewFile("unnamed:EOPNOTSUPP")
          .Shows("\"input.txt\") = 0")
          .Then(ExpectInputList),
      Fault("no random source for the name", "-e inject=getrandom:error=ENOSYS")
          .Then(ExpectInputRenamed),
      Fault("a file system with no extended attributes",
            "-e inject=flistxattr:error=EOPNOTSUPP")
          .Then(ExpectInputRenamed),
      Fault("statx refused, on a file system with no flags",
            "-e inject=statx:error=EPERM -e inject=ioctl:error=ENOTTY")
          .Then(ExpectInputRenamed),
      // Through a link, a failed step falls back to the in-place write
      // once, not after the attempts run out.
      Fault("owner, through a link", "-e inject=fchown:error=EPERM")
          .Setup("mkdir sub && echo old >sub/real.txt && "
                 "ln -s sub/real.txt input.txt && "
                 "stat -c %i sub/real.txt >../inode")
          .Shows("fchown(", 1)
          .Then(ListInPlace("sub/real.txt")),
      // In place, a failure of each step is reported.
      Fault("in place: emptying the file", "-e inject=ftruncate:error=EIO")
          .Setup("echo old >input.txt && ln input.txt other.txt")
          .Fails("Input/output error")
          .Then(ExpectInputOld),
      Fault("in place: closing the file",
            "-P input.txt -e inject=close:error=EIO")
          .Setup("echo old >input.txt && ln input.txt other.txt")
          .Fails("Input/output error")
          .Then(ExpectInputList),
      // Where input.txt is never found to be the file opened, seven
      // attempts start over, and the eighth is the plain write, which
      // writes it in place.  Each attempt looks at its directory, then at
      // the name in it: the second look fails.  Should they be reordered,
      // the run fails on the directory.
      Fault("the target never found again",
            "-P {dir} -e inject=newfstatat:error=ENOENT:when=2+2")
          .Shows("\"input.txt\", O_WRONLY|O_NOFOLLOW|O_CLOEXEC)", 7)
          .Then(kInPlace)};
}

INSTANTIATE_TEST_SUITE_P(Faults, WordgenTreeTest,
                         ::testing::ValuesIn(FaultRows()), RowName());

// Every signal that ends a run and can wait, waits, glibc's own 32 and 33
// too: one that comes while the new file has a temporary name waits until
// it is renamed into place, one that comes while a regular file is written
// in place until it is whole.  Either still ends the run, and leaves the
// whole list and no temporary file.  strace sends it as the new file is
// linked under its temporary name, as a named new file gets its mode, or
// as the file with two links is emptied.  No core file is written.
struct SignalPlace {
  const char* name;
  const char* call;
  const char* newFileFault;  // as NewFileFault reads it, or ""
  const char* setup;
  Names entries;
};

const SignalPlace kSignalPlaces[] = {
    {"AsTheNewFileIsLinked",
     "linkat",
     "",
     "echo old >input.txt",
     {"input.txt"}},
    {"AsANamedNewFileGetsItsMode",
     "fchmod",
     "unnamed:EOPNOTSUPP",
     "echo old >input.txt",
     {"input.txt"}},
    {"AsAFileWithTwoLinksIsEmptied",
     "ftruncate",
     "",
     "echo old >input.txt && ln input.txt other.txt",
     {"input.txt", "other.txt"}},
};

struct Signal {
  int number;
  const char* name;
};

using SignalCase = std::tuple<Signal, const SignalPlace*>;

std::string SignalCaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  const std::string signal = std::get<0>(info.param).name;
  return (signal[0] == 'S' ? signal : "Signal" + signal) +
         std::get<1>(info.param)->name;
}

class WordgenSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(WordgenSignalTest, LeavesTheWholeListAndNoTemporaryFile) {
  const auto [signal, place] = GetParam();
  std::string strace = Strace(std::string("-e inject=") + place->call +
                              ":signal=" + signal.name);
  SKIP_IF_UNTRACED(strace);
  if (*place->newFileFault) strace += " " + NewFileFault(place->newFileFault);
  TempDir dir;
  const Result run = RunInShell(
      dir.path(), std::string("ulimit -c 0 && ") + place->setup, strace);
  EXPECT_EQ(run.status, 128 + signal.number) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
  EXPECT_EQ(dir.Entries(), place->entries);
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenSignalTest,
    ::testing::Combine(::testing::Values(Signal{SIGHUP, "SIGHUP"},
                                         Signal{SIGINT, "SIGINT"},
                                         Signal{SIGQUIT, "SIGQUIT"},
                                         Signal{SIGUSR1, "SIGUSR1"},
                                         Signal{SIGALRM, "SIGALRM"},
                                         Signal{SIGTERM, "SIGTERM"},
                                         Signal{32, "32"}, Signal{33, "33"}),
                       ::testing::Values(&kSignalPlaces[0], &kSignalPlaces[1],
                                         &kSignalPlaces[2])),
    SignalCaseName);

}  // namespace

namespace {

// A run ended, or failed, at each of its system calls after it opened the
// directory, one at a time: SIGKILL, or EIO.  Whatever ends it, nothing is
// left but "input.txt", old or with the whole list; a new file is left only
// where a kill lands as it is renamed over the old one, between its link
// under a temporary name and that rename.  A failure says why in one line.
// The calls are those of a first run, traced; each is named by strace's
// count of calls of its name, which the sweep takes from that run.
struct SweepCase {
  std::string name;
  std::string setup;  // shell commands run first
  std::string fault;  // what strace injects: "signal=KILL" or "error=EIO"
};

class WordgenSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(WordgenSweepTest, LeavesNothingButInputTxt) {
  const SweepCase& c = GetParam();
  TempDir probe, log;
  const fs::path trace = log.path() / "trace";
  const std::string strace = Strace("", trace);
  SKIP_IF_UNTRACED(strace);
  ASSERT_TRUE(SetUpIn(probe.path(), c.setup));
  ASSERT_EQ(RunInShell(probe.path(), "", strace).status, 0);
  std::vector<std::pair<std::string, int>> calls;  // name, count of it
  std::map<std::string, int> counts;
  bool opened = false;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::string call = line.substr(0, line.find('('));
    if (call.empty() || !std::isalpha(static_cast<unsigned char>(call[0])))
      continue;
    const int count = ++counts[call];
    if (opened && call != "exit_group") calls.emplace_back(call, count);
    opened = opened || line.find("O_PATH|O_DIRECTORY") != std::string::npos;
  }
  ASSERT_TRUE(counts.count("linkat")) << "the list was not linked in\n"
                                      << ReadFile(trace);
  for (const auto& [call, count] : calls) {
    SCOPED_TRACE(call + " #" + std::to_string(count));
    TempDir dir;
    ASSERT_TRUE(SetUpIn(dir.path(), c.setup));
    const bool existed = fs::exists(dir.path() / "input.txt");
    const Result run = RunInShell(dir.path(), "",
                                  Strace("-e inject=" + call + ":" + c.fault +
                                         ":when=" + std::to_string(count)));
    const std::string input = ReadFile(dir.path() / "input.txt");
    if (run.status == 0) {
      EXPECT_TRUE(IsWholeList(input));
    } else if (c.fault == "error=EIO") {
      ExpectFailed(run, "Input/output error");
    } else {
      EXPECT_EQ(run.status, 128 + SIGKILL);
    }
    if (run.status != 0 && existed) {
      EXPECT_TRUE(input == "old\n" || IsWholeList(input)) << input.size();
    }
    Names left = dir.Entries();
    const bool renaming = call == "renameat" || call == "renameat2";
    if (renaming && run.status == 128 + SIGKILL && left.size() == 2 &&
        left[0].rfind(".wordgen-", 0) == 0)
      left.erase(left.begin());
    // A missing name gets nothing, or the whole list.
    EXPECT_EQ(left,
              (existed || IsWholeList(input) ? Names{"input.txt"} : Names{}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenSweepTest,
    ::testing::Values(
        SweepCase{"killed over a missing name", "true", "signal=KILL"},
        SweepCase{"killed over a file", "echo old >input.txt", "signal=KILL"},
        SweepCase{"failing over a missing name", "true", "error=EIO"},
        SweepCase{"failing over a file", "echo old >input.txt", "error=EIO"}),
    RowName());

}  // namespace
