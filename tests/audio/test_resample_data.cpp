/*
 * Runs resampleData on single chunks and checks recorded output, interpolation, the end of a chunk
 * and the equal-rate copy.
 */
#include "audio/resample_data.h"

#include <gtest/gtest.h>

#include <vector>

#include "golden/golden_file.h"

namespace {

// The step is the input distance per output sample, inRate / outRate: 22050 / 44100 = 0.5, so 882
// outputs span 441 inputs.
TEST(ResampleData, GoldenChunks) {
  golden::File g("linear.gold");
  struct Case {
    const char* tag;
    int inRate, inCount, outRate, outCount;
    float step;
  } cases[] = {
      {"r22", 22050, 441, 44100, 882, 0.5f},
      {"r8", 8000, 80, 44100, 441, 8000.0f / 44100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::vector<int16_t> in = g.I16(std::string(c.tag) + ".in");
    std::vector<short> out(static_cast<size_t>(c.outCount));
    resampleData(in.data(), c.inRate, c.inCount, out.data(), c.outRate, c.outCount, c.step);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.end()), g.I16(std::string(c.tag) + ".out"));
  }
}

TEST(ResampleData, ConstantStaysConstant) {
  std::vector<short> in(441, 1000), out(882, 0);
  resampleData(in.data(), 22050, 441, out.data(), 44100, 882, 0.5f);
  for (short s : out) ASSERT_EQ(s, 1000);
}

// A ramp 0, 2, 4, ... doubles into 0, 1, 2, ...; the chunk's last input has
// no successor, so the last two outputs are equal.
TEST(ResampleData, RampInterpolatesAndHoldsTheEnd) {
  std::vector<short> in(441), out(882, -1);
  for (int i = 0; i < 441; ++i) in[i] = static_cast<short>(2 * i);
  resampleData(in.data(), 22050, 441, out.data(), 44100, 882, 0.5f);
  // Output 1 lies halfway between inputs 0 and 2 and gives 1. Output 880 is input 440 itself;
  // output 881 would need input 441, which does not exist.
  for (int i = 0; i < 881; ++i) ASSERT_EQ(out[i], i) << i;
  EXPECT_EQ(out[881], out[880]);
}

TEST(ResampleData, EqualRatesCopyInCount) {
  std::vector<short> in = {1, -2, 3, -4, 5};
  std::vector<short> out(8, 77);
  resampleData(in.data(), 44100, 5, out.data(), 44100, 8, 1.0f);
  // Five samples are copied although outCount is 8; the last three keep their fill value 77.
  EXPECT_EQ(out, (std::vector<short>{1, -2, 3, -4, 5, 77, 77, 77}));
}

}  // namespace
