#ifndef WORDGEN_TESTS_END_TO_END_SUPPORT_H_
#define WORDGEN_TESTS_END_TO_END_SUPPORT_H_

// What the end-to-end tests use to run the built program, as a user would,
// in fresh temporary directories, and to look at what it did.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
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

// What a run of a program left: its exit status and what it printed.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The test name of a table's row, for INSTANTIATE_TEST_SUITE_P, where a
// long table is given as ValuesIn of a vector (a ::testing::Values of many
// rows takes the compiler seconds more): the row's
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

// Calls `run` until it reports that it fitted in one clock second, a few
// times at most, as a test of runs that must share a second does: true
// where one did.  Each try starts at the turn of a second.
template <typename Run>
bool WithinOneSecond(Run run) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (run()) return true;
  }
  return false;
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

// A run of wordgen in `dir`, after the shell commands `setup`, under the
// command `wrapper` (strace holding it up at a call), in the background,
// so that a test can act on the files meanwhile.
class BackgroundRun {
 public:
  BackgroundRun(const fs::path& dir, const std::string& setup,
                const std::string& wrapper)
      : thread_([this, dir, setup, wrapper] {
          result_ = RunInShell(dir, setup, wrapper);
          running_ = false;
        }) {}
  ~BackgroundRun() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits until `ready()` is true or the run has ended, and returns
  // whether it is still going.
  template <typename Ready>
  bool WaitWhileRunning(Ready ready) {
    while (running_ && !ready())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return running_;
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

// strace, as a wrapper of the program that stops it at a system call, with
// its trace in `log`; "" where strace is missing or may not trace here.
// Signals that the shell ignored would stay ignored: env restores them.
// LeakSanitizer cannot work in a traced program, and would fail the run,
// and libfaketime, where the clock is stopped too, is preloaded ahead of
// AddressSanitizer's runtime.  Address randomisation is off where setarch
// can turn it off, so that a sanitizer's runtime, which reads its memory
// map as it starts, makes the same calls in every run: a call counted in
// one run is the same call in the next.
inline std::string Strace(const std::string& options,
                          const fs::path& log = "/dev/null") {
  if (!ShellSucceeds("strace -o /dev/null true")) return "";
  const std::string fixedLayout =
      ShellSucceeds("setarch -R true") ? "setarch -R " : "";
  return fixedLayout +
         "env --default-signal "
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 strace "
         "--quiet=path-resolution -o '" +
         log.string() + "' " + options;
}

// Skips the test where it cannot mount file systems of its own: that
// needs root, and unshare --mount.
#define SKIP_UNLESS_IT_MAY_MOUNT()                              \
  do {                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount"; \
    if (!ShellSucceeds("unshare --mount true"))                 \
      GTEST_SKIP() << "needs unshare --mount, to mount";        \
  } while (false)

// Skips the test where `strace`, what Strace gave, is "".
#define SKIP_IF_UNTRACED(strace) \
  if ((strace).empty()) GTEST_SKIP() << "strace is missing or may not trace"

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

// Whether libfaketime cannot run in this build: it calls itself without end
// under clang's AddressSanitizer runtime, and the run hangs.
constexpr bool kFrozenClockHangs =
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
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

// The mode bits, owner, group and link count of `path`, not following a
// link.
struct FileStatus {
  unsigned mode, owner, group;
  std::uintmax_t links;
};

inline FileStatus StatusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid,
          static_cast<std::uintmax_t>(info.st_nlink)};
}

// The inode number of `path`, not following a link; 0 where it is missing.
inline ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_ino;
}

// Checks that `file` holds a whole list.
inline void ExpectList(const fs::path& file) {
  EXPECT_TRUE(IsWholeList(ReadFile(file))) << file;
}

// The same, for "input.txt" in the directory `run`.
inline void ExpectInputList(const fs::path& run) {
  ExpectList(run / "input.txt");
}

// What processes other than this one hold open whose path, as the kernel
// gives it in /proc/PID/fd, satisfies `wanted`: the /proc link of the first
// one found, or "" where none does.
template <typename Wanted>
fs::path HeldOpenElsewhere(Wanted wanted) {
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end;
       !error && process != end; process.increment(error)) {
    const std::string pid = process->path().filename();
    if (pid == self || pid.find_first_not_of("0123456789") != pid.npos)
      continue;
    std::error_code ignored;
    for (fs::directory_iterator fd(process->path() / "fd", ignored);
         !ignored && fd != end; fd.increment(ignored)) {
      if (wanted(fs::read_symlink(fd->path(), ignored).string()))
        return fd->path();
    }
  }
  return "";
}

// Whether a run of the program is held up by strace in the system call
// `number` (SYS_openat and the like) on a directory or file it opened, not
// one the loader makes: stopped in it, with arguments other than AT_FDCWD
// first, and still stopped in that same call a while later, as a delay
// holds it and no passing stop would.
inline bool HeldAt(long number) {
  const auto stoppedIn = [number] {
    const std::string program = fs::canonical(WORDGEN_PATH).string();
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end;
         !error && process != end; process.increment(error)) {
      std::error_code ignored;
      if (fs::read_symlink(process->path() / "exe", ignored) != program)
        continue;
      const std::string stat = ReadFile(process->path() / "stat");
      const std::size_t state = stat.rfind(") ");
      const std::string call = ReadFile(process->path() / "syscall");
      std::istringstream fields(call);
      long now = -1;
      std::string first;
      fields >> now >> first;
      if (state != std::string::npos && stat.compare(state + 2, 1, "t") == 0 &&
          now == number && first != "0xffffffffffffff9c")
        return call;
    }
    return std::string();
  };
  const std::string call = stoppedIn();
  for (int look = 0; look < 2 && !call.empty(); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stoppedIn() != call) return false;
  }
  return !call.empty();
}

// Whether a process other than this one has `file` open.
inline bool OpenElsewhere(const fs::path& file) {
  return !HeldOpenElsewhere([&](const std::string& path) {
            return path == file.string();
          }).empty();
}

// The /proc link of the new file that a run holds open in `dir`, where it
// holds one: a file with no name yet ("DIR/#INODE (deleted)"), or one
// named ".wordgen-" and more.  "" where none is held.
inline fs::path NewFileHeldIn(const fs::path& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/";
  const std::string unnamedEnd = " (deleted)";
  return HeldOpenElsewhere([&](const std::string& path) {
    if (path.rfind(prefix, 0) != 0) return false;
    const std::string name = path.substr(prefix.size());
    return name.rfind(".wordgen-", 0) == 0 ||
           (name.rfind('#', 0) == 0 && name.find('/') == std::string::npos &&
            name.size() > unnamedEnd.size() &&
            name.compare(name.size() - unnamedEnd.size(), unnamedEnd.size(),
                         unnamedEnd) == 0);
  });
}

// Whether a run holds a new file in `dir` that has the list written to it.
inline bool NewFileWritten(const fs::path& dir) {
  const fs::path held = NewFileHeldIn(dir);
  std::error_code error;
  return !held.empty() && fs::file_size(held, error) > 0 && !error;
}

// The names ".wordgen-" and more that the trace `trace` shows a run to
// have used, each once, in order.
inline std::vector<std::string> TemporaryNamesIn(const std::string& trace) {
  std::vector<std::string> names;
  for (std::size_t at = trace.find("\".wordgen-"); at != std::string::npos;
       at = trace.find("\".wordgen-", at + 1)) {
    const std::string name =
        trace.substr(at + 1, trace.find('"', at + 1) - at - 1);
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

// A wrapper that makes the run's call `fault` on its new file fail, as
// tests/new_file_faults.cpp reads it ("write:EROFS").
inline std::string NewFileFault(const std::string& fault) {
  return "env ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 "
         "LD_PRELOAD=" WORDGEN_NEW_FILE_FAULTS " WORDGEN_FAULT=" +
         fault;
}

// A wrapper that runs the program with `free` descriptors free beside its
// standard streams, and nothing else left open: the plain write needs one.
inline std::string WithFreeDescriptors(int free) {
  return "bash -c 'for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && "
         "eval \"exec $fd>&-\" 2>/dev/null; done; ulimit -n " +
         std::to_string(3 + free) + " && exec \"$0\"'";
}

// What a row of a tree expects: `file`, in "run", has the list and was
// written in place: the setup kept its inode number in "../inode".
inline std::function<void(const fs::path&)> ListInPlace(std::string file) {
  return [file](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(std::to_string(InodeOf(run / file)) + "\n",
              ReadFile(run / "../inode"))
        << "not written in place";
  };
}

// Checks that "input.txt" in "run" has the list and was renamed into place.
inline void ExpectInputRenamed(const fs::path& run) {
  ExpectList(run / "input.txt");
  EXPECT_NE(std::to_string(InodeOf(run / "input.txt")) + "\n",
            ReadFile(run / "../inode"))
      << "not renamed";
}

// What a plain open for writing gives in `dir`, run under `wrapper`:
// bash's ": >input.txt", which opens as fopen's "w" does.  "" where it
// works, else the system's reason, which ends bash's message (dash has
// words of its own for some).
inline std::string PlainOpenReason(const fs::path& dir,
                                   const std::string& wrapper) {
  const Result open = RunInShell(dir, "", wrapper, "-c ': >input.txt'", "bash");
  if (open.status == 0) return "";
  const std::size_t colon = open.err.rfind(": ");
  EXPECT_NE(colon, std::string::npos) << open.err;
  return open.err.substr(colon + 2, open.err.size() - colon - 3);
}

// Checks that "input.txt" in "run" is still "old\n".
inline void ExpectInputOld(const fs::path& run) {
  EXPECT_EQ(ReadFile(run / "input.txt"), "old\n");
}

// What a row of a tree expects: `file`, in "run", has the list and the
// permissions `mode`.
inline std::function<void(const fs::path&)> ListWithMode(std::string file,
                                                         unsigned mode) {
  return [file, mode](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(StatusOf(run / file).mode, mode) << std::oct << mode;
  };
}

// The same: `file` has the list and belongs to `owner`.
inline std::function<void(const fs::path&)> ListWithOwner(std::string file,
                                                          unsigned owner) {
  return [file, owner](const fs::path& run) {
    ExpectList(run / file);
    EXPECT_EQ(StatusOf(run / file).owner, owner);
  };
}

// A run in a tree of its own: the program runs in the directory "run" of a
// fresh directory that also holds "victim.txt", "old\n", which only a
// followed link may change, and whatever a case keeps outside "run".  The
// user 65534 is the plain user: CI runs as root, which no permission stops.
// Mounts are made in a mount namespace of the run's own, and vanish with
// it.  Set with the named setters; RunTreeCase runs one.
struct TreeCase {
  explicit TreeCase(std::string caseName) : name(std::move(caseName)) {}

  // Shell commands run first in "run".
  TreeCase& Setup(std::string commands) {
    setup = std::move(commands);
    return *this;
  }
  // Root is needed to set up another user's files, a device, a mount or
  // an attribute.
  TreeCase& NeedsRoot() {
    needsRoot = true;
    return *this;
  }
  // The program runs as user and group 65534.
  TreeCase& AsPlainUser() {
    asPlainUser = true;
    return *this;
  }
  // The run fails with `why`, and "../victim.txt" is unchanged.
  TreeCase& Fails(std::string why) {
    reason = std::move(why);
    return *this;
  }
  // The run does what a plain open for writing does in the same tree:
  // fails with its reason, or works and writes "../victim.txt".
  TreeCase& AsThePlainOpen() {
    asThePlainOpen = true;
    return *this;
  }
  // The program's umask.
  TreeCase& Umask(std::string mask) {
    umask = std::move(mask);
    return *this;
  }
  // The command the program runs under.
  TreeCase& Under(std::string command) {
    wrapper = std::move(command);
    return *this;
  }
  // The program runs under strace with `options`, in which "{dir}" stands
  // for "run", so that -P takes only the calls made in it.
  TreeCase& Traced(std::string options) {
    strace = std::move(options);
    return *this;
  }
  // The run's call `fault` on its new file fails, as NewFileFault says.
  TreeCase& OnTheNewFile(std::string fault) {
    newFileFault = std::move(fault);
    return *this;
  }
  // The trace of Traced shows `text`: on `lines` lines, or on any.
  TreeCase& Shows(std::string text, int lines = -1) {
    shows = std::move(text);
    showsOn = lines;
    return *this;
  }
  // A shell command, run in "run", that must succeed for the case to run.
  TreeCase& Needs(std::string command) {
    needs = std::move(command);
    return *this;
  }
  // What must hold of "run" afterwards, beyond the run's status.
  TreeCase& Then(std::function<void(const fs::path& run)> expectations) {
    check = std::move(expectations);
    return *this;
  }

  std::string name;  // what the case shows, unique in its table
  std::string setup, reason, umask, wrapper, strace, needs, newFileFault, shows;
  int showsOn = -1;
  bool needsRoot = false, asPlainUser = false, asThePlainOpen = false;
  std::function<void(const fs::path& run)> check = [](const fs::path&) {};
};

// Printed as its name in GoogleTest's messages.
inline void PrintTo(const TreeCase& row, std::ostream* os) { *os << row.name; }

// The user 65534, as a wrapper of the program.
constexpr char kAsPlainUser[] =
    "setpriv --reuid=65534 --regid=65534 --clear-groups";

// Sets *wrapper to what `c` runs the program under in `run`, with any trace
// in `trace`, or skips the test, with the reason, where this machine cannot
// run `c`.
inline void WrapperOf(const TreeCase& c, const fs::path& run,
                      const fs::path& trace, std::string* wrapper) {
  if (c.needsRoot && geteuid() != 0)
    GTEST_SKIP() << "needs root, to set up what it runs on";
  if (c.asPlainUser && !ShellSucceeds("command -v setpriv"))
    GTEST_SKIP() << "needs setpriv from util-linux, to run as a plain user";
  *wrapper = c.wrapper;
  if (!c.strace.empty()) {
    std::string options = c.strace;
    for (std::size_t at; (at = options.find("{dir}")) != std::string::npos;)
      options.replace(at, 5, fs::canonical(run).string());
    *wrapper = Strace(options, trace);
    SKIP_IF_UNTRACED(*wrapper);
  }
  if (!c.newFileFault.empty()) *wrapper += " " + NewFileFault(c.newFileFault);
  if (c.asPlainUser) *wrapper += std::string(" ") + kAsPlainUser;
}

// Checks that the trace `trace` shows `text`: on `lines` lines, or on any.
inline void ExpectShown(const std::string& trace, const std::string& text,
                        int lines) {
  std::istringstream traced(trace);
  int shown = 0;
  for (std::string line; std::getline(traced, line);)
    shown += line.find(text) != std::string::npos;
  if (lines < 0) {
    EXPECT_GT(shown, 0) << text;
  } else {
    EXPECT_EQ(shown, lines) << text;
  }
}

// The fresh tree of a TreeCase: its directory "run", beside "victim.txt",
// and, for the plain user, who may not enter the build tree, a copy of the
// program.
struct Tree {
  explicit Tree(bool forPlainUser) {
    fs::create_directory(run);
    WriteFile(top.path() / "victim.txt", "old\n");
    if (forPlainUser) {
      fs::permissions(top.path(), fs::perms(0755));
      fs::copy_file(WORDGEN_PATH, program);
    }
  }
  TempDir top;
  const fs::path run = top.path() / "run";
  const fs::path program = top.path() / "wordgen";
};

// What the plain open gives where `c` is set up, under `user`: "" where it
// works, else its reason.
inline std::string ReasonOfThePlainOpen(const TreeCase& c,
                                        const std::string& user) {
  Tree twin(false);
  fs::permissions(twin.top.path(), fs::perms(0755));
  EXPECT_TRUE(SetUpIn(twin.run, c.setup));
  return PlainOpenReason(twin.run, user);
}

// What "run" should hold once the program has run: what it holds now, and
// "input.txt".
inline Names EntriesOnceRun(const fs::path& run) {
  Names expected = EntriesOf(run);
  if (!std::binary_search(expected.begin(), expected.end(), "input.txt")) {
    expected.push_back("input.txt");
    std::sort(expected.begin(), expected.end());
  }
  return expected;
}

// Runs `c`, or skips it with the reason.
inline void RunTreeCase(const TreeCase& c) {
  Tree tree(c.asPlainUser);
  TempDir log;
  const fs::path trace = log.path() / "trace";
  std::string wrapper;
  WrapperOf(c, tree.run, trace, &wrapper);
  if (::testing::Test::IsSkipped()) return;
  if (!c.needs.empty() && !ShellSucceedsIn(tree.run, c.needs))
    GTEST_SKIP() << "needs " << c.needs;
  const std::string reason =
      c.asThePlainOpen
          ? ReasonOfThePlainOpen(c, c.asPlainUser ? kAsPlainUser : "")
          : c.reason;
  ASSERT_TRUE(SetUpIn(tree.run, c.setup));
  const Names expected = EntriesOnceRun(tree.run);
  const Result result =
      RunInShell(tree.run, c.umask.empty() ? "" : "umask " + c.umask, wrapper,
                 "", c.asPlainUser ? tree.program.string() : WORDGEN_PATH);
  if (!reason.empty()) {
    ExpectFailed(result, reason);
    EXPECT_EQ(ReadFile(tree.top.path() / "victim.txt"), "old\n");
  } else {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    if (c.asThePlainOpen) ExpectList(tree.top.path() / "victim.txt");
  }
  c.check(tree.run);
  EXPECT_EQ(EntriesOf(tree.run), expected);
  if (!c.shows.empty()) ExpectShown(ReadFile(trace), c.shows, c.showsOn);
}

// The rows of every table of trees, each instantiated by its own file.
class WordgenTreeTest : public ::testing::TestWithParam<TreeCase> {};

#endif

#endif  // WORDGEN_TESTS_END_TO_END_SUPPORT_H_
