// Runs the built program, as a user would, in fresh temporary directories.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <utility>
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
// Runs `program` in `dir` through the shell, after the shell commands
// `setup` (empty for none), under the command `wrapper` (empty for none),
// with the arguments `args`.  A program ended by a signal gives the
// status 128 + its number, as the shell gives it.
Result RunInShell(const fs::path& dir, const std::string& setup,
                  const std::string& wrapper, const std::string& args = "",
                  const std::string& program = WORDGEN_PATH) {
  TempDir output;
  const fs::path out = output.path() / "out", err = output.path() / "err";
  const std::string command = "cd '" + dir.string() + "' && " +
                              (setup.empty() ? "" : setup + " && ") + wrapper +
                              " '" + program + "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          ReadFile(out), ReadFile(err)};
}

Result RunWordgen(const fs::path& dir) { return RunInShell(dir, "", ""); }

// What the shell command `command`, which must succeed, prints on stdout.
std::string ShellOutput(const std::string& command) {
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

bool ShellSucceeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// strace, as a wrapper of the program that stops it at a system call, with
// its trace in `log`; "" where strace is missing or may not trace here.
// Signals that the shell ignored would stay ignored: env restores them.
// LeakSanitizer cannot work in a traced program, and would fail the run,
// and libfaketime, where the clock is stopped too, is preloaded ahead of
// AddressSanitizer's runtime.
std::string Strace(const std::string& options,
                   const fs::path& log = "/dev/null") {
  if (!ShellSucceeds("strace -o /dev/null true")) return "";
  return "env --default-signal "
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 strace -o '" +
         log.string() + "' " + options;
}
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

// The clock second as the program reads it.
std::int64_t ClockSecond() {
#ifdef _WIN32
  return _time64(nullptr);
#else
  return std::time(nullptr);
#endif
}

// The list is the one of the clock second it was written in: where the
// second is the same before and after a run, the file is exactly the
// generator's list for that second, with this system's line ends.
TEST(WordgenTest, TheListIsTheOneOfItsSecond) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    TempDir dir;
    const std::int64_t before = ClockSecond();
    ASSERT_EQ(RunWordgen(dir.path()).status, 0);
    if (ClockSecond() != before) continue;
    const std::string list =
        WordGenerator::Words(static_cast<std::uint32_t>(before));
    std::string expected;
    for (char c : list) expected += c == '\n' ? kLineEnd : std::string(1, c);
    EXPECT_EQ(ReadFile(dir.path() / "input.txt"), expected);
    return;
  }
  GTEST_SKIP() << "the second turned during each of 10 runs";
}

TEST(WordgenTest, ADirectoryInTheWayIsReported) {
  TempDir dir;
  fs::create_directory(dir.path() / "input.txt");
  ExpectFailed(RunWordgen(dir.path()), "Is a directory");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "input.txt"));
}

#ifdef _WIN32
// A reader that holds "input.txt" open as the C runtime does, sharing read
// and write but not delete, reads the whole list once the run is over.
TEST(WordgenTest, AFileHeldOpenIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir.path() / "input.txt", std::string(20000, '9') + "\n");
  HANDLE held = CreateFileW((dir.path() / "input.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  const Result run = RunWordgen(dir.path());

  std::string list(30000, '\0');
  DWORD read = 0;
  ReadFile(held, list.data(), static_cast<DWORD>(list.size()), &read, nullptr);
  CloseHandle(held);
  list.resize(read);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(IsWholeList(list, kLineEnd));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// A read-only file is refused, as a plain open for writing refuses it.
TEST(WordgenTest, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const fs::path file = dir.path() / "input.txt";
  WriteFile(file, "old\n");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ExpectFailed(RunWordgen(dir.path()), "Permission denied");
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(file), "old\n");
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// The owner, group and DACL of `path`, as text.
std::wstring SecurityOf(const fs::path& path) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION |
                                     GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr,
                            nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return L"(unreadable)";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, parts, &text, nullptr);
  std::wstring result = text ? text : L"(unconvertible)";
  LocalFree(text);
  LocalFree(descriptor);
  return result;
}

// Gives `path` the DACL written as `sddl`, not inherited.
bool SetDacl(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD error = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return error == ERROR_SUCCESS;
}

// The list is written in place, as the C runtime's "w" open writes it, so
// the file keeps its attributes and security, and nothing is made beside
// it, even with a virus scanner or indexer about: here a thread that holds
// every file it finds in the directory open, as one does, sharing read and
// write but not delete.  A second run works as the first did.  (Wine makes
// a file's DACL from its Unix mode.)
TEST(WordgenTest, TheFileKeepsItsAttributesAndSecurity) {
  struct Case {
    const char* name;
    bool exists;
    DWORD attributes;
    const wchar_t* dacl;
  };
  const Case cases[] = {
      {"no input.txt", false, 0, nullptr},
      {"a plain file", true, FILE_ATTRIBUTE_NORMAL, nullptr},
      {"hidden, system", true, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
       nullptr},
      {"a DACL of its own", true, FILE_ATTRIBUTE_NORMAL,
       L"D:P(A;;FA;;;WD)(A;;FA;;;SY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "input.txt";
    if (c.exists) {
      WriteFile(file, "old\n");
      ASSERT_TRUE(SetFileAttributesW(file.c_str(), c.attributes));
      if (c.dacl) {
        ASSERT_TRUE(SetDacl(file, c.dacl));
      }
    }
    const std::wstring security = c.exists ? SecurityOf(file) : L"";
    std::atomic<bool> running{true};
    std::vector<std::string> seen;  // by the scanner, but for input.txt
    std::thread scanner([&] {
      std::vector<HANDLE> held;
      while (running) {
        for (const std::string& name : dir.Entries()) {
          HANDLE handle =
              CreateFileW((dir.path() / name).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (handle == INVALID_HANDLE_VALUE) continue;
          held.push_back(handle);
          if (name != "input.txt") seen.push_back(name);
        }
      }
      for (HANDLE handle : held) CloseHandle(handle);
    });
    const Result first = RunWordgen(dir.path());
    const Result second = RunWordgen(dir.path());
    running = false;
    scanner.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(IsWholeList(ReadFile(file), kLineEnd));
    EXPECT_EQ(dir.Entries(), Names{"input.txt"});
    EXPECT_EQ(seen, Names{});
    if (!c.exists) continue;
    const DWORD kWritten = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & ~kWritten,
              c.attributes & ~kWritten);
    EXPECT_EQ(SecurityOf(file), security);
  }
}

// A reader that opens "input.txt" again and again as the C runtime's "r"
// does, sharing read and write but not delete, is never refused while runs
// write it.
TEST(WordgenTest, AReaderIsNeverRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "input.txt";
  WriteFile(file, "old\n");
  std::atomic<bool> running{true};
  int opens = 0, refused = 0;
  std::thread reader([&] {
    while (running) {
      HANDLE handle = CreateFileW(
          file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ++opens;
      if (handle == INVALID_HANDLE_VALUE) {
        ++refused;
      } else {
        CloseHandle(handle);
      }
    }
  });
  for (int run = 0; run < 50; ++run) {
    const Result result = RunWordgen(dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
  }
  running = false;
  reader.join();
  EXPECT_EQ(refused, 0) << "of " << opens << " opens";
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}
#else
struct FileStatus {
  unsigned mode, owner, group;
  std::uintmax_t links;
};

FileStatus StatusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid,
          static_cast<std::uintmax_t>(info.st_nlink)};
}

// What a plain open for writing gives in `dir`, run under `wrapper`:
// bash's ": >input.txt", which opens as fopen's "w" does.  "" where it
// works, else the system's reason, which ends bash's message (dash has
// words of its own for some).
std::string PlainOpenReason(const fs::path& dir, const std::string& wrapper) {
  const Result open = RunInShell(dir, "", wrapper, "-c ': >input.txt'", "bash");
  if (open.status == 0) return "";
  const std::size_t colon = open.err.rfind(": ");
  EXPECT_NE(colon, std::string::npos) << open.err;
  return open.err.substr(colon + 2, open.err.size() - colon - 3);
}

// A row whose reason is this one expects what the plain open gives.
const char kAsThePlainOpen[] = "as the plain open";

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_ino;
}

TEST(WordgenTest, NewFileHasTheDefaultPermissions) {
  TempDir created, replaced;
  WriteFile(replaced.path() / "input.txt", "old\n");
  chmod((replaced.path() / "input.txt").c_str(), 0604);
  ASSERT_EQ(RunInShell(created.path(), "umask 027", "").status, 0);
  ASSERT_EQ(RunInShell(replaced.path(), "umask 027", "").status, 0);
  EXPECT_EQ(StatusOf(created.path() / "input.txt").mode, 0640u);
  EXPECT_EQ(StatusOf(replaced.path() / "input.txt").mode, 0604u);
}

// Cases where a rename would lose what "input.txt" had or could not happen,
// and links that must not be followed.  Each runs in the directory "run" of
// a fresh directory that also holds "victim.txt", which only a followed
// link may change, and files a case keeps outside "run".  The user 65534 is
// the plain user: CI runs as root, which no permission stops.  Mounts are
// made in a mount namespace of the run's own, and vanish with it.
TEST(WordgenTest, ReplacingKeepsWhatTheFileHad) {
  const std::string longName(255, 'n');
  // The major and minor numbers of the null device.
  struct stat null {};
  stat("/dev/null", &null);
  const std::string nullDevice = std::to_string(major(null.st_rdev)) + " " +
                                 std::to_string(minor(null.st_rdev));
  struct Case {
    const char* name;
    std::string setup;   // shell commands run first in "run"
    bool needsRoot;      // to set up another user's files
    bool asPlainUser;    // the program runs as user and group 65534
    const char* reason;  // of the failure; nullptr for a run that works
    std::function<void(const fs::path& run)> check;
    const char* umask = nullptr;    // the program's; nullptr for the tests'
    const char* wrapper = nullptr;  // what the program runs under, if any
    const char* needs = nullptr;    // a shell command that must succeed
  };
  const auto list = [](const fs::path& file) {
    EXPECT_TRUE(IsWholeList(ReadFile(file))) << file;
  };
  const auto mode = [](const fs::path& file) { return StatusOf(file).mode; };
  // The ACL, extended attributes and inode number of "input.txt" in "run",
  // as the ACL and attribute tools show them.
  const std::string attributes =
      "{ getfacl -p input.txt && getfattr -d -m - input.txt && "
      "stat -c %i input.txt; }";
  const auto inodeOf = [](const std::string& shown) {
    return shown.substr(shown.rfind('\n', shown.size() - 2) + 1);
  };
  // Whether "input.txt" in "run" has the ACL and attributes it had, which
  // the setup kept in "../attributes", and was renamed into place.
  const auto sameAttributes = [&](const fs::path& run) {
    list(run / "input.txt");
    const std::string before = ReadFile(run / "../attributes");
    const std::string after =
        ShellOutput("cd '" + run.string() + "' && " + attributes);
    EXPECT_EQ(after.substr(0, after.size() - inodeOf(after).size()),
              before.substr(0, before.size() - inodeOf(before).size()));
    EXPECT_NE(inodeOf(after), inodeOf(before)) << "not renamed";
  };
  const char* aclTools =
      "command -v setfacl && command -v setfattr && touch ../probe && "
      "setfacl -m u:1234:r ../probe && setfattr -n user.x -v 1 ../probe";
  // Runs the program with a file mounted on "input.txt": "../bound.txt".
  const char* boundIn =
      "unshare --mount sh -c "
      "'mount --bind ../bound.txt input.txt && exec \"$0\"'";
  // Runs the program with "../fake" in place of its /proc/self/fd, where
  // the kernel tells where each open file is.
  const char* fakeFds =
      "unshare --mount sh -c "
      "'mount --bind ../fake /proc/$$/fd && exec \"$0\"'";
  // Whether "../victim.txt" has the list and was written in place.
  const auto victimInPlace = [&](const fs::path& run) {
    list(run / "../victim.txt");
    EXPECT_EQ(std::to_string(InodeOf(run / "../victim.txt")) + "\n",
              ReadFile(run / "../inode"));
  };
  const std::string statxRefused = Strace("-e inject=statx:error=EPERM");
  const Case cases[] = {
      {"a private file keeps its mode, owner and group",
       "echo old >input.txt && chown 65534:65534 input.txt && "
       "chmod 0600 input.txt",
       true, false, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         const FileStatus status = StatusOf(run / "input.txt");
         EXPECT_EQ(status.mode, 0600u);
         EXPECT_EQ(status.owner, 65534u);
         EXPECT_EQ(status.group, 65534u);
       }},
      {"set-id bits outlive the change of owner",
       "echo old >input.txt && chown 65534:65534 input.txt && "
       "chmod 06755 input.txt",
       true, false, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(mode(run / "input.txt"), 06755u);
       }},
      {"every hard link gets the new list, and no tail of the old one",
       "printf '%0100000d\\n' 0 >input.txt && ln input.txt other.txt", false,
       false, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(ReadFile(run / "other.txt"), ReadFile(run / "input.txt"));
         EXPECT_EQ(StatusOf(run / "input.txt").links, 2u);
       }},
      {"a directory the user may not write to",
       "echo old >input.txt && chown 65534 input.txt && chmod 0555 .", true,
       true, nullptr, [&](const fs::path& run) { list(run / "input.txt"); }},
      {"another user's file in a sticky directory",
       "chmod 1777 . && echo old >input.txt && chmod 0666 input.txt", true,
       true, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(StatusOf(run / "input.txt").owner, 0u);
       }},
      {"a file the user may not write",
       "chown 65534 . && echo old >input.txt && chown 65534:65534 input.txt && "
       "chmod 0444 input.txt",
       true, true, "Permission denied",
       [](const fs::path& run) {
         EXPECT_EQ(ReadFile(run / "input.txt"), "old\n");
       }},
      {"a read-only file, for root",
       "echo old >input.txt && chmod 0444 input.txt", true, false, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(mode(run / "input.txt"), 0444u);
       }},
      {"a new file under umask 0222", "chown 65534 .", true, true, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(mode(run / "input.txt"), 0444u);
       },
       "0222"},
      // A null device, made here: a fault must not replace the system's.
      {"a device node", "mknod input.txt c " + nullDevice, true, false, nullptr,
       [](const fs::path& run) {
         EXPECT_TRUE(
             fs::is_character_file(fs::symlink_status(run / "input.txt")));
       }},
      {"a link to a device node",
       "mknod null c " + nullDevice + " && ln -s null input.txt", true, false,
       nullptr,
       [](const fs::path& run) {
         EXPECT_TRUE(fs::is_symlink(run / "input.txt"));
         EXPECT_TRUE(fs::is_character_file(fs::symlink_status(run / "null")));
       }},
      {"a link to a name of the longest length",
       "echo old >" + longName + " && ln -s " + longName + " input.txt", false,
       false, nullptr, [&](const fs::path& run) { list(run / longName); }},
      {"another user's link in a sticky directory",
       "chmod 1777 . && ln -s ../victim.txt input.txt && "
       "chown -h 65534:65534 input.txt",
       true, false, "Permission denied", [](const fs::path&) {}},
      {"one's own link in a sticky directory",
       "chmod 1777 . && ln -s ../victim.txt input.txt", false, false, nullptr,
       [&](const fs::path& run) { list(run / "../victim.txt"); }},
      {"another user's link in a sticky directory others may not write",
       "chmod 1755 . && ln -s ../victim.txt input.txt && "
       "chown -h 65534:65534 input.txt",
       true, false, nullptr,
       [&](const fs::path& run) { list(run / "../victim.txt"); }},
      {"the sticky directory's owner's link",
       "chmod 1777 . && ln -s ../victim.txt input.txt && chown 65534 . && "
       "chown -h 65534 input.txt",
       true, false, nullptr,
       [&](const fs::path& run) { list(run / "../victim.txt"); }},
      // Links past the first are the kernel's to judge, by the system's
      // setting, and a path that the kernel refuses is refused with its
      // reason: these rows expect what the plain open gives.
      {"another user's link further on in a chain",
       "mkdir -m 1777 shared && ln -s ../../victim.txt shared/hop && "
       "chown -h 65534 shared/hop && ln -s shared/hop input.txt",
       true, false, kAsThePlainOpen, [](const fs::path&) {}},
      {"another user's link to a directory on the way",
       "mkdir -m 1777 shared && ln -s ../.. shared/up && "
       "chown -h 65534 shared/up && ln -s shared/up/victim.txt input.txt",
       true, false, kAsThePlainOpen, [](const fs::path&) {}},
      {"a link to a file with a slash after it",
       "ln -s ../victim.txt/ input.txt", false, false, kAsThePlainOpen,
       [](const fs::path&) {}},
      {"a link to a file's \".\"", "ln -s ../victim.txt/. input.txt", false,
       false, kAsThePlainOpen, [](const fs::path&) {}},
      {"a link through a file and back",
       "ln -s ../victim.txt/../victim.txt input.txt", false, false,
       kAsThePlainOpen, [](const fs::path&) {}},
      {"a link into a directory the user may not search, slash after it",
       "mkdir -m 0700 ../d0 && mkdir ../d0/e && ln -s ../d0/e/ input.txt", true,
       true, kAsThePlainOpen, [](const fs::path&) {}},
      {"a link to \".\" of a directory the user may not search",
       "mkdir -m 0700 ../d0 && ln -s ../d0/. input.txt", true, true,
       kAsThePlainOpen, [](const fs::path&) {}},
      {"a link to a missing name with a slash after it",
       "ln -s new.txt/ input.txt", false, false, kAsThePlainOpen,
       [](const fs::path&) {}},
      {"a link to \"./\"", "ln -s ./ input.txt", false, false, kAsThePlainOpen,
       [](const fs::path&) {}},
      {"a link to \"../\"", "ln -s ../ input.txt", false, false,
       kAsThePlainOpen, [](const fs::path&) {}},
      {"an ACL and an extended attribute",
       "echo old >input.txt && chmod 0640 input.txt && "
       "setfacl -m u:1234:rw input.txt && "
       "setfattr -n user.note -v kept input.txt && " +
           attributes + " >../attributes",
       false, false, nullptr, sameAttributes, nullptr, nullptr, aclTools},
      {"no ACL from the directory's default ACL",
       "echo old >input.txt && setfacl -d -m u:1234:rw . && " + attributes +
           " >../attributes",
       false, false, nullptr, sameAttributes, nullptr, nullptr, aclTools},
      {"a file mounted in its place",
       "echo old >../bound.txt && touch input.txt", true, false, nullptr,
       [&](const fs::path& run) {
         list(run / "../bound.txt");
         EXPECT_EQ(ReadFile(run / "input.txt"), "");
       },
       nullptr, boundIn, "unshare --mount true"},
      // Where the kernel cannot tell where the file that a link leads to
      // is, or names another file, the file is written in place.  Every
      // descriptor the program may get names "other.txt".
      {"a link, where the kernel cannot tell where its file is",
       "ln -s ../victim.txt input.txt && mkdir ../fake && "
       "stat -c %i ../victim.txt >../inode",
       true, false, nullptr, victimInPlace, nullptr, fakeFds,
       "unshare --mount true"},
      {"a link, where the kernel names another file for its file",
       "ln -s ../victim.txt input.txt && echo other >other.txt && "
       "mkdir ../fake && for fd in $(seq 3 99); do "
       "ln -s \"$PWD/other.txt\" ../fake/$fd; done && "
       "stat -c %i ../victim.txt >../inode",
       true, false, nullptr,
       [&](const fs::path& run) {
         victimInPlace(run);
         EXPECT_EQ(ReadFile(run / "other.txt"), "other\n");
       },
       nullptr, fakeFds, "unshare --mount true"},
      {"a writable file mounted in a read-only directory",
       "echo old >../bound.txt && touch input.txt", true, false, nullptr,
       [&](const fs::path& run) { list(run / "../bound.txt"); }, nullptr,
       "unshare --mount sh -c 'mount --bind \"$PWD\" \"$PWD\" && "
       "mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\" && "
       "mount --bind ../bound.txt input.txt && exec \"$0\"'",
       "unshare --mount true"},
      {"an owner that the user namespace does not know",
       "echo old >input.txt && chown 1234:1234 input.txt && "
       "chmod 0666 input.txt",
       true, false, nullptr,
       [&](const fs::path& run) {
         list(run / "input.txt");
         EXPECT_EQ(StatusOf(run / "input.txt").owner, 1234u);
       },
       nullptr, "unshare --user --map-root-user",
       "unshare --user --map-root-user true"},
      // What the run leaves is compared after the check, which lets the
      // directory shrink again.
      {"a directory that only grows", "echo old >input.txt && chattr +a .",
       true, false, nullptr,
       [&](const fs::path& run) {
         EXPECT_TRUE(ShellSucceeds("chattr -a '" + run.string() + "'"));
         list(run / "input.txt");
       },
       nullptr, nullptr,
       "mkdir ../probe && chattr +a ../probe && chattr -a ../probe"},
      // Some sandboxes refuse statx, which tells that the directory only
      // grows; the run must find it out another way.
      {"a directory that only grows, where statx is refused",
       "echo old >input.txt && chattr +a .", true, false, nullptr,
       [&](const fs::path& run) {
         EXPECT_TRUE(ShellSucceeds("chattr -a '" + run.string() + "'"));
         list(run / "input.txt");
       },
       nullptr, statxRefused.c_str(),
       "strace -o /dev/null true && mkdir ../probe && chattr +a ../probe && "
       "chattr -a ../probe"},
      // Nor may a plain user read it: its flags cannot be read at all.
      {"a directory that only grows and cannot tell so",
       "echo old >input.txt && chown 65534 input.txt && chmod 0333 . && "
       "chattr +a .",
       true, true, nullptr,
       [&](const fs::path& run) {
         EXPECT_TRUE(ShellSucceeds("chattr -a '" + run.string() + "'"));
         list(run / "input.txt");
       },
       nullptr, statxRefused.c_str(),
       "strace -o /dev/null true && mkdir ../probe && chattr +a ../probe && "
       "chattr -a ../probe"},
  };
  const bool root = geteuid() == 0;
  const bool setpriv = ShellSucceeds("command -v setpriv");
  std::string skipped;  // "; " and the name of each case skipped, and why
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.needsRoot && !root) || (c.asPlainUser && !setpriv)) {
      skipped += std::string("; ") + c.name +
                 " (needs root to set up another user's files, or setpriv "
                 "from util-linux to run as one)";
      continue;
    }
    TempDir top;
    const fs::path run = top.path() / "run", program = top.path() / "wordgen";
    fs::create_directory(run);
    if (c.needs && !ShellSucceeds("cd '" + run.string() + "' && " + c.needs)) {
      skipped += std::string("; ") + c.name + " (needs " + c.needs + ")";
      continue;
    }
    WriteFile(top.path() / "victim.txt", "old\n");
    const std::string user =
        c.asPlainUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups"
                      : "";
    const std::string wrapper =
        std::string(c.wrapper ? c.wrapper : "") + " " + user;
    if (c.asPlainUser) {
      // A plain user may not enter the build tree: it gets a copy.
      fs::permissions(top.path(), fs::perms(0755));
      fs::copy_file(WORDGEN_PATH, program);
    }
    const std::string setup = "cd '" + run.string() + "' && " + c.setup;
    // The plain open's answer, in a tree set up the same way.
    std::string reason = c.reason ? c.reason : "";
    if (c.reason == kAsThePlainOpen) {
      TempDir twin;
      fs::permissions(twin.path(), fs::perms(0755));
      fs::create_directory(twin.path() / "run");
      WriteFile(twin.path() / "victim.txt", "old\n");
      ASSERT_EQ(std::system(("cd '" + (twin.path() / "run").string() + "' && " +
                             c.setup)
                                .c_str()),
                0);
      reason = PlainOpenReason(twin.path() / "run", user);
    }
    ASSERT_EQ(std::system(setup.c_str()), 0);
    // What the run may add is "input.txt", where there was none.
    Names expected = EntriesOf(run);
    if (!std::binary_search(expected.begin(), expected.end(), "input.txt")) {
      expected.push_back("input.txt");
      std::sort(expected.begin(), expected.end());
    }
    const Result result =
        RunInShell(run, c.umask ? std::string("umask ") + c.umask : "", wrapper,
                   "", c.asPlainUser ? program : WORDGEN_PATH);
    if (!reason.empty()) {
      ExpectFailed(result, reason.c_str());
      EXPECT_EQ(ReadFile(top.path() / "victim.txt"), "old\n");
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out + result.err, "");
      if (c.reason == kAsThePlainOpen) list(top.path() / "victim.txt");
    }
    c.check(run);
    EXPECT_EQ(EntriesOf(run), expected);
  }
  if (!skipped.empty()) GTEST_SKIP() << "skipped" << skipped;
}

// A FIFO is written through, not replaced: its reader gets the whole list.
TEST(WordgenTest, AFifoIsWrittenThrough) {
  TempDir dir;
  const fs::path fifo = dir.path() / "input.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened without waiting for a writer, so that wordgen finds a reader;
  // the pipe holds the whole list until it is read.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const Result run = RunWordgen(dir.path());

  std::string list;
  char buffer[4096];
  for (ssize_t size; (size = read(reader, buffer, sizeof buffer)) > 0;)
    list.append(buffer, static_cast<std::size_t>(size));
  close(reader);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(list));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// The prefix that runs a command with the clock stopped at `when`, in UTC,
// as the README says to write a chosen second's list again; "" when
// libfaketime is not installed.
std::string FrozenClock(const char* when) {
  if (!ShellSucceeds("command -v faketime")) return "";
  // AddressSanitizer wants to be first in the library list; libfaketime
  // is preloaded ahead of it and does no harm there with GCC's runtime.
  return std::string(
             "ASAN_OPTIONS=verify_asan_link_order=0 TZ=UTC faketime -f '") +
         when + "'";
}

// The list depends on the clock second alone: not on the arguments, and the
// same as the generator writes for that second as a seed.
TEST(WordgenTest, TheClockSecondAloneChoosesTheList) {
  const std::string at = FrozenClock("2026-01-01 00:00:00");
  const std::string later = FrozenClock("2026-01-01 00:00:01");
  if (at.empty()) GTEST_SKIP() << "faketime is not installed";
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "libfaketime calls itself without end under clang's "
               << "AddressSanitizer runtime, and the run hangs";
#endif
#endif
  TempDir first, again, withArgs, next;
  ASSERT_EQ(RunInShell(first.path(), "", at).status, 0);
  ASSERT_EQ(RunInShell(again.path(), "", at).status, 0);
  const Result argued = RunInShell(withArgs.path(), "", at, "-h --help x 42");
  ASSERT_EQ(RunInShell(next.path(), "", later).status, 0);

  const std::string list = ReadFile(first.path() / "input.txt");
  EXPECT_EQ(list, WordGenerator::Words(1767225600));  // 2026-01-01 00:00:00Z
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
    SCOPED_TRACE("the file size limit is hit part-way");
    TempDir dir;
    WriteFile(dir.path() / "input.txt", "old\n");
    ExpectFailed(RunInShell(dir.path(), "ulimit -f 4", ""), "File too large");
    EXPECT_EQ(dir.Entries(), Names{"input.txt"});
    EXPECT_EQ(ReadFile(dir.path() / "input.txt"), "old\n");
  }
  {
    SCOPED_TRACE("the same, through a link to a file in another directory");
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.path() / "sub" / "real.txt", "old\n");
    fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
    ExpectFailed(RunInShell(dir.path(), "ulimit -f 4", ""), "File too large");
    EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
    EXPECT_EQ(EntriesOf(dir.path() / "sub"), Names{"real.txt"});
    EXPECT_EQ(ReadFile(dir.path() / "sub" / "real.txt"), "old\n");
  }
#ifdef __linux__
  {
    SCOPED_TRACE("no file can be created");
    ExpectFailed(RunWordgen("/proc"), "No such file or directory");
    EXPECT_FALSE(fs::exists("/proc/input.txt"));
  }
#else
  GTEST_SKIP() << "the case in /proc, where no file can be created, "
               << "needs Linux";
#endif
}

// Repeated runs, two at a time, replace the file while another process
// reads it: every read finds a whole list, whether "input.txt" is the file
// or a link to a file in another directory.
TEST(WordgenTest, AReaderNeverSeesAPartialList) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a link" : "the file itself");
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    if (throughLink)
      fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
    ASSERT_EQ(RunWordgen(dir.path()).status, 0);
    std::atomic<int> writing{2};
    Result runs[2];
    std::vector<std::thread> writers;
    for (Result& result : runs) {
      writers.emplace_back([&] {
        result = RunInShell(dir.path(), "", "for i in $(seq 20); do",
                            "|| exit 1; done");
        --writing;
      });
    }
    int reads = 0, partial = 0;
    while (writing > 0) {
      ++reads;
      if (!IsWholeList(ReadFile(dir.path() / "input.txt"))) ++partial;
    }
    for (std::thread& writer : writers) writer.join();
    for (const Result& result : runs) EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
    EXPECT_EQ(fs::is_symlink(dir.path() / "input.txt"), throughLink);
    EXPECT_EQ(EntriesOf(dir.path() / "sub"),
              throughLink ? Names{"real.txt"} : Names{});
  }
}

// A signal that comes while the new file exists waits until the file is
// renamed into place, and one that comes while a regular file is written
// in place waits until it is whole: either still ends the run, and leaves
// the whole list and no temporary file.  strace sends it as the new file is
// given the old one's mode, or as the file with two links is emptied.
TEST(WordgenTest, ASignalLeavesTheWholeListAndNoTemporaryFile) {
  struct Case {
    int number;
    const char* name;
    const char* call;
    const char* setup;
    Names entries;
  };
  const Case cases[] = {
      {SIGHUP, "HUP", "fchmod", "echo old >input.txt", {"input.txt"}},
      {SIGINT, "INT", "fchmod", "echo old >input.txt", {"input.txt"}},
      {SIGTERM, "TERM", "fchmod", "echo old >input.txt", {"input.txt"}},
      {SIGTERM,
       "TERM",
       "ftruncate",
       "echo old >input.txt && ln input.txt other.txt",
       {"input.txt", "other.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.call);
    const std::string strace =
        Strace(std::string("-e inject=") + c.call + ":signal=SIG" + c.name);
    if (strace.empty()) GTEST_SKIP() << "strace is missing or may not trace";
    TempDir dir;
    const Result run = RunInShell(dir.path(), c.setup, strace);
    EXPECT_EQ(run.status, 128 + c.number) << run.err;
    EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
    EXPECT_EQ(dir.Entries(), c.entries);
  }
}

// The new file that replaces a private one is private from the start, not
// only once it has the old file's mode: no one may open it meanwhile.
// strace holds the run up as it gives the new file its owner, and the test
// looks at the file then.
TEST(WordgenTest, TheNewFileIsPrivateFromTheStart) {
  const std::string strace =
      Strace("-e trace=fchown -e inject=fchown:delay_enter=300000");
  if (strace.empty()) GTEST_SKIP() << "strace is missing or may not trace";
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  chmod((dir.path() / "input.txt").c_str(), 0600);
  std::atomic<bool> running{true};
  Result run;
  std::thread runner([&] {
    run = RunInShell(dir.path(), "umask 022", strace);
    running = false;
  });
  std::string seen;  // the first new file seen, and its mode
  while (running && seen.empty()) {
    for (const std::string& name : dir.Entries()) {
      struct stat info;
      if (name.rfind(".wordgen-", 0) == 0 &&
          lstat((dir.path() / name).c_str(), &info) == 0) {
        std::ostringstream mode;
        mode << name << " " << std::oct << (info.st_mode & 07777);
        seen = mode.str();
      }
    }
  }
  runner.join();
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(seen.empty()) << "no new file was seen";
  EXPECT_EQ(seen.substr(seen.find(' ') + 1), "600") << seen;
}

// The number of the first `call` on the new file, or of the one that
// creates it, counted as strace's when= counts calls, in a run under the
// wrapper `strace` that replaces "input.txt"; 0 if there is none.  The
// program makes the same calls each time, and so does a sanitizer's
// runtime, which writes for its own ends.
int CallOnTheNewFile(const std::string& strace, const std::string& call) {
  TempDir dir, log;
  WriteFile(dir.path() / "input.txt", "old\n");
  const fs::path trace = log.path() / "trace";
  EXPECT_EQ(
      RunInShell(dir.path(), "",
                 strace + " -o '" + trace.string() + "' -y -e trace=" + call)
          .status,
      0);
  std::istringstream lines(ReadFile(trace));
  int calls = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(call + "(", 0) != 0) continue;
    ++calls;
    if (line.find("/.wordgen-") < line.find('>') ||
        line.find(", \".wordgen-") != std::string::npos)
      return calls;
  }
  return 0;
}

// A fault injected by strace at each step of the rename.  A step before the
// list is written to the new file falls back to the in-place write, which
// then works; a failure to write or close the list keeps the old file and
// fails with the step's reason, whatever it is.  In an injection "{dir}"
// is the run's directory, so that -P takes only the calls made in it: the
// first openat there opens "input.txt", the next creates the new file.
// "{write}" and "{close}" are the numbers of the new file's write and close.
TEST(WordgenTest, AFailedStepKeepsTheOldFileOrWritesInPlace) {
  enum Outcome { kRenamed, kInPlace, kKept };
  struct Case {
    const char* step;
    std::string inject;
    Outcome outcome;
    const char* reason = nullptr;  // of the failure, for kKept
    const char* setup = "echo old >input.txt";
    const char* shows = nullptr;  // in the trace, if anything
    const char* needs = nullptr;  // a shell command that must succeed
  };
  const std::string probe = Strace("");
  if (probe.empty()) GTEST_SKIP() << "strace is missing or may not trace";
  const std::string write = std::to_string(CallOnTheNewFile(probe, "write"));
  const std::string close = std::to_string(CallOnTheNewFile(probe, "close"));
  ASSERT_NE(write, "0") << "the new file's write was not found";
  ASSERT_NE(close, "0") << "the new file's close was not found";
  const Case cases[] = {
      {"create: no free inode", "-P {dir} -e inject=openat:error=ENOSPC:when=2",
       kInPlace},
      {"owner", "-e inject=fchown:error=EPERM", kInPlace},
      {"mode", "-e inject=fchmod:error=EINVAL", kInPlace},
      {"attributes", "-e inject=fsetxattr:error=EOPNOTSUPP", kInPlace, nullptr,
       "echo old >input.txt && setfattr -n user.note -v kept input.txt",
       nullptr,
       "command -v setfattr && touch probe && "
       "setfattr -n user.x -v 1 probe && rm probe"},
      {"write: a read-only file system",
       "-e inject=write:error=EROFS:when={write}", kKept,
       "Read-only file system"},
      {"write: no space left", "-e inject=write:error=ENOSPC:when={write}",
       kKept, "No space left on device"},
      {"write: interrupted", "-e inject=write:error=EINTR:when={write}",
       kRenamed},
      {"write: no progress", "-e inject=write:retval=0:when={write}", kKept,
       "Input/output error"},
      {"close: over quota", "-e inject=close:error=EDQUOT:when={close}", kKept,
       "Disk quota exceeded"},
      {"rename: a file mounted in its place",
       "-P {dir} -e inject=renameat:error=EBUSY", kInPlace},
      {"rename to a missing name, where the file system must replace",
       "-P {dir} -e inject=renameat2:error=EINVAL", kRenamed, nullptr, "true",
       "\"input.txt\") = 0"},
      {"no random source for the name", "-e inject=getrandom:error=ENOSYS",
       kRenamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir, log;
    if (c.needs &&
        !ShellSucceeds("cd '" + dir.path().string() + "' && " + c.needs)) {
      std::cout << "skipped: " << c.step << " (needs " << c.needs << ")\n";
      continue;
    }
    ASSERT_EQ(
        std::system(("cd '" + dir.path().string() + "' && " + c.setup).c_str()),
        0);
    const fs::path input = dir.path() / "input.txt";
    const bool existed = fs::exists(input);
    const ino_t before = InodeOf(input);
    std::string inject = c.inject;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{dir}", dir.path().string()},
          {"{write}", write},
          {"{close}", close}}) {
      const std::size_t at = inject.find(name);
      if (at != std::string::npos) inject.replace(at, name.size(), value);
    }
    const fs::path trace = log.path() / "trace";
    const Result run = RunInShell(dir.path(), "", Strace(inject, trace));
    if (c.outcome == kKept) {
      ExpectFailed(run, c.reason);
      EXPECT_EQ(ReadFile(input), "old\n");
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out + run.err, "");
      EXPECT_TRUE(IsWholeList(ReadFile(input)));
    }
    if (existed) {
      EXPECT_EQ(InodeOf(input) == before, c.outcome != kRenamed)
          << "renamed into place, or not";
    }
    if (c.shows) {
      EXPECT_NE(ReadFile(trace).find(c.shows), std::string::npos) << c.shows;
    }
    EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  }
}

// Whether a process other than this one has `file` open.
bool OpenElsewhere(const fs::path& file) {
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
      if (fs::read_symlink(fd->path(), ignored) == file) return true;
    }
  }
  return false;
}

// Another run renames its list over "input.txt" after this run opened the
// old file, and before it looked at it: the old file then no longer has
// that name.  Writing it would change it under a reader that holds it, or
// under its other names, and the list would not be in "input.txt"; the run
// must start over on the file that has the name now.  strace holds the run
// up at its open of "input.txt", and the other run is a plain mv.  The
// reader's descriptor is not inherited, which would make the run look as if
// it had the file open from its start.
TEST(WordgenTest, AFileThatLostItsNameIsNotWritten) {
  const std::string strace =
      Strace("-P input.txt -e inject=openat:delay_exit=2000000:when=1");
  if (strace.empty()) GTEST_SKIP() << "strace is missing or may not trace";
  for (const Names& others : {Names{}, Names{"a.txt", "b.txt"}}) {
    SCOPED_TRACE(std::to_string(others.size() + 1) + " names");
    TempDir dir;
    const fs::path input = fs::canonical(dir.path()) / "input.txt";
    std::string old;
    for (int line = 1; line <= 100; ++line) old += std::to_string(line) + "\n";
    WriteFile(input, old);
    for (const std::string& other : others)
      fs::create_hard_link(input, dir.path() / other);
    WriteFile(dir.path() / "other.txt", "other\n");
    const int reader = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> running{true};
    Result run;
    std::thread runner([&] {
      run = RunInShell(dir.path(), "", strace);
      running = false;
    });
    while (running && !OpenElsewhere(input))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(running) << "the run was not seen to open input.txt";
    fs::rename(dir.path() / "other.txt", input);
    runner.join();
    std::string held(old.size() + 1, '\0');
    held.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, read(reader, held.data(), held.size()))));
    close(reader);
    EXPECT_EQ(held, old);
    for (const std::string& other : others)
      EXPECT_EQ(ReadFile(dir.path() / other), old) << other;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsWholeList(ReadFile(input)));
    Names expected = others;
    expected.push_back("input.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Entries(), expected);
  }
}

// "input.txt" is removed just before the run opens it: the run must find
// it missing and rename its list into the free name, not make an empty
// file that a reader would take for an empty list.  strace holds the run
// up before its open, and then at its rename, where the test looks.
TEST(WordgenTest, AFileRemovedAsItIsOpenedIsNotMadeAgain) {
  const std::string strace = Strace(
      "-P input.txt -e inject=openat:delay_enter=1000000:when=1 "
      "-e inject=renameat,renameat2:delay_enter=1000000");
  if (strace.empty()) GTEST_SKIP() << "strace is missing or may not trace";
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  std::atomic<bool> running{true};
  Result run;
  std::thread runner([&] {
    run = RunInShell(dir.path(), "", strace);
    running = false;
  });
  // Held up at its open, the run shows nothing: it is given the time to
  // get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::remove(input);
  const auto atRename = [&] {
    for (const std::string& name : dir.Entries()) {
      std::error_code error;
      if (name.rfind(".wordgen-", 0) == 0 &&
          fs::file_size(dir.path() / name, error) > 0 && !error)
        return true;
    }
    return false;
  };
  while (running && !atRename())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(running) << "the run was not held up at its rename";
  EXPECT_FALSE(fs::exists(fs::symlink_status(input)))
      << "size " << ReadFile(input).size();
  runner.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// A link to a file that is open already, which the kernel follows to that
// very file, is written through as a plain open would: standard output,
// here a pipe, and a file that is deleted but still open.  Neither is
// replaced, and nothing is made beside the link.
TEST(WordgenTest, ALinkToAnOpenFileIsWrittenThrough) {
  struct Case {
    const char* name;
    const char* setup;  // shell commands before the run, in its directory
    const char* after;  // shell commands after it, which print what it wrote
  };
  const Case cases[] = {
      {"standard output, a pipe", "ln -s /dev/stdout input.txt", "true"},
      {"a file deleted but still open",
       "echo old >held.txt && exec 3<held.txt && rm held.txt && "
       "ln -s /proc/self/fd/3 input.txt",
       "cat <&3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string printed =
        ShellOutput("cd '" + dir.path().string() + "' && " + c.setup + " && '" +
                    WORDGEN_PATH + "' && " + c.after);
    EXPECT_TRUE(IsWholeList(printed));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "input.txt"));
    EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  }
}

// Something takes the name "input.txt" during the run, where the run found
// it missing or a plain file: a link to a file in another directory,
// another name of a file there, or a file of its own.  The run must not
// replace a link or write through one it did not check, but find the name
// again and treat what it finds as any file: follow the link, write the
// file with two names in place, rename over the plain file, which a reader
// that holds it sees unchanged.  strace holds the run up at its rename, by
// when the new file has the list, or at its open of the file it found.
TEST(WordgenTest, WhatTakesTheNameIsFoundAgain) {
  enum Taker { kLink, kHardLink, kFile };
  struct Case {
    const char* name;
    const char* setup;  // shell commands run first
    bool atRename;      // where the run is held up: else at its open
    Taker taker;
  };
  const Case cases[] = {
      {"a symbolic link where there was nothing", "true", true, kLink},
      {"a hard link where there was nothing", "true", true, kHardLink},
      {"a file where there was nothing", "true", true, kFile},
      {"a symbolic link in place of a file", "echo old >input.txt", false,
       kLink},
  };
  if (Strace("").empty()) GTEST_SKIP() << "strace is missing or may not trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    const fs::path input = dir.path() / "input.txt",
                   target = dir.path() / "sub" / "target.txt";
    WriteFile(target, "old\n");
    std::atomic<bool> running{true};
    Result run;
    std::thread runner([&] {
      run = RunInShell(
          dir.path(), c.setup,
          Strace(c.atRename
                     ? "-e inject=renameat2:delay_enter=1500000:when=1"
                     : "-P input.txt -e inject=openat:delay_enter=1500000:"
                       "when=1"));
      running = false;
    });
    // Held up at its open, the run shows nothing: it is given the time to
    // get there, which a slower start only makes a test of an earlier moment.
    const auto ready = [&] {
      if (!c.atRename) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
      }
      for (const std::string& name : dir.Entries()) {
        std::error_code error;
        if (name.rfind(".wordgen-", 0) == 0 &&
            fs::file_size(dir.path() / name, error) > 0 && !error)
          return true;
      }
      return false;
    };
    while (running && !ready())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(running) << "the run was not held up";
    int reader = -1;
    fs::remove(input);
    switch (c.taker) {
      case kLink:
        fs::create_symlink("sub/target.txt", input);
        break;
      case kHardLink:
        fs::create_hard_link(target, input);
        break;
      case kFile:
        WriteFile(input, "other\n");
        reader = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    }
    runner.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::is_symlink(input), c.taker == kLink);
    if (c.taker == kFile) {
      char held[16] = {};
      EXPECT_EQ(read(reader, held, sizeof held), 6);
      close(reader);
      EXPECT_STREQ(held, "other\n");
      EXPECT_TRUE(IsWholeList(ReadFile(input)));
      EXPECT_EQ(ReadFile(target), "old\n");
    } else {
      EXPECT_TRUE(IsWholeList(ReadFile(target)));
      EXPECT_EQ(fs::hard_link_count(target), c.taker == kHardLink ? 2u : 1u);
    }
    EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
  }
}

// Where the system has no random bits to give and the clock stands still,
// the new file's name still differs on every call: a name that is taken
// (EEXIST, injected at the first create) is followed by another, and the
// list is renamed into place.
TEST(WordgenTest, ATakenNameIsFollowedByAnother) {
  const std::string frozen = FrozenClock("2026-01-01 00:00:00");
  if (frozen.empty()) GTEST_SKIP() << "faketime is not installed";
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "libfaketime calls itself without end under clang's "
               << "AddressSanitizer runtime, and the run hangs";
#endif
#endif
  // strace injects only into the calls it traces, so both are traced.
  const std::string noRandom =
      Strace("-e trace=getrandom,openat -e inject=getrandom:error=ENOSYS");
  if (noRandom.empty()) GTEST_SKIP() << "strace is missing or may not trace";
  const int create = CallOnTheNewFile(frozen + " " + noRandom, "openat");
  ASSERT_NE(create, 0) << "the new file's create was not found";
  TempDir dir, log;
  const fs::path input = dir.path() / "input.txt", trace = log.path() / "trace";
  WriteFile(input, "old\n");
  const ino_t before = InodeOf(input);
  const Result run = RunInShell(
      dir.path(), "",
      frozen + " " + noRandom + " -o '" + trace.string() +
          "' -e inject=openat:error=EEXIST:when=" + std::to_string(create));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  EXPECT_NE(InodeOf(input), before) << "not renamed into place";
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  std::set<std::string> names;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("\".wordgen-");
    if (line.rfind("openat(", 0) == 0 && at != std::string::npos)
      names.insert(line.substr(at + 1, 19));
  }
  EXPECT_EQ(names.size(), 2u) << ReadFile(trace);
}

// The new file's name is ".wordgen-" and ten random letters and digits, so
// that no one can take it beforehand: two runs choose two such names.
TEST(WordgenTest, TheNewFileHasARandomName) {
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    TempDir dir, log;
    const fs::path trace = log.path() / "trace";
    const std::string strace = Strace("-e trace=openat", trace);
    if (strace.empty()) GTEST_SKIP() << "strace is missing or may not trace";
    ASSERT_EQ(RunInShell(dir.path(), "", strace).status, 0);
    const std::string traced = ReadFile(trace);
    const std::size_t at = traced.find("\".wordgen-");
    ASSERT_NE(at, std::string::npos) << traced;
    names.push_back(traced.substr(at + 10, traced.find('"', at + 1) - at - 10));
  }
  for (const std::string& name : names) {
    EXPECT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << name;
    EXPECT_GE(std::set<char>(name.begin(), name.end()).size(), 4u) << name;
  }
  EXPECT_NE(names[0], names[1]);
}
#endif

}  // namespace
