#include "audio/adpcm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "golden/golden_file.h"

namespace {

constexpr int kFrame = 2048;
const char* const kSignals[] = {"silence", "square", "ramp", "alternate", "random", "speech"};

std::vector<int32_t> StateValues(const adpcm_state& s) {
  return {s.predictorA, s.stepIndexA, s.predictorB, s.stepIndexB};
}

adpcm_state MakeState(int pa, int ia, int pb, int ib) {
  adpcm_state s{};
  s.predictorA = static_cast<int16_t>(pa);
  s.stepIndexA = static_cast<int8_t>(ia);
  s.predictorB = static_cast<int16_t>(pb);
  s.stepIndexB = static_cast<int8_t>(ib);
  return s;
}

// Whole streams of several frames with the state carried over, against the
// reference implementation's output.
TEST(Adpcm, GoldenStreams) {
  golden::File g("adpcm.gold");
  for (const char* name : kSignals) {
    std::vector<int16_t> pcm = g.I16(std::string(name) + ".pcm");
    const int frames = static_cast<int>(pcm.size()) / kFrame;
    for (int variant = 0; variant < 2; ++variant) {
      const std::string tag = std::string(name) + ".v" + std::to_string(variant);
      SCOPED_TRACE(tag);
      const std::vector<uint8_t> wantCode = g.U8(tag + ".code");
      const std::vector<int32_t> wantState = g.I32(tag + ".state");
      const std::vector<int16_t> wantDecoded = g.I16(tag + ".decoded");
      std::vector<char> code(pcm.size() / 2);
      std::vector<short> decoded(pcm.size());
      adpcm_state enc{};
      adpcm_state dec{};
      for (int f = 0; f < frames; ++f) {
        adpcm_coder(pcm.data() + f * kFrame, code.data() + f * kFrame / 2, kFrame / 2, &enc,
                    variant);
        EXPECT_EQ(StateValues(enc),
                  std::vector<int32_t>(wantState.begin() + 4 * f, wantState.begin() + 4 * f + 4))
            << "frame " << f;
        adpcm_decoder(code.data() + f * kFrame / 2, decoded.data() + f * kFrame, kFrame / 2,
                      &dec, variant);
      }
      EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.end()), wantCode);
      EXPECT_EQ(std::vector<int16_t>(decoded.begin(), decoded.end()), wantDecoded);
    }
  }
}

// Arbitrary code bytes, not only the coder's, from start states that include
// step indexes outside 0..88 (taken as the nearest end of the table).
TEST(Adpcm, GoldenDecodeOfArbitraryCodes) {
  golden::File g("adpcm.gold");
  std::vector<uint8_t> codes = g.U8("codes.random");
  const std::vector<int32_t> starts = g.I32("codes.starts");
  for (size_t i = 0; i < starts.size() / 4; ++i) {
    for (int variant = 0; variant < 2; ++variant) {
      const std::string tag = "codes.s" + std::to_string(i) + ".v" + std::to_string(variant);
      SCOPED_TRACE(tag);
      adpcm_state s = MakeState(starts[4 * i], starts[4 * i + 1], starts[4 * i + 2],
                                starts[4 * i + 3]);
      std::vector<short> out(codes.size() * 2);
      adpcm_decoder(reinterpret_cast<char*>(codes.data()), out.data(),
                    static_cast<int>(codes.size()), &s, variant);
      EXPECT_EQ(std::vector<int16_t>(out.begin(), out.end()), g.I16(tag + ".decoded"));
      EXPECT_EQ(StateValues(s), g.I32(tag + ".state"));
    }
  }
}

struct PairCase {
  const char* what;
  int variant;
  adpcm_state start;
  short x0, x1;
  unsigned char code;
  adpcm_state end;
};

// One byte (two samples) per row, worked by hand from the algorithm.
TEST(Adpcm, CoderRows) {
  const PairCase cases[] = {
      // d = 5 sets bits 2 and 1 (v = 3 + 1); d = 7 equals the step, which
      // sets no bit 4: the comparisons are strict.
      {"strict comparisons", 0, MakeState(0, 0, 0, 0), 5, 7, 0x33, MakeState(4, 0, 4, 0)},
      // d = 8 just exceeds the step: code 4, +7, step index +2; the
      // negative twin on predictor B.
      {"sign on predictor B", 0, MakeState(0, 0, 0, 0), 8, -8, 0x4C, MakeState(7, 2, -7, 2)},
      // Full scale from zero: every bit, v = 7 + 3 + 1, step index +8.
      {"full-scale step", 0, MakeState(0, 0, 0, 0), 32767, -32768, 0x7F,
       MakeState(11, 8, -11, 8)},
      // Variant 1 starts v at s >> 3 (0 for s = 7) and chains both samples
      // through predictor A; B is left alone.
      {"one predictor", 1, MakeState(0, 0, 77, 33), 5, 7, 0x31, MakeState(5, 0, 77, 33)},
      // s = 19: v = 2 + 19 + 9 + 4 = 34, then s = 41: v = 5 + 41 + 20 = 66.
      {"larger steps", 1, MakeState(0, 10, 0, 0), 100, 100, 0x76, MakeState(100, 24, 0, 0)},
      // 32700 + 4095 saturates at 32767; the second sample then codes 0 too.
      {"predictor saturates", 1, MakeState(32700, 88, 0, 0), 32767, 32767, 0x00,
       MakeState(32767, 86, 0, 0)},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.what);
    adpcm_state s = c.start;
    short pcm[2] = {c.x0, c.x1};
    char code = 0;
    adpcm_coder(pcm, &code, 1, &s, c.variant);
    EXPECT_EQ(static_cast<unsigned char>(code), c.code);
    EXPECT_EQ(StateValues(s), StateValues(c.end));
  }
}

// The published single-predictor coder, one sample at a time as it is
// usually written: three compare-and-subtract stages (strict comparisons),
// then the clamped predictor and step index.
void PlainPublishedCoder(const short* pcm, unsigned char* code, int codeBytes, int& p, int& idx) {
  static const int kSteps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
      25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
      88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
      307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
      1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
      3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
      12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static const int kAdvance[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
  idx = idx < 0 ? 0 : idx > 88 ? 88 : idx;
  for (int i = 0; i < 2 * codeBytes; ++i) {
    const int s = kSteps[idx];
    int d = pcm[i] - p;
    const int sign = d < 0 ? 8 : 0;
    if (d < 0) d = -d;
    int c = 0;
    int v = s >> 3;
    if (d > s) { c |= 4; d -= s; v += s; }
    if (d > s >> 1) { c |= 2; d -= s >> 1; v += s >> 1; }
    if (d > s >> 2) { c |= 1; v += s >> 2; }
    p += sign ? -v : v;
    p = p > 32767 ? 32767 : p < -32768 ? -32768 : p;
    idx += kAdvance[c];
    idx = idx < 0 ? 0 : idx > 88 ? 88 : idx;
    const int nibble = c | sign;
    code[i / 2] = static_cast<unsigned char>(i % 2 ? (code[i / 2] | nibble) : nibble << 4);
  }
}

// Random start states (step index 0, 88 and beyond the table included) and
// payloads of every length up to 9 bytes and of a whole frame, over inputs
// that stress the coder's ends: full-scale noise, square waves swinging the
// whole range (saturation and the largest steps), silence (step index 0),
// small noise and slow ramps.
TEST(Adpcm, PublishedCoderEqualsPlainLoop) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> any(-32768, 32767);
  const char* const kinds[] = {"noise", "full scale", "square", "silence", "small", "ramp"};
  for (int kind = 0; kind < 6; ++kind) {
    for (int trial = 0; trial < 60; ++trial) {
      const int codeBytes = trial < 10 ? trial : 1 + trial % 9 + (trial % 3 == 0 ? 1015 : 0);
      const int period = 1 + trial % 13;
      std::vector<short> pcm(2 * codeBytes);
      for (int i = 0; i < 2 * codeBytes; ++i) {
        int x = 0;
        switch (kind) {
          case 0: x = any(random); break;
          case 1: x = any(random) < 0 ? -32768 : 32767; break;
          case 2: x = (i / period) % 2 ? 32767 : -32768; break;
          case 3: x = 0; break;
          case 4: x = any(random) % 40; break;
          default: x = ((i * (trial + 1) * 37) % 65536) - 32768; break;
        }
        pcm[i] = static_cast<short>(x);
      }
      const int starts[] = {0, 88, -5, 100, 44};
      const int startIndex = trial % 2 ? starts[trial / 2 % 5] : static_cast<int>(random() % 89);
      adpcm_state s = MakeState(any(random), startIndex, 1234, 7);
      int p = s.predictorA, idx = s.stepIndexA;
      std::vector<unsigned char> want(codeBytes + 1, 0xA5);
      std::vector<char> got(codeBytes + 1, static_cast<char>(0xA5));
      PlainPublishedCoder(pcm.data(), want.data(), codeBytes, p, idx);
      Intel_DVI_QRV_adpcm_coder(pcm.data(), got.data(), codeBytes, &s);
      SCOPED_TRACE(std::string(kinds[kind]) + ", trial " + std::to_string(trial));
      EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), want);
      EXPECT_EQ(StateValues(s), StateValues(MakeState(p, idx, 1234, 7)));
    }
  }
}

struct DecodeCase {
  const char* what;
  int variant;
  adpcm_state start;
  unsigned char code;
  short y0, y1;
};

TEST(Adpcm, DecoderRows) {
  const DecodeCase cases[] = {
      // Variant 0 reconstructs (2s + s) >> 2 = 5 for code 3 at s = 7, where
      // its coder added 4.
      {"variant 0 code 3", 0, MakeState(0, 0, 0, 0), 0x33, 5, 5},
      // The published decoder adds s>>3 + s>>1 + s>>2 = 0 + 3 + 1.
      {"variant 1 code 3", 1, MakeState(0, 0, 0, 0), 0x33, 4, 8},
      // Sign bit alone adds nothing at the smallest step.
      {"sign only", 1, MakeState(0, 0, 0, 0), 0x88, 0, 0},
      // 7 * 32767 >> 2 leaves the range and saturates.
      {"variant 0 saturates", 0, MakeState(0, 88, 0, 88), 0xF7, -32768, 32767},
      // A start step index of 100 is taken as 88.
      {"index above the table", 1, MakeState(0, 100, 0, 0), 0x70, 32767, 32767},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    adpcm_state s = c.start;
    char code = static_cast<char>(c.code);
    short pcm[2] = {1, 1};
    adpcm_decoder(&code, pcm, 1, &s, c.variant);
    EXPECT_EQ(pcm[0], c.y0);
    EXPECT_EQ(pcm[1], c.y1);
  }
}

TEST(Adpcm, UnknownVariantDoesNothing) {
  short pcm[8] = {100, -100, 2000, -2000, 5, 6, 7, 8};
  char code[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  const adpcm_state start = MakeState(12, 3, -12, 4);
  for (int variant : {2, -1, 100}) {
    adpcm_state s = start;
    adpcm_coder(pcm, code, 4, &s, variant);
    for (char c : code) EXPECT_EQ(c, 0x5A);
    EXPECT_EQ(StateValues(s), StateValues(start));
    adpcm_decoder(code, pcm, 4, &s, variant);
    EXPECT_EQ(pcm[0], 100);
    EXPECT_EQ(StateValues(s), StateValues(start));
  }
}

TEST(Adpcm, StateFieldsEachVariantUpdates) {
  std::vector<short> pcm(64);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>((i % 7) * 900 - 2500);
  std::vector<char> code(32);
  adpcm_state s1 = MakeState(0, 0, 1111, 55);
  Intel_DVI_QRV_adpcm_coder(pcm.data(), code.data(), 32, &s1);
  EXPECT_EQ(s1.predictorB, 1111);
  EXPECT_EQ(s1.stepIndexB, 55);
  adpcm_state d1 = MakeState(0, 0, 1111, 55);
  Intel_DVI_QRV_adpcm_decoder(code.data(), pcm.data(), 32, &d1);
  EXPECT_EQ(d1.predictorB, 1111);
  EXPECT_EQ(d1.stepIndexB, 55);

  adpcm_state s0 = MakeState(0, 0, 1111, 55);
  Intel_adpcm_coder(pcm.data(), code.data(), 32, &s0);
  EXPECT_NE(StateValues(s0), StateValues(MakeState(0, 0, 1111, 55)));
  EXPECT_NE(s0.stepIndexA, 0);
  EXPECT_NE(s0.stepIndexB, 55);
}

// The six golden signals as six streams coded side by side, frame after
// frame: each must come out as the reference coded it alone.
TEST(AdpcmFrames, GoldenSignalsSideBySide) {
  golden::File g("adpcm.gold");
  const int streams = static_cast<int>(sizeof(kSignals) / sizeof(kSignals[0]));
  std::vector<std::vector<int16_t>> pcm;
  for (const char* name : kSignals) pcm.push_back(g.I16(std::string(name) + ".pcm"));
  const int frames = static_cast<int>(pcm[0].size()) / kFrame;
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    std::vector<std::vector<char>> code(streams, std::vector<char>(pcm[0].size() / 2));
    std::vector<adpcm_state> state(streams, adpcm_state{});
    for (int f = 0; f < frames; ++f) {
      std::vector<short*> in;
      std::vector<char*> out;
      std::vector<adpcm_state*> st;
      for (int i = 0; i < streams; ++i) {
        in.push_back(pcm[i].data() + f * kFrame);
        out.push_back(code[i].data() + f * kFrame / 2);
        st.push_back(&state[i]);
      }
      adpcm_coder_frames(in.data(), out.data(), kFrame / 2, st.data(), variant, streams);
      for (int i = 0; i < streams; ++i) {
        const std::vector<int32_t> want =
            g.I32(std::string(kSignals[i]) + ".v" + std::to_string(variant) + ".state");
        EXPECT_EQ(StateValues(state[i]),
                  std::vector<int32_t>(want.begin() + 4 * f, want.begin() + 4 * f + 4))
            << kSignals[i] << " frame " << f;
      }
    }
    for (int i = 0; i < streams; ++i) {
      const std::vector<uint8_t> want =
          g.U8(std::string(kSignals[i]) + ".v" + std::to_string(variant) + ".code");
      EXPECT_EQ(std::vector<uint8_t>(code[i].begin(), code[i].end()), want) << kSignals[i];
    }
  }
}

// The widest path this processor has is the one in use, with its batch
// sizes: two lanes per variant-0 frame, one per variant-1 frame.
TEST(AdpcmFrames, BatchFollowsTheProcessor) {
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  const bool avx2 = __builtin_cpu_supports("avx2");
  const int widest = avx512 ? kAdpcmPathAvx512 : avx2 ? kAdpcmPathAvx2 : kAdpcmPathScalar;
  EXPECT_EQ(adpcm_limit_frames_path(kAdpcmPathAvx512), widest);
  const int lanes = avx512 || avx2 ? 32 : 0;
  EXPECT_EQ(adpcm_batch_frames(0), lanes ? lanes / 2 : 1);
  EXPECT_EQ(adpcm_batch_frames(1), lanes ? lanes : 1);
  if (avx512) {
    EXPECT_EQ(adpcm_limit_frames_path(kAdpcmPathAvx2), kAdpcmPathAvx2);
    EXPECT_EQ(adpcm_batch_frames(0), 16);
    EXPECT_EQ(adpcm_batch_frames(1), 32);
  }
  EXPECT_EQ(adpcm_limit_frames_path(kAdpcmPathScalar), kAdpcmPathScalar);
  EXPECT_EQ(adpcm_batch_frames(0), 1);
  EXPECT_EQ(adpcm_batch_frames(1), 1);
  adpcm_limit_frames_path(kAdpcmPathAvx512);
}

// Any number of frames, full-scale noise that saturates the predictor,
// start states with step indices outside 0..88 and short payloads, on every
// side-by-side path this processor has: the batch gives what the
// dispatcher gives one frame at a time.
TEST(AdpcmFrames, EqualsOneFrameAtATime) {
  struct Row {
    int variant;
    int count;
    int codeBytes;
  };
  const Row rows[] = {
      {0, 1, 1024},   // a single frame takes the plain coder
      {0, 2, 1024},   // a partly filled batch
      {0, 8, 1024},   // half a batch: two of the four AVX2 registers
      {0, 9, 1024},   // one more than half a batch: all registers
      {0, 12, 1024},  // three of the four AVX2 registers filled
      {0, 15, 1024},  // one short of a batch
      {0, 16, 1024},  // exactly one batch
      {0, 17, 1024},  // batches and a remainder of one
      {0, 33, 1024},  // two batches and one frame
      {0, 5, 3},      // a payload shorter than a staging block
      {0, 19, 67},    // a payload that ends inside a staging block, odd length
      {1, 2, 1024},
      {1, 15, 1024},
      {1, 16, 1024},  // half a batch: two of the four AVX2 registers
      {1, 17, 1024},
      {1, 24, 1024},  // three of the four AVX2 registers filled
      {1, 31, 1024},
      {1, 32, 1024},  // exactly one batch
      {1, 33, 1024},
      {1, 65, 1024},  // two batches and one frame
      {1, 9, 65},     // a payload that ends inside a staging block
      {1, 40, 1},     // one byte, two samples, per frame
      {1, 21, 7},     // a payload that is not a whole number of words
      {2, 4, 16},     // an unknown variant codes nothing
  };
  for (int path : {kAdpcmPathAvx2, kAdpcmPathAvx512}) {
    if (adpcm_limit_frames_path(path) != path) continue;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<int> index(-20, 120);
    for (const Row& row : rows) {
      SCOPED_TRACE("path " + std::to_string(path) + ", variant " + std::to_string(row.variant) +
                   ", " + std::to_string(row.count) + " frames of " +
                   std::to_string(row.codeBytes) + " bytes");
      const int samples = row.codeBytes * 2;
      std::vector<std::vector<short>> pcm(row.count, std::vector<short>(samples));
      for (int f = 0; f < row.count; ++f)
        for (int i = 0; i < samples; ++i)
          pcm[f][i] = static_cast<short>(
              (i / 64 + f) % 3 == 0 ? sample(random) : ((i * (f + 3) * 131) % 16000) - 8000);
      std::vector<adpcm_state> one(row.count), many(row.count);
      for (int f = 0; f < row.count; ++f)
        one[f] = many[f] =
            MakeState(sample(random), index(random), sample(random), index(random));
      std::vector<std::vector<char>> codeOne(row.count, std::vector<char>(row.codeBytes, 0x5A));
      std::vector<std::vector<char>> codeMany = codeOne;
      // Two payloads in a row, so the states the batch leaves are used again.
      for (int pass = 0; pass < 2; ++pass) {
        std::vector<short*> in;
        std::vector<char*> out;
        std::vector<adpcm_state*> st;
        for (int f = 0; f < row.count; ++f) {
          adpcm_coder(pcm[f].data(), codeOne[f].data(), row.codeBytes, &one[f], row.variant);
          in.push_back(pcm[f].data());
          out.push_back(codeMany[f].data());
          st.push_back(&many[f]);
        }
        adpcm_coder_frames(in.data(), out.data(), row.codeBytes, st.data(), row.variant,
                           row.count);
        for (int f = 0; f < row.count; ++f) {
          EXPECT_EQ(codeMany[f], codeOne[f]) << "frame " << f << ", pass " << pass;
          EXPECT_EQ(StateValues(many[f]), StateValues(one[f]))
              << "frame " << f << ", pass " << pass;
        }
      }
    }
  }
  adpcm_limit_frames_path(kAdpcmPathAvx512);
}

}  // namespace
