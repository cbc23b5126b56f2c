/* Times commands in alternation: each round runs every command once, in
 * turn, so that the runs compared in a round share the machine's state.
 * The order is shuffled each round, so that no command always follows the
 * same other, and each command runs in a directory of its own (made in the
 * current one), where it finds its own last output, so no command pays for
 * another's files.
 * Prints a line for each command: the median wall time of a run in
 * microseconds, then the medians over the rounds of its time divided by
 * the first command's and by the second command's.  Exits 1 if a command
 * fails.
 *   alternate ROUNDS COMMAND...     (a command is split at spaces) */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kMaxCommands = 12, kMaxWords = 16 };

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

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > kMaxCommands || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: alternate ROUNDS COMMAND...\n");
    return 2;
  }
  int rounds = atoi(argv[1]), commands = argc - 2;
  char* words[kMaxCommands][kMaxWords + 1];
  char dirs[kMaxCommands][4];
  for (int c = 0; c < commands; ++c) {
    snprintf(dirs[c], sizeof dirs[c], "%d", c);
    mkdir(dirs[c], 0777);
    int n = 0;
    for (char* w = strtok(argv[c + 2], " "); w && n < kMaxWords;
         w = strtok(NULL, " "))
      words[c][n++] = w;
    words[c][n] = NULL;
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
