#include "public/fa_resample/fa_resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "golden/golden_file.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Streams of frames against the reference, with the phase counter and the
// history carried over, through the AVX2 code (where the machine has it)
// and the baseline code. Upsampling takes the vector paths, 1/2 and 5/7
// the scalar one; 441 outputs per frame leave a remainder.
TEST(FaResample, GoldenStreams) {
  golden::File g("fa_fir.gold");
  for (bool baseline : {false, true})
  for (const char* tag : {"rs.2_1", "rs.441_80", "rs.1_2", "rs.3_2", "rs.5_7"}) {
    SCOPED_TRACE(std::string(tag) + (baseline ? " baseline" : ""));
    FaResampleUseBaselineOnly(baseline);
    const std::vector<int32_t> p = g.I32(std::string(tag) + ".params");
    const int up = p[0], down = p[1], win = p[2], frameBytes = p[3], frames = p[4];
    const float gain = g.F32(std::string(tag) + ".gain")[0];
    std::vector<int16_t> in = g.I16(std::string(tag) + ".in");
    const std::vector<int16_t> want = g.I16(std::string(tag) + ".out");
    const f_uintptr_t h = fa_resample_filter_init(up, down, gain, win, frameBytes);
    ASSERT_NE(h, 0u);
    ASSERT_NE(h, kFaResampleRefused);
    const fa_resample_filter_t* r = reinterpret_cast<const fa_resample_filter_t*>(h);
    EXPECT_EQ(r->filter.N, p[5]);
    EXPECT_EQ(r->filter.tapsPerPhase, p[6]);
    const int inSamples = frameBytes / 2;
    const int outSamples = inSamples * up / down;
    std::vector<int16_t> got;
    std::vector<short> out(static_cast<size_t>(outSamples));
    for (int f = 0; f < frames; ++f) {
      int outBytes = -1;
      ASSERT_EQ(fa_resample(h, in.data() + f * inSamples, frameBytes, out.data(), &outBytes), 0);
      ASSERT_EQ(outBytes, 2 * outSamples);
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, want);
    fa_resample_filter_uninit(h);
  }
  FaResampleUseBaselineOnly(false);
}

TEST(FaResample, FrameGeometry) {
  const f_uintptr_t h = fa_resample_filter_init(2, 1, 1.0f, 1, 320);
  const fa_resample_filter_t* r = reinterpret_cast<const fa_resample_filter_t*>(h);
  EXPECT_EQ(r->inFrameSamples, 160);
  EXPECT_EQ(r->outFrameSamples, 320);
  EXPECT_EQ(r->bufBytes, 2 * (r->filter.tapsPerPhase + 160));
  EXPECT_EQ(fa_get_resample_framelen_bytes(h), 320);
  // Blackman: 6.6 / 0.075f is just below 88, so 87 estimated taps, made
  // 85 (a multiple of 2L, plus one), 43 per phase.
  EXPECT_EQ(r->filter.N, 85);
  EXPECT_EQ(r->filter.tapsPerPhase, 43);
  EXPECT_FLOAT_EQ(r->fc, 0.5f);
  fa_resample_filter_uninit(h);
}

TEST(FaResample, Ratios) {
  struct Case {
    const char* what;
    int L, M;
    bool accepted;
  } cases[] = {
      {"16 up is the limit", 16, 1, true},   {"16 down too", 1, 16, true},
      {"17 up is refused", 17, 1, false},    {"17 down is refused", 1, 17, false},
      {"reduced ratios count", 34, 2, false}, {"441/80", 441, 80, true},
      {"zero factors are refused", 0, 1, false}, {"negative too", -2, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const f_uintptr_t h = fa_resample_filter_init(c.L, c.M, 1.0f, 1, 160);
    if (c.accepted) {
      EXPECT_NE(h, 0u);
      EXPECT_NE(h, kFaResampleRefused);
    } else {
      EXPECT_EQ(h, kFaResampleRefused);
    }
    fa_resample_filter_uninit(h);
  }
}

TEST(FaResample, BadHandles) {
  short in[80] = {0}, out[160];
  int bytes = 0;
  EXPECT_EQ(fa_resample(0, in, 160, out, &bytes), -1);
  EXPECT_EQ(fa_resample(kFaResampleRefused, in, 160, out, &bytes), -1);
  fa_resample_filter_uninit(0);
  fa_resample_filter_uninit(kFaResampleRefused);
}

// Interpolating a low tone by 2 keeps its level and its shape.
TEST(FaResample, InterpolatesATone) {
  const f_uintptr_t h = fa_resample_filter_init(2, 1, 1.0f, 1, 320);
  std::vector<short> in(160), out(320);
  std::vector<short> all;
  int phase = 0;
  for (int f = 0; f < 20; ++f) {
    for (short& s : in) s = static_cast<short>(10000 * sin(2 * kPi * (phase++) / 40.0));
    int bytes = 0;
    fa_resample(h, in.data(), 320, out.data(), &bytes);
    all.insert(all.end(), out.begin(), out.end());
  }
  // The prototype runs at the output rate and delays by (N - 1) / 2.
  const int delay = (reinterpret_cast<const fa_resample_filter_t*>(h)->filter.N - 1) / 2;
  double err = 0;
  for (size_t i = 1000; i < all.size(); ++i) {
    const double want = 10000 * sin(2 * kPi * (static_cast<double>(i) - delay) / 80.0);
    err = std::max(err, std::abs(all[i] - want));
  }
  EXPECT_LT(err, 60.0);
  fa_resample_filter_uninit(h);
}

}  // namespace
