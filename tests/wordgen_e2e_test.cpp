// Runs the built program, as a user would, in fresh temporary directories.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WordGenerator.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#endif

namespace {

using Names = std::vector<std::string>;

struct Result {
  int status;
  std::string out;
  std::string err;
};

#ifdef _WIN32
// Runs wordgen in `dir`.
Result RunWordgen(const fs::path& dir) {
  TempDir output;
  SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
  auto create = [&](const char* name) {
    return CreateFileW((output.path() / name).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = create("out"), err = create("err");
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  const std::wstring program = fs::absolute(WORDGEN_PATH).wstring();
  std::wstring commandLine = L"\"" + program + L"\"";
  PROCESS_INFORMATION process;
  DWORD status = 0xFFFFFFFF;
  if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                     TRUE, 0, nullptr, dir.c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  return {static_cast<int>(status), ReadFile(output.path() / "out"),
          ReadFile(output.path() / "err")};
}
#else
// Runs wordgen in `dir` through the shell, after the shell commands `setup`,
// under the command `wrapper` (empty for none), with the arguments `args`.
Result RunInShell(const fs::path& dir, const std::string& setup,
                  const std::string& wrapper, const std::string& args = "") {
  TempDir output;
  const fs::path out = output.path() / "out", err = output.path() / "err";
  const std::string command = "cd '" + dir.string() + "' && " + setup + " " +
                              wrapper + " '" WORDGEN_PATH "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out),
          ReadFile(err)};
}

Result RunWordgen(const fs::path& dir) { return RunInShell(dir, "", ""); }
#endif

// Checks that `run` failed as every failure must: status 1, nothing on
// stdout and one line on stderr giving `reason` (nullptr for any).
void ExpectFailed(const Result& run, const char* reason) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "wordgen: input.txt: ";
  if (reason) {
    EXPECT_EQ(run.err, prefix + reason + kLineEnd);
  } else {
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

TEST(WordgenTest, ReplacesALongerFileQuietly) {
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
TEST(WordgenTest, TwoRunsInOneSecondWriteTheSameList) {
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

TEST(WordgenTest, ADirectoryInTheWayIsReported) {
  TempDir dir;
  fs::create_directory(dir.path() / "input.txt");
  const char* reason = "Is a directory";
#ifdef _WIN32
  reason = nullptr;  // the wording is the runtime's
#endif
  ExpectFailed(RunWordgen(dir.path()), reason);
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "input.txt"));
}

#ifndef _WIN32
TEST(WordgenTest, NewFileHasTheDefaultPermissions) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  chmod((dir.path() / "input.txt").c_str(), 0600);
  ASSERT_EQ(RunInShell(dir.path(), "umask 027;", "").status, 0);
  struct stat info;
  ASSERT_EQ(stat((dir.path() / "input.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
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

// The list depends on the clock second alone: not on the arguments, and the
// same as the generator writes for that second as a seed.
TEST(WordgenTest, TheClockSecondAloneChoosesTheList) {
  const std::string at = FrozenClock("2026-01-01 00:00:00");
  const std::string later = FrozenClock("2026-01-01 00:00:01");
  if (at.empty()) GTEST_SKIP() << "faketime is not installed";
  TempDir first, again, withArgs, next;
  ASSERT_EQ(RunInShell(first.path(), "", at).status, 0);
  ASSERT_EQ(RunInShell(again.path(), "", at).status, 0);
  const Result argued = RunInShell(withArgs.path(), "", at, "-h --help x 42");
  ASSERT_EQ(RunInShell(next.path(), "", later).status, 0);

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

TEST(WordgenTest, FailedWritesAreReportedAndChangeNothing) {
  {
    SCOPED_TRACE("no file can be created");
    ExpectFailed(RunWordgen("/proc"), "No such file or directory");
    EXPECT_FALSE(fs::exists("/proc/input.txt"));
  }
  {
    SCOPED_TRACE("the file size limit is hit part-way");
    TempDir dir;
    WriteFile(dir.path() / "input.txt", "old\n");
    ExpectFailed(RunInShell(dir.path(), "ulimit -f 4 && trap '' XFSZ;", ""),
                 "File too large");
    EXPECT_EQ(dir.Entries(), Names{"input.txt"});
    EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "old\n");
  }
}

// Repeated runs replace the file while another process reads it: every read
// finds a whole list.
TEST(WordgenTest, AReaderNeverSeesAPartialList) {
  TempDir dir;
  ASSERT_EQ(RunWordgen(dir.path()).status, 0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    RunInShell(dir.path(), "for i in $(seq 40); do '" WORDGEN_PATH "'; done;",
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
#endif

}  // namespace
