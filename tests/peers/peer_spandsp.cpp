// The codecs against spandsp (Debian libspandsp-dev).
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "audio/adpcm.h"
#include "audio/g711.h"
#include "peers/g711_levels.h"
#include "peers/signals.h"

// After the standard headers: spandsp redefines some maths functions.
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/ima_adpcm.h>
}


namespace {

constexpr int kPinnedUlawSpandsp = 381;  // measured, see below

TEST(Spandsp, AlawEncoderAndBothDecodersAgreeEverywhere) {
  int diffA = 0;
  for (int x = -32768; x <= 32767; ++x)
    diffA += linear2alaw(static_cast<short>(x)) != linear_to_alaw(x);
  EXPECT_EQ(diffA, 0);
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    EXPECT_EQ(alaw2linear(code), alaw_to_linear(code)) << c;
    EXPECT_EQ(ulaw2linear(code), ulaw_to_linear(code)) << c;
  }
}

TEST(Spandsp, TranscodingTablesAgree) {
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    EXPECT_EQ(alaw2ulaw(code), ::alaw_to_ulaw(code)) << c;
    EXPECT_EQ(ulaw2alaw(code), ::ulaw_to_alaw(code)) << c;
  }
}

// The library compresses mu-law from the 14 most significant bits (an
// arithmetic shift by 2, so negative values round towards minus infinity)
// and adds the bias of 33 after the shift; spandsp adds the bias of 132 to
// the full 16-bit magnitude and takes -x rather than the floor for
// negative samples. Both are G.711 reference conventions; they give
// different codes for some inputs near the decision levels, never more
// than one level apart. The count is pinned so that any change in either
// is noticed.
TEST(Spandsp, UlawEncoderDifferencesArePinned) {
  int diff = 0, notAdjacent = 0;
  for (int x = -32768; x <= 32767; ++x) {
    const uint8_t a = linear2ulaw(static_cast<short>(x));
    const uint8_t b = linear_to_ulaw(x);
    if (a != b) {
      ++diff;
      notAdjacent += !peers::AdjacentUlaw(ulaw2linear(a), ulaw2linear(b));
    }
  }
  RecordProperty("ulaw_differences", diff);
  printf("mu-law encoder: %d of 65536 inputs differ from spandsp\n", diff);
  EXPECT_EQ(diff, kPinnedUlawSpandsp);
  EXPECT_EQ(notAdjacent, 0);
}

// Variant 1 is the published IMA decoder: spandsp's DVI4 decoder, given
// the stream behind a 4-byte zero header (predictor 0, step index 0),
// decodes the library's codes to the same samples.
TEST(Spandsp, Variant1DecoderEqualsDvi4) {
  for (int signal = 0; signal < 3; ++signal) {
    SCOPED_TRACE(signal);
    const int n = 2048 * 200;
    std::vector<short> pcm = signal == 0   ? peers::Speech(n)
                             : signal == 1 ? peers::Tone(n)
                                           : peers::Noise(n);
    std::vector<char> code(static_cast<size_t>(n / 2));
    adpcm_state enc{};
    for (int f = 0; f < n / 2048; ++f)
      Intel_DVI_QRV_adpcm_coder(pcm.data() + f * 2048, code.data() + f * 1024, 1024, &enc);
    std::vector<short> ours(static_cast<size_t>(n));
    adpcm_state dec{};
    Intel_DVI_QRV_adpcm_decoder(code.data(), ours.data(), n / 2, &dec);

    std::vector<uint8_t> dvi(4 + code.size(), 0);
    memcpy(dvi.data() + 4, code.data(), code.size());
    ima_adpcm_state_t* s = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> theirs(static_cast<size_t>(n) + 16);
    const int got = ima_adpcm_decode(s, theirs.data(), dvi.data(), static_cast<int>(dvi.size()));
    ima_adpcm_free(s);
    ASSERT_EQ(got, n);
    int diff = 0;
    for (int i = 0; i < n; ++i) diff += ours[i] != theirs[i];
    EXPECT_EQ(diff, 0);
  }
}

}  // namespace
