// Throughput of the codecs and the resampling kit beside the reference
// libraries on the same input. Meant to run with random interleaving and
// repetitions (scripts/bench-codecs), so that every contender sees the same
// machine state; only ratios from one run mean anything.
#include <benchmark/benchmark.h>
#include <string.h>

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <vector>

#include "audio/adpcm.h"
#include "audio/g711.h"
#include "audio/mcast_package.h"
#include "audio/resample_data.h"
#include "peers/ffmpeg_codec.h"
#include "peers/signals.h"
#include "public/fa_resample/fa_resample.h"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/ima_adpcm.h>
}

namespace {

// Samples in one codec frame. IMA ADPCM packs two samples into a byte, so a frame becomes kFrame /
// 2 = 1024 bytes of code, and frame f starts at sample f * 2048 and at code byte f * 1024.
constexpr int kFrame = 2048;
constexpr int kFrames = 64;  // one stream: 64 frames, about 3 s

const std::vector<short>& Speech() {
  // Built on the first call and kept, so later callers share the same 131072 samples. The
  // reference is const; a benchmark that needs a mutable pointer copies the vector before its
  // timed loop.
  static const std::vector<short> s = peers::Speech(kFrame * kFrames);
  return s;
}

// Makes the input for the decode benchmarks. One adpcm_state runs through all 64 frames, so they
// form one continuous stream that has to be decoded in order, from a zeroed state and with the
// same variant.
std::vector<char> EncodeOurs(int variant) {
  std::vector<char> code(Speech().size() / 2);
  adpcm_state st{};
  std::vector<short> pcm = Speech();
  for (int f = 0; f < kFrames; ++f)
    adpcm_coder(pcm.data() + f * kFrame, code.data() + f * kFrame / 2, kFrame / 2, &st, variant);
  return code;
}

// ---- IMA ADPCM encode, one stream, frame by frame --------------------------

void BM_AdpcmEncode_Orva(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  std::vector<short> pcm = Speech();
  std::vector<char> code(pcm.size() / 2);
  for (auto _ : state) {
    // A fresh state for each pass makes every iteration encode the same stream from the same
    // start; inside the pass it carries over from frame to frame.
    adpcm_state st{};
    for (int f = 0; f < kFrames; ++f)
      adpcm_coder(pcm.data() + f * kFrame, code.data() + f * kFrame / 2, kFrame / 2, &st,
                  variant);
    // Makes the output count as used, so that the compiler cannot drop the encoding as dead work.
    benchmark::DoNotOptimize(code.data());
  }
  // Items are samples, 131072 per iteration, so the reported items per second can be compared
  // between contenders whatever their frame or header sizes.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_AdpcmEncode_Orva)->Arg(0)->Arg(1);

// ---- IMA ADPCM encode, independent frames side by side --------------------

// The variant and the widest path allowed (0 one frame at a time, 1 AVX2,
// 2 AVX-512); a path the processor lacks is skipped.
void EncodeFrames(benchmark::State& state, int variant, int path, int streams) {
  // The call returns the path actually in force, so a result other than the one asked for means
  // the processor lacks it. The limit outlives this function, so it is raised again before the
  // early return; otherwise benchmarks that run later would stay capped.
  if (adpcm_limit_frames_path(path) != path) {
    adpcm_limit_frames_path(kAdpcmPathAvx512);
    state.SkipWithError("path not available on this processor");
    return;
  }
  const std::vector<short>& speech = Speech();
  std::vector<std::vector<short>> in(streams);
  // Gives every stream its own stretch of the speech, 997 samples further on than the last. The
  // start wraps at 131072 - 2048 = 129024, so a whole frame always fits: stream 130 would start at
  // 129610 and wraps to 586.
  for (int s = 0; s < streams; ++s)
    in[s].assign(speech.begin() + (s * 997) % (speech.size() - kFrame),
                 speech.begin() + (s * 997) % (speech.size() - kFrame) + kFrame);
  std::vector<std::vector<char>> out(streams, std::vector<char>(kFrame / 2));
  // Zeroed once and not reset in the timed loop: unlike in the single-stream benchmark, the states
  // carry on from one iteration to the next.
  std::vector<adpcm_state> st(streams);
  // The batch coder takes arrays of pointers, one entry per stream. They point into in, out and
  // st, which must not be resized from here on.
  std::vector<short*> pcm;
  std::vector<char*> code;
  std::vector<adpcm_state*> sp;
  for (int s = 0; s < streams; ++s) {
    pcm.push_back(in[s].data());
    code.push_back(out[s].data());
    sp.push_back(&st[s]);
  }
  for (auto _ : state) {
    adpcm_coder_frames(pcm.data(), code.data(), kFrame / 2, sp.data(), variant, streams);
    benchmark::DoNotOptimize(out.data());
  }
  // Lifts the cap again, because the setting is shared with whichever benchmark runs next.
  adpcm_limit_frames_path(kAdpcmPathAvx512);
  const int64_t samples = state.iterations() * int64_t{streams} * kFrame;
  state.SetItemsProcessed(samples);
  // kIsRate divides the samples by the elapsed time and kInvert turns the result over, giving
  // seconds per sample: 200 streams of 2048 samples in 1 ms show as about 2.44 ns.
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: the variant and the path.
void BM_AdpcmEncodeFrames_Orva(benchmark::State& state) {
  EncodeFrames(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 200);
}
// Six runs: both variants on each of the three paths.
BENCHMARK(BM_AdpcmEncodeFrames_Orva)->ArgsProduct({{0, 1}, {0, 1, 2}});

// The few frames a sender often has ready, less than a batch: arguments the
// variant, the path and the frames per call.
void BM_AdpcmEncodeFewFrames_Orva(benchmark::State& state) {
  EncodeFrames(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2)));
}
// Eight runs. Path 0 is left out here; the frame counts are 4 and 12.
BENCHMARK(BM_AdpcmEncodeFewFrames_Orva)->ArgsProduct({{0, 1}, {1, 2}, {4, 12}});

void BM_AdpcmEncode_Spandsp(benchmark::State& state) {
  std::vector<short> pcm = Speech();
  // Half a byte per sample plus the 4-byte header that DVI4 puts before each frame: 65536 + 4 * 64
  // bytes.
  std::vector<uint8_t> code(pcm.size() / 2 + 4 * kFrames);
  // With a null first argument the library allocates the state, which is why it is freed below. It
  // is created once and carries over between iterations.
  ima_adpcm_state_t* s = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
  for (auto _ : state) {
    size_t off = 0;
    // The return value is the bytes written, header included, so the chunks lie end to end in the
    // buffer.
    for (int f = 0; f < kFrames; ++f)
      off += static_cast<size_t>(ima_adpcm_encode(s, code.data() + off, pcm.data() + f * kFrame, kFrame));
    benchmark::DoNotOptimize(code.data());
  }
  ima_adpcm_free(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_AdpcmEncode_Spandsp);

// ffmpeg through its public API, one 2048-sample frame per call as a
// sender would use it.
class FfmpegStream {
 public:
  // Opens a mono, 16-bit, 44.1 kHz codec in either direction. The result of opening is kept in
  // ok_, which callers must check before they encode or decode.
  FfmpegStream(bool encoder) {
    const AVCodec* c = encoder ? avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_SSI)
                               : avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_SSI);
    ctx_ = avcodec_alloc_context3(c);
    ctx_->sample_rate = 44100;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    // A request for the encoder; opening it may set another size, so the encode benchmark reads
    // the value back through frameSize().
    ctx_->frame_size = kFrame;
    ok_ = avcodec_open2(ctx_, c, nullptr) >= 0;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  // The object owns the context, the frame and the packet. These calls accept null pointers and
  // clear the member they free.
  ~FfmpegStream() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }
  int frameSize() const { return ctx_->frame_size; }
  // Encodes n samples (one codec frame); returns the bytes written.
  size_t Encode(const short* pcm, int n, uint8_t* out) {
    // av_frame_get_buffer works out its allocation from the sample count, format and channel
    // layout, so all three must be set first.
    frame_->nb_samples = n;
    frame_->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) return 0;
    memcpy(frame_->data[0], pcm, static_cast<size_t>(n) * 2);
    avcodec_send_frame(ctx_, frame_);
    // The encoder holds its own reference to what it still needs. Dropping ours frees the frame
    // for the next av_frame_get_buffer, and also resets its fields, which is why they are filled
    // in again on every call.
    av_frame_unref(frame_);
    size_t got = 0;
    // One frame sent may yield no packet or several, so packets are taken until the encoder has no
    // more to give; the result may be 0.
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
      memcpy(out + got, pkt_->data, static_cast<size_t>(pkt_->size));
      got += static_cast<size_t>(pkt_->size);
      av_packet_unref(pkt_);
    }
    return got;
  }
  // Decodes n bytes and returns samples, not bytes: 1024 bytes of code stand for 2048 samples. The
  // caller's buffer must have room for whatever the decoder hands back.
  size_t Decode(const uint8_t* code, int n, short* out) {
    // Allocates the payload with the zeroed padding that the decoders require behind it, which a
    // plain pointer into the caller's buffer would not guarantee.
    av_new_packet(pkt_, n);
    memcpy(pkt_->data, code, static_cast<size_t>(n));
    avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    size_t got = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      // With one channel all samples are in data[0], two bytes each.
      memcpy(out + got, frame_->data[0], static_cast<size_t>(frame_->nb_samples) * 2);
      got += static_cast<size_t>(frame_->nb_samples);
    }
    return got;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool ok_ = false;
};

void BM_AdpcmEncode_Ffmpeg(benchmark::State& state) {
  std::vector<short> pcm = Speech();
  // One byte per sample, twice what 4-bit codes need, which leaves room for any bytes the codec
  // adds.
  std::vector<uint8_t> code(pcm.size());
  FfmpegStream enc(true);
  if (!enc.ok()) {
    state.SkipWithError("ffmpeg adpcm_ima_ssi encoder unavailable");
    return;
  }
  // Falls back to kFrame when the encoder reports no fixed frame size.
  const int fs = enc.frameSize() > 0 ? enc.frameSize() : kFrame;
  for (auto _ : state) {
    size_t off = 0;
    // Passes whole codec frames only; a shorter tail would be left out. With 2048-sample frames
    // this is exactly 64 calls.
    for (size_t i = 0; i + static_cast<size_t>(fs) <= pcm.size(); i += static_cast<size_t>(fs))
      off += enc.Encode(pcm.data() + i, fs, code.data() + off);
    benchmark::DoNotOptimize(code.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_AdpcmEncode_Ffmpeg);

// ---- IMA ADPCM decode -------------------------------------------------------

void BM_AdpcmDecode_Orva(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  // Encoded before timing starts and with the variant under test, since the decoder must read the
  // codes the way they were written.
  std::vector<char> code = EncodeOurs(variant);
  std::vector<short> pcm(code.size() * 2);
  for (auto _ : state) {
    adpcm_state st{};
    for (int f = 0; f < kFrames; ++f)
      adpcm_decoder(code.data() + f * kFrame / 2, pcm.data() + f * kFrame, kFrame / 2, &st,
                    variant);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_AdpcmDecode_Orva)->Arg(0)->Arg(1);

void BM_AdpcmDecode_Spandsp(benchmark::State& state) {
  std::vector<char> code = EncodeOurs(1);
  // One DVI4 chunk per frame: a 4-byte header, then the codes.
  std::vector<uint8_t> chunks(static_cast<size_t>(kFrames) * (4 + kFrame / 2), 0);
  // Copies the codes behind each header and leaves the header zero, so spandsp restarts every
  // frame from a zero predictor and step index. Frame 1 has its header at byte 1028 and its codes
  // at 1032.
  for (int f = 0; f < kFrames; ++f)
    memcpy(chunks.data() + f * (4 + kFrame / 2) + 4, code.data() + f * kFrame / 2, kFrame / 2);
  std::vector<int16_t> pcm(code.size() * 2 + 16);
  ima_adpcm_state_t* s = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
  for (auto _ : state) {
    size_t off = 0;
    // The offset into pcm counts samples, the unit ima_adpcm_decode returns, while the chunks are
    // stepped through in bytes.
    for (int f = 0; f < kFrames; ++f)
      off += static_cast<size_t>(ima_adpcm_decode(s, pcm.data() + off,
                                                  chunks.data() + f * (4 + kFrame / 2),
                                                  4 + kFrame / 2));
    benchmark::DoNotOptimize(pcm.data());
  }
  ima_adpcm_free(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(code.size() * 2));
}
BENCHMARK(BM_AdpcmDecode_Spandsp);

void BM_AdpcmDecode_Ffmpeg(benchmark::State& state) {
  std::vector<char> code = EncodeOurs(1);
  // One spare frame of room behind the 131072 samples expected.
  std::vector<short> pcm(code.size() * 2 + kFrame);
  FfmpegStream dec(false);
  if (!dec.ok()) {
    state.SkipWithError("ffmpeg adpcm_ima_ssi decoder unavailable");
    return;
  }
  for (auto _ : state) {
    size_t off = 0;
    for (int f = 0; f < kFrames; ++f)
      off += dec.Decode(reinterpret_cast<const uint8_t*>(code.data()) + f * kFrame / 2,
                        kFrame / 2, pcm.data() + off);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(code.size() * 2));
}
BENCHMARK(BM_AdpcmDecode_Ffmpeg);

// ---- The cost that matters: one packet for each of 200 streams --------------

void BM_Encode200StreamsOneFrame(benchmark::State& state) {
  constexpr int kStreams = 200;
  const std::vector<short>& speech = Speech();
  std::vector<std::vector<short>> in(kStreams);
  for (int s = 0; s < kStreams; ++s)
    in[s].assign(speech.begin() + (s * 997) % (speech.size() - kFrame),
                 speech.begin() + (s * 997) % (speech.size() - kFrame) + kFrame);
  // The states persist over iterations, so each iteration acts as the next packet of every stream,
  // though the PCM stays the same.
  std::vector<adpcm_state> st(kStreams);
  std::vector<_vox_data_packet_t_mcast> pkt(kStreams);
  for (auto _ : state) {
    for (int s = 0; s < kStreams; ++s) {
      // Clearing the packet is part of the measured cost. It must come before the header is set,
      // or it would wipe it.
      memset(&pkt[s], 0, sizeof(pkt[s]));
      SetMCastPackageHeader(pkt[s], 0, 1, 1);
      adpcm_coder(in[s].data(), reinterpret_cast<char*>(pkt[s].data), 1024, &st[s], 0);
      // Must follow adpcm_coder, which has by then moved the state on to the end of this frame.
      SetMCastPackageEndState(pkt[s], st[s]);
    }
    benchmark::DoNotOptimize(pkt.data());
  }
  state.SetItemsProcessed(state.iterations() * kStreams * kFrame);
}
BENCHMARK(BM_Encode200StreamsOneFrame);

// ---- G.711 ------------------------------------------------------------------

std::vector<short> AllSamples() {
  std::vector<short> v(65536);
  for (int i = 0; i < 65536; ++i) v[static_cast<size_t>(i)] = static_cast<short>(i - 32768);
  // A fixed shuffle, so that neither side profits from sorted input.
  peers::Rng rng(9);
  // A Fisher-Yates shuffle: v[i] trades places with an index from 0 to i, so values only move and
  // each of the 65536 samples still appears exactly once.
  for (size_t i = v.size() - 1; i > 0; --i) std::swap(v[i], v[rng.Next() % (i + 1)]);
  return v;
}

// Times one call per sample. The function is a template argument, so the loop calls it directly
// and not through a run-time pointer.
template <unsigned char (*F)(short)>
void BM_G711Encode_Orva(benchmark::State& state) {
  const std::vector<short> in = AllSamples();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK_TEMPLATE(BM_G711Encode_Orva, linear2alaw)->Name("BM_G711AlawEncode_Orva");
BENCHMARK_TEMPLATE(BM_G711Encode_Orva, linear2ulaw)->Name("BM_G711UlawEncode_Orva");

// The same input converted in a single call, to set against the per-sample loop above.
template <void (*F)(const short*, unsigned char*, int)>
void BM_G711EncodeBlock_Orva(benchmark::State& state) {
  const std::vector<short> in = AllSamples();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    F(in.data(), out.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK_TEMPLATE(BM_G711EncodeBlock_Orva, linear2alaw_block)->Name("BM_G711AlawEncodeBlock_Orva");
BENCHMARK_TEMPLATE(BM_G711EncodeBlock_Orva, linear2ulaw_block)->Name("BM_G711UlawEncodeBlock_Orva");

// Needs its own template because spandsp's encoders take an int, and a function passed as a
// template argument must match the parameter's type.
template <uint8_t (*F)(int)>
void BM_G711Encode_Spandsp(benchmark::State& state) {
  const std::vector<short> in = AllSamples();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK_TEMPLATE(BM_G711Encode_Spandsp, linear_to_alaw)->Name("BM_G711AlawEncode_Spandsp");
BENCHMARK_TEMPLATE(BM_G711Encode_Spandsp, linear_to_ulaw)->Name("BM_G711UlawEncode_Spandsp");

std::vector<uint8_t> AllCodes() {
  std::vector<uint8_t> v(65536);
  peers::Rng rng(10);
  // Keeps the low 8 bits of each draw. The codes are random rather than listed in order, and the
  // fixed seed gives all decoders the same sequence.
  for (uint8_t& c : v) c = static_cast<uint8_t>(rng.Next());
  return v;
}

// Return and argument types are parameters too, so one body serves the decoders of both libraries.
template <typename R, typename A, R (*F)(A)>
void BM_G711Decode(benchmark::State& state) {
  const std::vector<uint8_t> in = AllCodes();
  std::vector<short> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK_TEMPLATE(BM_G711Decode, short, unsigned char, alaw2linear)->Name("BM_G711AlawDecode_Orva");
BENCHMARK_TEMPLATE(BM_G711Decode, short, unsigned char, ulaw2linear)->Name("BM_G711UlawDecode_Orva");
template <void (*F)(const unsigned char*, short*, int)>
void BM_G711DecodeBlock_Orva(benchmark::State& state) {
  const std::vector<uint8_t> in = AllCodes();
  std::vector<short> out(in.size());
  for (auto _ : state) {
    F(in.data(), out.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK_TEMPLATE(BM_G711DecodeBlock_Orva, alaw2linear_block)->Name("BM_G711AlawDecodeBlock_Orva");
BENCHMARK_TEMPLATE(BM_G711DecodeBlock_Orva, ulaw2linear_block)->Name("BM_G711UlawDecodeBlock_Orva");
BENCHMARK_TEMPLATE(BM_G711Decode, int16_t, uint8_t, alaw_to_linear)->Name("BM_G711AlawDecode_Spandsp");
BENCHMARK_TEMPLATE(BM_G711Decode, int16_t, uint8_t, ulaw_to_linear)->Name("BM_G711UlawDecode_Spandsp");

// ---- Resampling: 2/1 (22.05 to 44.1 kHz) and 441/80 (8 to 44.1 kHz) --------

struct Conversion {
  // L / M is outRate / inRate in lowest terms. frameIn must be a multiple of M so that a frame
  // yields a whole number of samples, frameIn * L / M.
  int inRate, outRate, L, M, frameIn;
};
// The benchmark argument is an index into this table. A frame gives 160 * 2 = 320 samples in the
// first row and 80 * 441 / 80 = 441 in the second.
const Conversion kConversions[] = {{22050, 44100, 2, 1, 160}, {8000, 44100, 441, 80, 80}};
constexpr int kResampleSeconds = 2;

// A 1 kHz sine of amplitude 12000 with a little noise. The fixed seed gives every contender the
// same signal at a given rate.
std::vector<short> ToneAt(int rate, int n) {
  std::vector<short> v(static_cast<size_t>(n));
  peers::Rng rng(4);
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = peers::Clip(12000 * std::sin(2 * peers::kPi * 1000.0 * i / rate) +
                                            (rng.Unit() - 0.5) * 2000);
  return v;
}

void BM_Resample_Orva(benchmark::State& state) {
  const Conversion& c = kConversions[state.range(0)];
  // Rounds two seconds down to whole input frames: 44100 samples become 275 * 160 = 44000, while
  // 16000 is already 200 * 80.
  const int n = (c.inRate * kResampleSeconds / c.frameIn) * c.frameIn;
  const std::vector<short> in = ToneAt(c.inRate, n);
  const f_uintptr_t h = fa_resample_filter_init(c.L, c.M, 1.0f, FA_WIN_BLACKMAN, 2 * c.frameIn);
  std::vector<short> out(static_cast<size_t>(c.frameIn * c.L / c.M));
  int64_t produced = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i += c.frameIn) {
      int bytes = 0;
      // Sizes go in and come back in bytes, hence the factor of 2 on the way in and the division
      // by 2 below.
      fa_resample(h, const_cast<short*>(in.data() + i), 2 * c.frameIn, out.data(), &bytes);
      produced += bytes / 2;
    }
    benchmark::DoNotOptimize(out.data());
  }
  fa_resample_filter_uninit(h);
  // Items are output samples, already summed over all iterations, so they are not multiplied by
  // state.iterations().
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Resample_Orva)->Arg(0)->Arg(1);

// Converts outside the timed loops. Speex takes floats in the 16-bit range, so its scale is 1;
// libsamplerate and soxr get 1/32768, which maps full scale to 1.0.
std::vector<float> ToFloat(const std::vector<short>& v, float scale) {
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = v[i] * scale;
  return f;
}

void BM_Resample_SpeexQ3(benchmark::State& state) {
  const Conversion& c = kConversions[state.range(0)];
  const int n = (c.inRate * kResampleSeconds / c.frameIn) * c.frameIn;
  const std::vector<float> in = ToFloat(ToneAt(c.inRate, n), 1.0f);
  int err = 0;
  SpeexResamplerState* s = speex_resampler_init(1, static_cast<spx_uint32_t>(c.inRate),
                                                static_cast<spx_uint32_t>(c.outRate), 3, &err);
  // Skips the filter's leading latency, so the output does not begin with padding zeros.
  speex_resampler_skip_zeros(s);
  std::vector<float> out(static_cast<size_t>(c.frameIn * c.L / c.M) + 64);
  int64_t produced = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i += c.frameIn) {
      // Both lengths are in-out: they go in as the samples offered and the room available, and
      // come back as the samples consumed and written. They must therefore be set afresh before
      // each call.
      spx_uint32_t il = static_cast<spx_uint32_t>(c.frameIn);
      spx_uint32_t ol = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_float(s, 0, in.data() + i, &il, out.data(), &ol);
      produced += ol;
    }
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(s);
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Resample_SpeexQ3)->Arg(0)->Arg(1);

void BM_Resample_SrcSincFastest(benchmark::State& state) {
  const Conversion& c = kConversions[state.range(0)];
  const int n = (c.inRate * kResampleSeconds / c.frameIn) * c.frameIn;
  const std::vector<float> in = ToFloat(ToneAt(c.inRate, n), 1.0f / 32768);
  int err = 0;
  SRC_STATE* s = src_new(SRC_SINC_FASTEST, 1, &err);
  std::vector<float> out(static_cast<size_t>(c.frameIn * c.L / c.M) + 64);
  int64_t produced = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i += c.frameIn) {
      // Zeroing the struct leaves end_of_input at 0, so the converter treats the frames as one
      // continuing stream and does not flush.
      SRC_DATA d{};
      d.data_in = in.data() + i;
      d.input_frames = c.frameIn;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      // Output rate over input rate: 2.0 for the first conversion, 5.5125 for the second.
      d.src_ratio = static_cast<double>(c.outRate) / c.inRate;
      src_process(s, &d);
      produced += d.output_frames_gen;
    }
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(s);
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Resample_SrcSincFastest)->Arg(0)->Arg(1);

void BM_Resample_SoxrHq(benchmark::State& state) {
  const Conversion& c = kConversions[state.range(0)];
  const int n = (c.inRate * kResampleSeconds / c.frameIn) * c.frameIn;
  const std::vector<float> in = ToFloat(ToneAt(c.inRate, n), 1.0f / 32768);
  soxr_error_t err;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(c.inRate, c.outRate, 1, &err, &io, &q, nullptr);
  // Roomier than for the other resamplers, because soxr buffers internally and may return nothing
  // for one call and several frames' worth for another.
  std::vector<float> out(static_cast<size_t>(c.frameIn * c.L / c.M) * 4 + 256);
  int64_t produced = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i += c.frameIn) {
      size_t idone = 0, odone = 0;
      soxr_process(s, in.data() + i, static_cast<size_t>(c.frameIn), &idone, out.data(),
                   out.size(), &odone);
      produced += static_cast<int64_t>(odone);
    }
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(s);
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Resample_SoxrHq)->Arg(0)->Arg(1);

// ---- Linear 22.05 to 44.1 kHz in 20 ms chunks --------------------------------

void BM_Linear_Orva(benchmark::State& state) {
  // 441 samples are 20 ms at 22.05 kHz and become 882 at 44.1 kHz; a hundred chunks make two
  // seconds.
  const int n = 441 * 100;
  std::vector<short> in = ToneAt(22050, n);
  std::vector<short> out(882);
  for (auto _ : state) {
    for (int i = 0; i < n; i += 441) {
      resampleData(in.data() + i, 22050, 441, out.data(), 44100, 882, 0.5f);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Output samples, computed rather than counted: each iteration turns 44100 into 88200.
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_Linear_Orva);

void BM_Linear_SrcLinear(benchmark::State& state) {
  const int n = 441 * 100;
  const std::vector<float> in = ToFloat(ToneAt(22050, n), 1.0f / 32768);
  std::vector<float> out(882 + 64);
  int err = 0;
  // The converter is created once and keeps its position between chunks, whereas resampleData
  // above is handed no state object.
  SRC_STATE* s = src_new(SRC_LINEAR, 1, &err);
  int64_t produced = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; i += 441) {
      SRC_DATA d{};
      d.data_in = in.data() + i;
      d.input_frames = 441;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      d.src_ratio = 2.0;
      src_process(s, &d);
      produced += d.output_frames_gen;
      benchmark::DoNotOptimize(out.data());
    }
  }
  src_delete(s);
  state.SetItemsProcessed(produced);
}
BENCHMARK(BM_Linear_SrcLinear);

}  // namespace

// Supplies main(), which reads the --benchmark_ options, among them repetitions and random
// interleaving.
BENCHMARK_MAIN();
