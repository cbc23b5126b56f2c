// Runs a command with the timer slack given in nanoseconds, which its
// children inherit, as a service manager's TimerSlackNSec= sets it:
// "with_timer_slack NANOSECONDS COMMAND [ARG...]".

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (prctl(PR_SET_TIMERSLACK, std::strtoul(argv[1], nullptr, 10), 0, 0, 0) !=
      0) {
    std::perror("with_timer_slack");
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
