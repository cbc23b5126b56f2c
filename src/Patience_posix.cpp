/*
 * Each Pause sleeps the least of its step, the time left to a steady-clock deadline and the total
 * less the pauses so far, then doubles the step up to 100 ms (1, 2, 4 … 64, 100).
 */
#include "Patience.h"

#include <time.h>

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds kLongestStep(100);

}  // namespace

Patience::Patience(std::chrono::milliseconds total)
    : deadline_(std::chrono::steady_clock::now() + total), total_(total) {}

// A sleep, not a timer, so that no signal is needed.
bool Patience::Pause(std::chrono::milliseconds* step) {
  using std::chrono::nanoseconds;
  const nanoseconds pause = std::min<nanoseconds>(
      {*step, deadline_ - std::chrono::steady_clock::now(), total_ - paused_});
  if (pause.count() <= 0) return false;
  const struct timespec sleep = {
      static_cast<time_t>(pause.count() / 1000000000),
      static_cast<long>(pause.count() % 1000000000)};
  nanosleep(&sleep, nullptr);
  // The pause asked for is counted, not the time slept, so a stopped clock still ends the wait.
  paused_ += pause;
  *step = std::min(2 * *step, kLongestStep);
  return true;
}
