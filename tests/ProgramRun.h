#ifndef WORDGEN_TESTS_PROGRAM_RUN_H_
#define WORDGEN_TESTS_PROGRAM_RUN_H_

// Running the built program as a user would, in a directory of the test's
// own, and what a run left: its status and what it printed.  On POSIX also
// shell commands, a run in the background, and the wrappers a run may go
// under: a plain user, few descriptors, a stopped clock.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <string>
#include <utility>

#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

// Each test file's own types are in its unnamed namespace, which this one
// is, so that GoogleTest finds this there: a row of a table, any struct
// with a `name`, prints as its name in GoogleTest's messages.
namespace {
template <typename Row, typename = decltype(std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}
}  // namespace

// Whether the program under test is the writer of the other POSIX systems,
// in which every run is the plain write: a build with
// WORDGEN_PORTABLE_POSIX on Linux.
#ifndef WORDGEN_EVERY_RUN_THE_PLAIN_WRITE
#define WORDGEN_EVERY_RUN_THE_PLAIN_WRITE 0
#endif
constexpr bool kEveryRunIsThePlainWrite = WORDGEN_EVERY_RUN_THE_PLAIN_WRITE;

// Skips a test of what only the Linux writer does (`what`), where every run
// is the plain write.
#define SKIP_UNLESS_THE_LINUX_WRITER(what)                      \
  do {                                                          \
    if (kEveryRunIsThePlainWrite)                               \
      GTEST_SKIP() << "shows the Linux writer, which " << what; \
  } while (false)

// What a run of a program left: its exit status and what it printed.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The test name of a table's row, for INSTANTIATE_TEST_SUITE_P: the row's
// `name` in upper camel case, letters and digits only, so that "another
// user's link, in /tmp" becomes AnotherUsersLinkInTmp.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    std::string name;
    bool wordStart = true;
    for (const char c : info.param.name) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u)) {
        name += wordStart ? static_cast<char>(std::toupper(u)) : c;
        wordStart = false;
      } else if (c == ' ') {
        wordStart = true;
      }
    }
    return name;
  }
};

// Checks that `run` failed as every failure must: status 1, nothing on
// stdout and one line on stderr giving `reason`.
inline void ExpectFailed(const Result& run, const std::string& reason) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "wordgen: input.txt: " + reason + kLineEnd);
}

#ifdef _WIN32
// Runs wordgen in `dir`.
inline Result RunWordgen(const fs::path& dir) {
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
// Runs `program` in `dir` through the shell, after the shell commands
// `setup` (empty for none), under the command `wrapper` (empty for none),
// with the arguments `args`.  A program ended by a signal gives the
// status 128 + its number, as the shell gives it.
inline Result RunInShell(const fs::path& dir, const std::string& setup,
                         const std::string& wrapper,
                         const std::string& args = "",
                         const std::string& program = WORDGEN_PATH) {
  TempDir output;
  const fs::path out = output.path() / "out", err = output.path() / "err";
  const std::string command = "cd '" + dir.string() + "' && " +
                              (setup.empty() ? "" : setup + " && ") + wrapper +
                              " '" + program + "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  // Not std::system: glibc starts its shell with the signals it keeps for
  // its threads (32 and 33) ignored, in a process with threads such as
  // this one, and the program would inherit that.
  const pid_t shell = fork();
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (shell > 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          ReadFile(out), ReadFile(err)};
}

// Runs wordgen in `dir`.
inline Result RunWordgen(const fs::path& dir) {
  return RunInShell(dir, "", "");
}

// A run as RunInShell makes it, in the background, so that a test can act
// on the files while it is held at a moment.
class BackgroundRun {
 public:
  BackgroundRun(const fs::path& dir, const std::string& setup,
                const std::string& wrapper,
                const std::string& program = WORDGEN_PATH)
      : thread_([this, dir, setup, wrapper, program] {
          result_ = RunInShell(dir, setup, wrapper, "", program);
          running_ = false;
        }) {}
  ~BackgroundRun() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits until `ready()` is true or the run has ended, and returns
  // whether it is true.  It waits for an event, not for a time: a slow
  // machine makes it wait longer, never fail.
  template <typename Ready>
  bool WaitFor(Ready ready) {
    for (;;) {
      const bool ended = !running_;
      if (ready()) return true;
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits for the run to end, and returns what it left.
  Result Finish() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> running_{true};
  Result result_;
  std::thread thread_;  // last, so that it starts once the rest is made
};

// What the shell command `command`, which must succeed, prints on stdout.
inline std::string ShellOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe) {
    char buffer[4096];
    for (std::size_t size; (size = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, size);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return output;
}

// Runs the shell commands `commands` in `dir`, as a test sets up its files,
// and returns whether they succeeded.
inline bool SetUpIn(const fs::path& dir, const std::string& commands) {
  if (commands.empty()) return true;
  return std::system(("cd '" + dir.string() + "' && " + commands).c_str()) == 0;
}

// Whether the shell command `command` succeeds; it prints nothing.
inline bool ShellSucceeds(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// The same, for a command run in `dir`.
inline bool ShellSucceedsIn(const fs::path& dir, const std::string& command) {
  return ShellSucceeds("cd '" + dir.string() + "' && " + command);
}

// What the shell command `command`, run in `dir`, prints; it must succeed.
inline std::string ShellOutputIn(const fs::path& dir,
                                 const std::string& command) {
  return ShellOutput("cd '" + dir.string() + "' && " + command);
}

// The user 65534, as a wrapper of the program.  CI runs as root, which no
// permission stops.
constexpr char kAsPlainUser[] =
    "setpriv --reuid=65534 --regid=65534 --clear-groups";

// A wrapper that runs the program with `free` descriptors free beside its
// standard streams, and nothing else left open: the plain write needs one.
inline std::string WithFreeDescriptors(int free) {
  return "bash -c 'for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && "
         "eval \"exec $fd>&-\" 2>/dev/null; done; ulimit -n " +
         std::to_string(3 + free) + " && exec \"$0\"'";
}

// Skips the test where it cannot mount file systems of its own: that
// needs root, and unshare --mount.
#define SKIP_UNLESS_IT_MAY_MOUNT()                              \
  do {                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount"; \
    if (!ShellSucceeds("unshare --mount true"))                 \
      GTEST_SKIP() << "needs unshare --mount, to mount";        \
  } while (false)

// The prefix that runs a command with the clock stopped at `when`, in UTC,
// as the README says to write a chosen second's list again; "" when
// libfaketime is not installed.  It starts with env, so that it may also
// follow a wrapper such as strace.  AddressSanitizer wants to be first in
// the library list; libfaketime is preloaded ahead of it and does no harm
// there with GCC's runtime.  LeakSanitizer is off, since it cannot work
// where the run is also traced.
inline std::string FrozenClock(const char* when) {
  if (!ShellSucceeds("command -v faketime")) return "";
  return std::string(
             "env ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 TZ=UTC "
             "faketime -f '") +
         when + "'";
}

// Whether AddressSanitizer is in this build: its runtime wants terabytes of
// address space, and brings an allocator of its own.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Whether libfaketime cannot run in this build: it calls itself without end
// under clang's AddressSanitizer runtime, and the run hangs.
constexpr bool kFrozenClockHangs =
#if defined(__clang__)
    kAddressSanitizer;
#else
    false;
#endif

// Skips the test where `frozen`, what FrozenClock gave, is "", or where
// libfaketime cannot run in this build.
#define SKIP_IF_NO_FROZEN_CLOCK(frozen)                                     \
  do {                                                                      \
    if ((frozen).empty()) GTEST_SKIP() << "faketime is not installed";      \
    if (kFrozenClockHangs)                                                  \
      GTEST_SKIP() << "libfaketime calls itself without end under clang's " \
                      "AddressSanitizer runtime, and the run hangs";        \
  } while (false)
#endif

#endif  // WORDGEN_TESTS_PROGRAM_RUN_H_
