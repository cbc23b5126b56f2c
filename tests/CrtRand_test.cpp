#include "CrtRand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct KnownSequence {
  std::uint32_t seed;
  std::vector<int> values;
};

// Seed 1 is the runtime's default sequence; the others check the 32-bit
// wrap of the state from both ends and from a seed taken from the clock.
TEST(CrtRandTest, ReproducesTheRuntimeSequence) {
  const KnownSequence known[] = {
      {1, {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464}},
      {0, {38, 7719, 21238, 2437, 8855}},
      {0xFFFFFFFF, {35, 29739, 3374, 11141, 31308}},
      {1767225600, {13385, 16723, 31415, 28276, 12076}},
  };
  for (const KnownSequence& k : known) {
    CrtRand rand(k.seed);
    for (int expected : k.values) EXPECT_EQ(rand.Next(), expected) << k.seed;
  }
}

TEST(CrtRandTest, StaysWithinFifteenBitsAndReachesBothEnds) {
  CrtRand rand(12345);
  bool sawMin = false, sawMax = false;
  for (int i = 0; i < 1 << 20; ++i) {
    int value = rand.Next();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, CrtRand::kMax);
    sawMin |= value == 0;
    sawMax |= value == CrtRand::kMax;
  }
  EXPECT_TRUE(sawMin && sawMax);
}

#ifdef _WIN32
// On Windows the C runtime's own rand is the one to match.
TEST(CrtRandTest, MatchesTheWindowsRuntime) {
  for (std::uint32_t seed : {0u, 1u, 2u, 12345u, 0x7FFFFFFFu, 0x80000000u,
                             0xFFFFFFFFu, 1767225600u}) {
    std::srand(seed);
    CrtRand rand(seed);
    for (int i = 0; i < 10000; ++i) {
      ASSERT_EQ(rand.Next(), std::rand()) << "seed " << seed << ", draw " << i;
    }
  }
}
#endif

}  // namespace
