/*
 * Compares the FIR window, design and frame-filter functions with recorded results bit by bit,
 * then checks properties that follow from the mathematics. A filter handle keeps the samples of
 * earlier frames, so frames must be passed in order and the flush comes after the last one.
 * Coefficient arrays are released with free, handles with fa_fir_filter_uninit.
 */
#include "public/fa_resample/fa_fir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "golden/golden_file.h"

namespace {

// Exact comparison, bit for bit.
void ExpectBits(const float* got, const std::vector<float>& want, const std::string& what) {
  // The recorded vector sets the length, so got must hold at least that many values.
  for (size_t i = 0; i < want.size(); ++i) {
    uint32_t a, b;
    // Copying the bytes gives the bit pattern without breaking aliasing rules. Unlike a float
    // comparison, this tells +0 from -0 and accepts equal NaN patterns.
    memcpy(&a, &got[i], 4);
    memcpy(&b, &want[i], 4);
    ASSERT_EQ(a, b) << what << "[" << i << "]: " << got[i] << " vs " << want[i];
  }
}

// GoogleTest builds a new fixture for each test, so each one opens the golden file for itself.
class FaFirGolden : public ::testing::Test {
 protected:
  golden::File g{"fa_fir.gold"};
};

TEST_F(FaFirGolden, ScalarFunctions) {
  std::vector<float> x = g.F32("sinc.x"), y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = fa_sinc(x[i]);
  ExpectBits(y.data(), g.F32("sinc.y"), "sinc");
  x = g.F32("i0.x");
  y.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = fa_bessel_i0(x[i]);
  ExpectBits(y.data(), g.F32("i0.y"), "i0");
  x = g.F32("atten.x");
  y.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = fa_kaiser_atten2beta(x[i]);
  ExpectBits(y.data(), g.F32("atten.beta"), "atten2beta");
  const std::vector<float> df = g.F32("cofnum.df");
  const std::vector<int32_t> ham = g.I32("cofnum.hamming"), bla = g.I32("cofnum.blackman"),
                             k20 = g.I32("cofnum.kaiser20"), k90 = g.I32("cofnum.kaiser90");
  for (size_t i = 0; i < df.size(); ++i) {
    EXPECT_EQ(fa_hamming_cof_num(df[i]), ham[i]) << df[i];
    EXPECT_EQ(fa_blackman_cof_num(df[i]), bla[i]) << df[i];
    // Attenuations of 20 and 90 lie on either side of 21, where Kaiser's design formula changes.
    EXPECT_EQ(fa_kaiser_cof_num(df[i], 20.0f), k20[i]) << df[i];
    EXPECT_EQ(fa_kaiser_cof_num(df[i], 90.0f), k90[i]) << df[i];
  }
}

TEST_F(FaFirGolden, Windows) {
  // Length 1 is the edge case of window formulas that divide by n - 1; the others mix even and odd
  // lengths.
  for (int n : {1, 2, 5, 16, 33, 64, 101}) {
    std::vector<float> w(static_cast<size_t>(n));
    const std::string s = "." + std::to_string(n);
    EXPECT_EQ(fa_hamming(w.data(), n), n);
    ExpectBits(w.data(), g.F32("win.hamming" + s), "hamming" + s);
    EXPECT_EQ(fa_blackman(w.data(), n), n);
    ExpectBits(w.data(), g.F32("win.blackman" + s), "blackman" + s);
    EXPECT_EQ(fa_kaiser(w.data(), n), n);
    ExpectBits(w.data(), g.F32("win.kaiser" + s), "kaiser" + s);
  }
  std::vector<float> w(31);
  EXPECT_EQ(fa_kaiser_beta(w.data(), 31, 5.0f), 31);
  ExpectBits(w.data(), g.F32("win.kaiser_beta5.31"), "kaiser beta 5");
}

TEST_F(FaFirGolden, Designs) {
  for (int win : {0, 1, 2, 7}) {
    const std::string s = "." + std::to_string(win);
    // Each design call hands back an allocated array through h, which the test owns. It must be
    // freed before the next call overwrites the pointer.
    float* h = nullptr;
    ASSERT_EQ(fa_fir_lpf_cof(&h, 64, 0.25f, win), 64);
    ExpectBits(h, g.F32("lpf.64" + s), "lpf64" + s);
    free(h);
    ASSERT_EQ(fa_fir_lpf_cof(&h, 65, 0.3f, win), 65);
    ExpectBits(h, g.F32("lpf.65" + s), "lpf65" + s);
    free(h);
    // A symmetric filter with an even number of taps has a zero at the top frequency, so a
    // high-pass cannot use one. 64 becomes 65 and the band-pass below goes from 50 to 51, while
    // the low-pass keeps 64.
    ASSERT_EQ(fa_fir_hpf_cof(&h, 64, 0.3f, win), 65);  // raised to odd
    ExpectBits(h, g.F32("hpf.64" + s), "hpf" + s);
    free(h);
    ASSERT_EQ(fa_fir_bandpass_cof(&h, 50, 0.2f, 0.5f, win), 51);
    ExpectBits(h, g.F32("bpf.50" + s), "bpf" + s);
    free(h);
    ASSERT_EQ(fa_fir_bandstop_cof(&h, 51, 0.2f, 0.5f, win), 51);
    ExpectBits(h, g.F32("bsf.51" + s), "bsf" + s);
    free(h);
  }
}

// Full frames with history carried over, then the tail; the second filter
// is longer than its frame.
TEST_F(FaFirGolden, FrameFilterAndFlush) {
  struct Case {
    const char* tag;
    f_uintptr_t h;
    int frame;
    int taps;
  } cases[] = {
      {"fir.a", fa_fir_filter_lpf_init(64, 31, 0.3f, 0), 64, 31},
      {"fir.b", fa_fir_filter_bandpass_init(32, 100, 0.1f, 0.4f, 2), 32, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_NE(c.h, 0u);
    std::vector<float> in = g.F32(std::string(c.tag) + ".in");
    std::vector<float> out(in.size());
    // The input must be a whole number of frames, since each call reads and writes a full one.
    for (size_t f = 0; f * c.frame < in.size(); ++f)
      ASSERT_EQ(fa_fir_filter(c.h, in.data() + f * c.frame, out.data() + f * c.frame, c.frame),
                c.frame);
    ExpectBits(out.data(), g.F32(std::string(c.tag) + ".out"), "out");
    std::vector<float> tail(static_cast<size_t>(c.taps - 1));
    // After the last input, taps - 1 outputs still depend on stored samples, so the tail needs
    // exactly that much room.
    ASSERT_EQ(fa_fir_filter_flush(c.h, tail.data()), c.taps - 1);
    ExpectBits(tail.data(), g.F32(std::string(c.tag) + ".flush"), "flush");
    fa_fir_filter_uninit(c.h);
  }
}

TEST(FaFir, EdgeValues) {
  EXPECT_EQ(fa_sinc(0.0f), 1.0f);
  // Zero is expected exactly at whole numbers, although a float sine of a multiple of pi usually
  // leaves a small remainder. At 0.5 the value is sin(pi/2) / (pi/2) = 2/pi.
  EXPECT_EQ(fa_sinc(1.0f), 0.0f);
  EXPECT_EQ(fa_sinc(-3.0f), 0.0f);
  EXPECT_FLOAT_EQ(fa_sinc(0.5f), static_cast<float>(2.0 / 3.14159265358979323846));
  float w[5];
  fa_hamming(w, 5);
  const float want[5] = {0.08f, 0.54f, 1.0f, 0.54f, 0.08f};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(w[i], want[i]) << i;
  for (int n : {3, 7, 101}) {
    std::vector<float> v(static_cast<size_t>(n));
    fa_hamming(v.data(), n);
    // With an odd length, n / 2 is the exact centre: 101 / 2 = 50, with 50 values on each side.
    EXPECT_EQ(v[n / 2], 1.0f);
    fa_blackman(v.data(), n);
    EXPECT_FLOAT_EQ(v[n / 2], 1.0f);
    fa_kaiser(v.data(), n);
    EXPECT_EQ(v[n / 2], 1.0f) << "I0(beta) / I0(beta)";
  }
  EXPECT_EQ(fa_kaiser_atten2beta(21.0f), 0.0f);
  // Above 50 dB beta is 0.1102 * (A - 8.7), and 90 - 8.7 = 81.3.
  EXPECT_FLOAT_EQ(fa_kaiser_atten2beta(90.0f), 0.1102f * 81.3f);
  float* h = nullptr;
  EXPECT_EQ(fa_fir_hpf_cof(&h, 64, 0.5f, 0), 65);
  free(h);
  EXPECT_EQ(fa_fir_lpf_cof(&h, 64, 0.5f, 0), 64);
  free(h);
}

// A constant in full frames settles to the constant times the sum of the
// coefficients; the flush then decays to zero.
TEST(FaFir, ConstantSettlesAndTailDecays) {
  const int N = 41, frame = 64;
  float* h = nullptr;
  // Must use the same length, cutoff and window as the filter below, or the sum would not be its
  // gain.
  ASSERT_EQ(fa_fir_lpf_cof(&h, N, 0.2f, 1), N);
  double sum = 0;
  for (int i = 0; i < N; ++i) sum += h[i];
  free(h);
  const f_uintptr_t f = fa_fir_filter_lpf_init(frame, N, 0.2f, 1);
  std::vector<float> in(frame, 0.75f), out(frame);
  // An output needs 40 earlier samples. The first frame still mixes in the empty history, but by
  // the third every output sees only 0.75.
  for (int k = 0; k < 3; ++k) fa_fir_filter(f, in.data(), out.data(), frame);
  for (float y : out) EXPECT_NEAR(y, 0.75 * sum, 1e-5);
  std::vector<float> tail(N - 1);
  ASSERT_EQ(fa_fir_filter_flush(f, tail.data()), N - 1);
  // The first flushed value lacks just one outer coefficient, hence the looser tolerance. The last
  // one, index 39, rests on a single coefficient and is almost zero.
  EXPECT_NEAR(tail[0], 0.75 * sum, 1e-2);
  EXPECT_NEAR(tail[N - 2], 0.0, 1e-4);
  for (int i = N / 2 + 4; i < N - 1; ++i) EXPECT_LT(std::abs(tail[i]), 0.2) << i;
  fa_fir_filter_uninit(f);
}

// A frame longer than the handle's would overrun the history buffer: a
// debug build stops with the assertion, a release build refuses the call.
TEST(FaFir, OversizedFrame) {
  const f_uintptr_t f = fa_fir_filter_lpf_init(16, 9, 0.5f, 0);
  // One sample more than the handle allows. The fill value -5 shows whether a refused call wrote
  // to the output.
  std::vector<float> in(17, 1.0f), out(17, -5.0f);
#ifdef NDEBUG
  EXPECT_EQ(fa_fir_filter(f, in.data(), out.data(), 17), 0);
  for (float y : out) EXPECT_EQ(y, -5.0f);
  // After the refusal the handle must still accept a frame of its proper size.
  EXPECT_EQ(fa_fir_filter(f, in.data(), out.data(), 16), 16);
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(fa_fir_filter(f, in.data(), out.data(), 17), "frame_len <= flt->frame_len");
#endif
  fa_fir_filter_uninit(f);
}

// A handle of 0 gives 0 samples from the filter and the flush, and releasing it does nothing.
TEST(FaFir, NullHandlesAreIgnored) {
  float x[4] = {0};
  EXPECT_EQ(fa_fir_filter(0, x, x, 4), 0);
  EXPECT_EQ(fa_fir_filter_flush(0, x), 0);
  fa_fir_filter_uninit(0);
}

}  // namespace
