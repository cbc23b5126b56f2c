// Runs the built program, as a user would, in fresh temporary directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WordGenerator.h"

namespace {

using Names = std::vector<std::string>;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs wordgen in `dir` through the shell, after the shell commands `setup`,
// under the command `wrapper` (empty for none), with the arguments `args`.
Result RunWordgen(const fs::path& dir, const std::string& setup = "",
                  const std::string& wrapper = "",
                  const std::string& args = "") {
  TempDir output;
  const fs::path out = output.path() / "out", err = output.path() / "err";
  const std::string command = "cd '" + dir.string() + "' && " + setup + " " +
                              wrapper + " '" WORDGEN_PATH "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out),
          ReadFile(err)};
}

// The prefix that runs a command with the clock stopped at `when`, or ""
// when libfaketime is not installed.
std::string FrozenClock(const char* when) {
  if (std::system("command -v faketime >/dev/null 2>&1") != 0) return "";
  // AddressSanitizer wants to be first in the library list; libfaketime
  // is preloaded ahead of it and does no harm there.
  return std::string("ASAN_OPTIONS=verify_asan_link_order=0 faketime -f '") +
         when + "'";
}

TEST(WordgenTest, ReplacesALongerFileQuietly) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", std::string(100000, '9') + "\n");
  chmod((dir.path() / "input.txt").c_str(), 0600);

  const Result run = RunWordgen(dir.path(), "umask 027;");

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  struct stat info;
  ASSERT_EQ(stat((dir.path() / "input.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The list depends on the clock second alone: not on the arguments, and the
// same as the generator writes for that second as a seed.
TEST(WordgenTest, SameSecondSameListWhateverTheArguments) {
  const std::string at = FrozenClock("2026-01-01 00:00:00");
  const std::string later = FrozenClock("2026-01-01 00:00:01");
  if (at.empty()) GTEST_SKIP() << "faketime is not installed";
  TempDir first, again, withArgs, next;
  ASSERT_EQ(RunWordgen(first.path(), "", at).status, 0);
  ASSERT_EQ(RunWordgen(again.path(), "", at).status, 0);
  const Result argued = RunWordgen(withArgs.path(), "", at, "-h --help x 42");
  ASSERT_EQ(RunWordgen(next.path(), "", later).status, 0);

  std::ostringstream expected;
  WordGenerator::WriteWords(expected, 1767225600);  // 2026-01-01 00:00:00Z
  const std::string list = ReadFile(first.path() / "input.txt");
  EXPECT_EQ(list, expected.str());
  EXPECT_EQ(ReadFile(again.path() / "input.txt"), list);
  EXPECT_EQ(argued.status, 0);
  EXPECT_EQ(argued.out + argued.err, "");
  EXPECT_EQ(ReadFile(withArgs.path() / "input.txt"), list);
  const std::string nextList = ReadFile(next.path() / "input.txt");
  EXPECT_TRUE(IsWholeList(nextList));
  EXPECT_NE(nextList, list);
}

// Each case makes the run fail in its own way; every failure reports one
// line with the system's reason, exits 1 and leaves the directory as it was.
TEST(WordgenTest, FailuresAreReportedAndChangeNothing) {
  struct Case {
    const char* name;
    const char* setup;  // shell commands run in the directory first
    const char* reason;
    bool inProc;  // run in /proc, where no file can be created
  };
  const Case cases[] = {
      {"no file can be created", "", "No such file or directory", true},
      {"a directory is in the way", "rm input.txt && mkdir input.txt;",
       "Is a directory", false},
      {"the file size limit is hit", "ulimit -f 4 && trap '' XFSZ;",
       "File too large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string old = "old\n";
    WriteFile(dir.path() / "input.txt", old);
    const Names before = {"input.txt"};

    const Result run =
        RunWordgen(c.inProc ? fs::path("/proc") : dir.path(), c.setup);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("wordgen: input.txt: ") + c.reason + "\n");
    EXPECT_EQ(dir.Entries(), before);
    if (fs::is_regular_file(dir.path() / "input.txt")) {
      EXPECT_EQ(ReadFile(dir.path() / "input.txt"), old);
    }
  }
  EXPECT_FALSE(fs::exists("/proc/input.txt"));
}

// Repeated runs replace the file while another process reads it: every read
// finds a whole list.
TEST(WordgenTest, AReaderNeverSeesAPartialList) {
  TempDir dir;
  ASSERT_EQ(RunWordgen(dir.path()).status, 0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    RunWordgen(dir.path(), "for i in $(seq 40); do '" WORDGEN_PATH "'; done;",
               "true");
    writing = false;
  });
  int reads = 0, partial = 0;
  while (writing) {
    ++reads;
    if (!IsWholeList(ReadFile(dir.path() / "input.txt"))) ++partial;
  }
  writer.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

}  // namespace
