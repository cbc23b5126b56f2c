#ifndef WORDGEN_PATIENCE_H_
#define WORDGEN_PATIENCE_H_

#include <chrono>

// How long a run may still wait, in all, for other runs and for locks: ten
// seconds, say, from when it is made, on the monotonic clock, whatever the
// timer slack or the load makes each pause last.  Its pauses grow from a
// millisecond to a tenth of a second, so that a long wait asks little of
// the machine.  Where the clock stands still (libfaketime stops it), the
// pauses themselves, added up, still end the wait.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds total);

  // Waits the next pause of one wait, `*step`, or what is left if less,
  // and lengthens *step for the pause after it; false, waiting nothing,
  // where no time is left.  A wait's first step is kFirstStep.
  bool Pause(std::chrono::milliseconds* step);

  static constexpr std::chrono::milliseconds kFirstStep{1};

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::nanoseconds paused_{0}, total_;
};

#endif  // WORDGEN_PATIENCE_H_
