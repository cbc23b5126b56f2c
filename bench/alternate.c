/* Times commands in alternation: each round runs every command once, in
 * turn, so that the runs compared in a round share the machine's state.
 * The order is shuffled each round, so that no command always follows the
 * same other, and each command runs in a directory of its own (made in the
 * current one), where it finds its own last output, so no command pays for
 * another's files.
 * Prints a line for each command: the median wall time of a run in
 * microseconds, then the medians over the rounds of its time divided by
 * the first command's and by the second command's.  Exits 1 if a command
 * fails.  A command is its program and arguments, each an argument of
 * alternate's own, so any of them may hold spaces; "--" parts commands.
 *   alternate ROUNDS COMMAND [ARG...] [-- COMMAND [ARG...]]... */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kMaxCommands = 12 };

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, Compare);
  return count % 2 ? values[count / 2]
                   : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Runs `argv` once in `dir` and returns its wall time in seconds; exits on
 * failure. */
static double Run(char** argv, const char* dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir);
  double start = Now();
  pid_t pid;
  int status;
  int failed = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "alternate: %s: failed\n", argv[0]);
    exit(1);
  }
  return Now() - start;
}

/* Splits argv[first..] at each "--" into `words`, each command's argument
 * vector ended by NULL in place of its "--".  Returns the number of
 * commands, or 0 if one is empty or there are too many. */
static int SplitCommands(int argc, char** argv, int first,
                         char** words[kMaxCommands]) {
  int commands = 0;
  for (int i = first; i <= argc; ++i) {
    if (i < argc && strcmp(argv[i], "--") != 0) continue;
    if (i == first || commands == kMaxCommands) return 0;
    words[commands++] = argv + first;
    if (i < argc) argv[i] = NULL;
    first = i + 1;
  }
  return commands;
}

int main(int argc, char** argv) {
  char** words[kMaxCommands];
  int commands = argc < 3 ? 0 : SplitCommands(argc, argv, 2, words);
  if (commands == 0 || atoi(argv[1]) < 1) {
    fprintf(stderr,
            "usage: alternate ROUNDS COMMAND [ARG...] [-- COMMAND "
            "[ARG...]]...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  char dirs[kMaxCommands][12];
  for (int c = 0; c < commands; ++c) {
    snprintf(dirs[c], sizeof dirs[c], "%d", c);
    mkdir(dirs[c], 0777);
  }
  double* times = malloc(sizeof(double) * (size_t)(rounds * commands));
  double* ratios = malloc(sizeof(double) * (size_t)rounds);
  if (!times || !ratios) return 1;
  for (int c = 0; c < commands; ++c) Run(words[c], dirs[c]); /* warm up */
  int order[kMaxCommands];
  for (int c = 0; c < commands; ++c) order[c] = c;
  srand(1);
  for (int r = 0; r < rounds; ++r) {
    for (int k = commands - 1; k > 0; --k) {
      int j = rand() % (k + 1), t = order[k];
      order[k] = order[j];
      order[j] = t;
    }
    for (int k = 0; k < commands; ++k)
      times[order[k] * rounds + r] = Run(words[order[k]], dirs[order[k]]);
  }
  /* The ratios first: the median of a command's times sorts them. */
  double versus[kMaxCommands][2] = {{0}};
  for (int c = 0; c < commands; ++c)
    for (int ref = 0; ref < 2 && ref < commands; ++ref) {
      for (int r = 0; r < rounds; ++r)
        ratios[r] = times[c * rounds + r] / times[ref * rounds + r];
      versus[c][ref] = Median(ratios, rounds);
    }
  for (int c = 0; c < commands; ++c)
    printf("%.0f %.3f %.3f\n", Median(times + c * rounds, rounds) * 1e6,
           versus[c][0], versus[c][1]);
  return 0;
}
