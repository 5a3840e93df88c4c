// The codecs against ffmpeg's libavcodec (Debian libavcodec-dev).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "audio/adpcm.h"
#include "audio/g711.h"
#include "audio/mcast_package.h"
#include "peers/ffmpeg_codec.h"
#include "peers/g711_levels.h"
#include "peers/signals.h"

namespace {

// Measured; see the comment of the test.
constexpr int kPinnedUlaw = 512;
constexpr int kPinnedAlaw = 964;

std::vector<short> Signal(int which, int n) {
  return which == 0 ? peers::Speech(n) : which == 1 ? peers::Tone(n) : peers::Noise(n);
}

// Variant 1 is the published IMA decoder with the high nibble first: the
// same as ffmpeg's adpcm_ima_ssi decoder, packet after packet.
TEST(Ffmpeg, Variant1DecoderEqualsImaSsi) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    const int n = 2048 * 200;
    std::vector<short> pcm = Signal(which, n);
    std::vector<uint8_t> code(static_cast<size_t>(n / 2));
    adpcm_state enc{};
    for (int f = 0; f < n / 2048; ++f)
      Intel_DVI_QRV_adpcm_coder(pcm.data() + f * 2048,
                                reinterpret_cast<char*>(code.data()) + f * 1024, 1024, &enc);
    std::vector<short> ours(static_cast<size_t>(n));
    adpcm_state dec{};
    Intel_DVI_QRV_adpcm_decoder(reinterpret_cast<char*>(code.data()), ours.data(), n / 2, &dec);
    peers::FfmpegCodec ssi(AV_CODEC_ID_ADPCM_IMA_SSI, false);
    ASSERT_TRUE(ssi.ok());
    const std::vector<short> theirs = ssi.Decode(code, 1024);
    ASSERT_EQ(theirs.size(), ours.size());
    int diff = 0;
    for (int i = 0; i < n; ++i) diff += ours[i] != theirs[i];
    EXPECT_EQ(diff, 0);
  }
}

// ffmpeg builds its G.711 encoders by inverting the decoders: each input
// takes the code whose decoded value is nearest. The library follows the
// reference algorithm, which truncates within a quantisation interval, so
// the two differ near the decision levels, by one level at most. Counts
// pinned so that a change on either side is noticed.
TEST(Ffmpeg, G711EncoderDifferencesArePinned) {
  std::vector<short> all(65536);
  for (int i = 0; i < 65536; ++i) all[static_cast<size_t>(i)] = static_cast<short>(i - 32768);
  peers::FfmpegCodec mulaw(AV_CODEC_ID_PCM_MULAW, true, 8000);
  peers::FfmpegCodec alaw(AV_CODEC_ID_PCM_ALAW, true, 8000);
  ASSERT_TRUE(mulaw.ok() && alaw.ok());
  const std::vector<uint8_t> u = mulaw.Encode(all);
  const std::vector<uint8_t> a = alaw.Encode(all);
  ASSERT_EQ(u.size(), 65536u);
  ASSERT_EQ(a.size(), 65536u);
  int du = 0, da = 0, notAdjacent = 0;
  for (size_t i = 0; i < 65536; ++i) {
    const uint8_t ou = linear2ulaw(all[i]), oa = linear2alaw(all[i]);
    if (ou != u[i]) {
      ++du;
      notAdjacent += !peers::AdjacentUlaw(ulaw2linear(ou), ulaw2linear(u[i]));
    }
    if (oa != a[i]) {
      ++da;
      notAdjacent += !peers::AdjacentAlaw(alaw2linear(oa), alaw2linear(a[i]));
    }
  }
  EXPECT_EQ(notAdjacent, 0);
  RecordProperty("ulaw_differences", du);
  RecordProperty("alaw_differences", da);
  printf("G.711 encoders: %d (mu-law) and %d (A-law) of 65536 inputs differ from ffmpeg\n", du, da);
  EXPECT_EQ(du, kPinnedUlaw);
  EXPECT_EQ(da, kPinnedAlaw);
}

// Round trip through each coder and its decoder, against ffmpeg's own
// encoder: variant 1 follows the published encoder except for its strict
// comparisons; variant 0 decodes with its own reconstruction and
// resynchronises on each packet's trailer (the path of a real broadcast).
TEST(Ffmpeg, RoundTripSnr) {
  for (int which = 0; which < 2; ++which) {
    const char* name = which == 0 ? "speech" : "tone";
    SCOPED_TRACE(name);
    const int n = 2048 * 100;
    std::vector<short> pcm = Signal(which, n);

    adpcm_state tx{}, rx{};
    std::vector<short> v0(static_cast<size_t>(n)), v1(static_cast<size_t>(n));
    for (int f = 0; f < n / 2048; ++f) {
      _vox_data_packet_t_mcast p;
      memset(&p, 0, sizeof(p));
      SetMCastPackageHeader(p, 0, 1, 1);
      adpcm_coder(pcm.data() + f * 2048, reinterpret_cast<char*>(p.data), 1024, &tx, 0);
      SetMCastPackageEndState(p, tx);
      std::vector<unsigned char> b(kMCastMaxPacketBytes, 0);
      memcpy(b.data(), &p, sizeof(p));
      ASSERT_EQ(DecodeRecivePackage(b.data(), rx, v0.data() + f * 2048), 4096);
    }
    std::vector<char> code(static_cast<size_t>(n / 2));
    adpcm_state e1{}, d1{};
    Intel_DVI_QRV_adpcm_coder(pcm.data(), code.data(), n / 2, &e1);
    Intel_DVI_QRV_adpcm_decoder(code.data(), v1.data(), n / 2, &d1);

    peers::FfmpegCodec enc(AV_CODEC_ID_ADPCM_IMA_SSI, true);
    peers::FfmpegCodec dec(AV_CODEC_ID_ADPCM_IMA_SSI, false);
    ASSERT_TRUE(enc.ok() && dec.ok());
    const std::vector<short> ff = dec.Decode(enc.Encode(pcm), 1024);
    ASSERT_GE(ff.size(), static_cast<size_t>(n) - 4096);

    // What variant 0 would give with a decoder that reconstructs as its
    // coder does: the coder's own predictor track. Its gap to snr0 is the
    // cost of the variant's decoder, the rest that of the coder itself (two
    // predictors on every other sample, no s >> 3 term).
    std::vector<short> matched(static_cast<size_t>(n));
    {
      adpcm_state s{};
      for (int i = 0; i < n; i += 2) {
        char c;
        adpcm_coder(pcm.data() + i, &c, 1, &s, 0);
        matched[static_cast<size_t>(i)] = s.predictorA;
        matched[static_cast<size_t>(i) + 1] = s.predictorB;
      }
    }
    const double snr0 = peers::SnrDb(pcm, v0), snr1 = peers::SnrDb(pcm, v1);
    const double snrMatched = peers::SnrDb(pcm, matched);
    const double snrFf = peers::SnrDb(pcm, ff);
    RecordProperty(std::string(name) + "_snr_v0", std::to_string(snr0));
    RecordProperty(std::string(name) + "_snr_v1", std::to_string(snr1));
    RecordProperty(std::string(name) + "_snr_ffmpeg", std::to_string(snrFf));
    RecordProperty(std::string(name) + "_snr_v0_matched", std::to_string(snrMatched));
    printf("%s: round-trip SNR variant 0 %.2f dB (%.2f dB with a matched decoder), "
           "variant 1 %.2f dB, ffmpeg ima_ssi %.2f dB\n",
           name, snr0, snrMatched, snr1, snrFf);
    // The strict comparisons cost next to nothing against the published
    // encoder. Variant 0 loses much more: figures reported, only floors
    // asserted (it still carries the signal, and its decoder is not what
    // loses it).
    EXPECT_GT(snr1, snrFf - 0.5);
    EXPECT_GT(snr0, 8.0);
    EXPECT_GT(snr0, snrMatched - 0.5);
  }
}

}  // namespace
