#include "Patience.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;

// A wait's pauses grow, each at most a tenth of a second, and they end
// where the patience is used up, by the clock or by the pauses themselves.
TEST(PatienceTest, PausesGrowAndEndWithThePatience) {
  Patience patience(milliseconds(200));
  milliseconds step = Patience::kFirstStep;
  const milliseconds expected[] = {
      milliseconds(1),  milliseconds(2),  milliseconds(4),  milliseconds(8),
      milliseconds(16), milliseconds(32), milliseconds(64), milliseconds(100)};
  for (const milliseconds pause : expected) {
    EXPECT_EQ(step, pause);
    ASSERT_TRUE(patience.Pause(&step));
  }
  int more = 0;
  while (patience.Pause(&step)) ++more;
  EXPECT_LE(more, 1) << "a patience of 200 ms has room for one more pause";
  EXPECT_FALSE(patience.Pause(&step));
}

// No patience: no pause.
TEST(PatienceTest, NonePausesNot) {
  Patience none(milliseconds(0));
  milliseconds step = Patience::kFirstStep;
  EXPECT_FALSE(none.Pause(&step));
  EXPECT_EQ(step, Patience::kFirstStep);
}

}  // namespace
