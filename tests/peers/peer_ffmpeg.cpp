// The codecs against ffmpeg's libavcodec (Debian libavcodec-dev).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <vector>

#include "audio/adpcm.h"
#include "audio/g711.h"
#include "audio/mcast_package.h"
#include "peers/g711_levels.h"
#include "peers/signals.h"

namespace {

// Measured; see the comment of the test.
constexpr int kPinnedUlaw = 512;
constexpr int kPinnedAlaw = 964;

// One ffmpeg codec context, mono 16-bit at the given rate.
class Codec {
 public:
  Codec(AVCodecID id, bool encoder, int rate = 44100) {
    const AVCodec* c = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    if (!c) return;
    ctx_ = avcodec_alloc_context3(c);
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    if (encoder) ctx_->bit_rate = rate * 4;
    if (avcodec_open2(ctx_, c, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Codec() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  int frameSize() const { return ctx_->frame_size; }

  // Decodes packets of packetBytes; returns the samples.
  std::vector<short> Decode(const std::vector<uint8_t>& data, size_t packetBytes) {
    std::vector<short> out;
    for (size_t off = 0; off < data.size(); off += packetBytes) {
      const size_t n = std::min(packetBytes, data.size() - off);
      av_new_packet(pkt_, static_cast<int>(n));
      memcpy(pkt_->data, data.data() + off, n);
      if (avcodec_send_packet(ctx_, pkt_) < 0) return {};
      av_packet_unref(pkt_);
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const short* s = reinterpret_cast<const short*>(frame_->data[0]);
        out.insert(out.end(), s, s + frame_->nb_samples);
      }
    }
    return out;
  }

  // Encodes samples in frames of frameSize (or of all samples for codecs
  // without a fixed frame size); returns the bytes.
  std::vector<uint8_t> Encode(const std::vector<short>& pcm) {
    std::vector<uint8_t> out;
    const size_t fs = ctx_->frame_size > 0 ? static_cast<size_t>(ctx_->frame_size) : pcm.size();
    for (size_t off = 0; off + fs <= pcm.size(); off += fs) {
      frame_->nb_samples = static_cast<int>(fs);
      frame_->format = ctx_->sample_fmt;
      av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
      frame_->sample_rate = ctx_->sample_rate;
      if (av_frame_get_buffer(frame_, 0) < 0) return {};
      memcpy(frame_->data[0], pcm.data() + off, fs * 2);
      if (avcodec_send_frame(ctx_, frame_) < 0) return {};
      av_frame_unref(frame_);
      while (avcodec_receive_packet(ctx_, pkt_) == 0) {
        out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
        av_packet_unref(pkt_);
      }
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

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
    Codec ssi(AV_CODEC_ID_ADPCM_IMA_SSI, false);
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
  Codec mulaw(AV_CODEC_ID_PCM_MULAW, true, 8000);
  Codec alaw(AV_CODEC_ID_PCM_ALAW, true, 8000);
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

    Codec enc(AV_CODEC_ID_ADPCM_IMA_SSI, true);
    Codec dec(AV_CODEC_ID_ADPCM_IMA_SSI, false);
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
