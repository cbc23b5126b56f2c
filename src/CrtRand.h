#ifndef WORDGEN_CRT_RAND_H_
#define WORDGEN_CRT_RAND_H_

#include <cstdint>

// The pseudo-random sequence of the Microsoft C runtime's srand and rand,
// reproduced exactly on every platform and compiler: the same seed gives the
// same values everywhere.
class CrtRand {
 public:
  // The largest value Next returns.
  static constexpr int kMax = 0x7FFF;

  // Starts the sequence that srand(seed) starts.
  explicit CrtRand(std::uint32_t seed) : state_(seed) {}

  // Returns the value the next call of rand would return, in 0..kMax.
  int Next() {
    state_ = static_cast<std::uint32_t>(state_ * 214013u + 2531011u);
    return static_cast<int>((state_ >> 16) & kMax);
  }

 private:
  std::uint32_t state_;
};

#endif  // WORDGEN_CRT_RAND_H_
