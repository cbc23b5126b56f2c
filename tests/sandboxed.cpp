// Runs a command in a Landlock sandbox that lets it read and run anything,
// and in the current directory write files and create new ones, but
// neither remove, rename nor, unless --may-empty, empty any:
// "sandboxed [--may-empty] COMMAND [ARG...]".  Exits 77 where the kernel
// has no Landlock that can refuse emptying a file (its ABI 3).

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The right to empty a file, from Landlock ABI 3 (Linux 6.2), which older
// kernel headers lack.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

constexpr unsigned long long kRead = LANDLOCK_ACCESS_FS_EXECUTE |
                                     LANDLOCK_ACCESS_FS_READ_FILE |
                                     LANDLOCK_ACCESS_FS_READ_DIR;
constexpr unsigned long long kWriteAndCreate =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr unsigned long long kAll =
    kRead | kWriteAndCreate | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_SOCK |
    LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER |
    LANDLOCK_ACCESS_FS_TRUNCATE;

bool Allow(int ruleset, const char* path, unsigned long long access) {
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = access;
  rule.parent_fd = open(path, O_PATH | O_CLOEXEC);
  return rule.parent_fd >= 0 &&
         syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
                 &rule, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool mayEmpty = argc > 1 && std::strcmp(argv[1], "--may-empty") == 0;
  if (mayEmpty) {
    --argc;
    ++argv;
  }
  if (argc < 2) return 2;
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                           LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 3) return 77;
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = kAll;
  const int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0 || !Allow(ruleset, "/", kRead) ||
      !Allow(ruleset, ".",
             kRead | kWriteAndCreate |
                 (mayEmpty ? LANDLOCK_ACCESS_FS_TRUNCATE : 0)) ||
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    std::perror("sandboxed");
    return 77;
  }
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
