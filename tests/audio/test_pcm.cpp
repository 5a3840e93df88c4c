/*
 * Checks the byte swap of 16-bit samples and the peak search over a buffer, using small tables of
 * literal values.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The casts are needed because 0x8000 and 0xFF00 exceed the range of short, and brace
// initialisation rejects narrowing.
TEST(Pcm, SwapLinear) {
  struct Case {
    short in, out;
  } cases[] = {
      {0x0000, 0x0000},
      {0x1234, 0x3412},
      {static_cast<short>(0x8000), 0x0080},  // sign bit moves to the low byte
      {0x00FF, static_cast<short>(0xFF00)},
      {-1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swap_linear(c.in), c.out) << c.in;
    EXPECT_EQ(swap_linear(swap_linear(c.in)), c.in);
  }
}

// Zero takes part in both searches, so {-5, -100, -3} gives maximum 0, and an empty buffer gives 0
// without being read.
TEST(Pcm, PeaksStartFromZero) {
  struct Case {
    const char* what;
    std::vector<short> samples;
    int max, min;
  } cases[] = {
      {"empty buffer", {}, 0, 0},
      {"silence", {0, 0, 0}, 0, 0},
      {"only negative samples: the maximum stays 0", {-5, -100, -3}, 0, -100},
      {"only positive samples: the minimum stays 0", {5, 100, 3}, 100, 0},
      {"full scale both ways", {32767, -32768, 0}, 32767, -32768},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetMaxValue(c.samples.data(), static_cast<int>(c.samples.size())), c.max);
    EXPECT_EQ(GetMinValue(c.samples.data(), static_cast<int>(c.samples.size())), c.min);
  }
}

}  // namespace
