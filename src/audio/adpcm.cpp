#include "audio/adpcm.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int16_t kStepTable[kAdpcmStepCount] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int ClampIndex(int i) { return i < 0 ? 0 : (i > 88 ? 88 : i); }
constexpr int ClampSample(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// The signed predictor change of one decoder step per (step index, code).
struct DecodeEntry {
  int32_t delta;  // up to 7 * 32767 / 4 + 32767 / 8: wider than 16 bits
};
using DecodeTable = std::array<DecodeEntry, kAdpcmStepCount * 16>;

constexpr DecodeTable MakeDecodeTable(bool published) {
  DecodeTable t{};
  for (int i = 0; i < kAdpcmStepCount; ++i) {
    const int s = kStepTable[i];
    for (int c = 0; c < 16; ++c) {
      int v = 0;
      if (published) {
        v = (s >> 3) + ((c & 4) ? s : 0) + ((c & 2) ? (s >> 1) : 0) + ((c & 1) ? (s >> 2) : 0);
      } else {
        v = (((c & 4) ? 4 * s : 0) + ((c & 2) ? 2 * s : 0) + ((c & 1) ? s : 0)) >> 2;
      }
      t[i * 16 + c].delta = (c & 8) ? -v : v;
    }
  }
  return t;
}

constexpr DecodeTable kDecodeV0 = MakeDecodeTable(false);
constexpr DecodeTable kDecodeV1 = MakeDecodeTable(true);

// Step index advance per (step index, code): one load instead of an add
// and two clamps.
using NextTable = std::array<uint8_t, kAdpcmStepCount * 16>;
constexpr NextTable MakeNextTable() {
  NextTable t{};
  for (int i = 0; i < kAdpcmStepCount; ++i)
    for (int c = 0; c < 16; ++c) t[i * 16 + c] = static_cast<uint8_t>(ClampIndex(i + kIndexTable[c]));
  return t;
}
constexpr NextTable kNext = MakeNextTable();

// Step index after a whole code byte (high nibble, then low nibble), so
// that the single-predictor decoder carries one load per byte from one
// byte to the next.
using Next2Table = std::array<uint8_t, kAdpcmStepCount * 256>;
constexpr Next2Table MakeNext2Table() {
  Next2Table t{};
  for (int i = 0; i < kAdpcmStepCount; ++i)
    for (int b = 0; b < 256; ++b)
      t[i * 256 + b] = kNext[kNext[i * 16 + (b >> 4)] * 16 + (b & 0x0F)];
  return t;
}
constexpr Next2Table kNext2 = MakeNext2Table();

// Saturation is rare in real audio: a predicted branch keeps it off the
// loop-carried path, where two conditional moves would add latency.
inline int AddSaturated(int p, int delta) {
  p += delta;
  if (__builtin_expect(p > 32767, 0)) return 32767;
  if (__builtin_expect(p < -32768, 0)) return -32768;
  return p;
}

// A predictor with its step index, kept in ints while a frame is coded.
struct Channel {
  int p;
  int idx;
};

// The coders make the three comparisons without data-dependent branches:
// each becomes an all-ones or all-zero mask (d and the steps stay below
// 2^17, so the differences never overflow). The reconstruction is what the
// first two steps took off d, plus the last step when its bit is set (plus
// s >> 3 in the single-predictor variant). The masks are 0 or -1, so
// -(4 m1 + 2 m2 + m3) is the code magnitude.

// The step and its shifts per step index, loaded together.
struct Steps {
  int32_t s, s1, s2;
};
constexpr std::array<Steps, kAdpcmStepCount> MakeSteps() {
  std::array<Steps, kAdpcmStepCount> t{};
  for (int i = 0; i < kAdpcmStepCount; ++i)
    t[i] = {kStepTable[i], kStepTable[i] >> 1, kStepTable[i] >> 2};
  return t;
}
constexpr std::array<Steps, kAdpcmStepCount> kSteps = MakeSteps();

// One sample of the two-predictor coder, whose two chains interleave, so
// that the instruction count matters more than the latency.
inline int EncodeTwoPredictorSample(int x, Channel& ch) {
  const Steps& st = kSteps[ch.idx];
  const int s = st.s, s1 = st.s1, s2 = st.s2;
  int d = x - ch.p;
  const int neg = d >> 31;
  d = (d ^ neg) - neg;
  const int m1 = (s - d) >> 31;
  const int d1 = d - (s & m1);
  const int m2 = (s1 - d1) >> 31;
  const int d2 = d1 - (s1 & m2);
  const int m3 = (s2 - d2) >> 31;
  const int v = (d - d2) + (s2 & m3);
  ch.p = ClampSample(ch.p + ((v ^ neg) - neg));
  const int code = -(4 * m1 + 2 * m2 + m3) | (neg & 8);
  ch.idx = kNext[ch.idx * 16 + code];
  return code;
}

// The single-predictor coder's samples form one dependency chain, so it
// works from a row per step index that turns the three serial
// compare-and-subtract stages into seven independent comparisons. The code
// magnitude m only grows with |d|: it counts the thresholds s >> 2, s >> 1,
// (s >> 1) + (s >> 2), s, s + (s >> 2), s + (s >> 1) and
// s + (s >> 1) + (s >> 2) that |d| exceeds (the stages compare strictly).
// The reconstruction is s >> 3 plus the largest threshold passed, and the
// next step index depends on m alone, so a tree of conditional moves picks
// both at once from the row.
struct EncodeRow {
  // Threshold m (0 for m = 0) in the low half, the byte offset of the row
  // that follows code m in the high half. Marks 0 to 3 lead to the same row.
  uint64_t mark[8];
  int32_t s3;
  int32_t index;
  // The code magnitude from the threshold picked, off the chain:
  // m = (threshold * codeScale + codeBias) >> 32.
  uint64_t codeScale, codeBias;
  uint8_t pad[40];
};
static_assert(sizeof(EncodeRow) == 128, "a row is two cache lines");

struct alignas(64) EncodeTable {
  EncodeRow rows[kAdpcmStepCount];
};

constexpr EncodeTable MakeEncodeTable() {
  EncodeTable t{};
  for (int i = 0; i < kAdpcmStepCount; ++i) {
    EncodeRow& r = t.rows[i];
    const int s = kStepTable[i];
    int64_t below[8] = {};
    for (int m = 0; m < 8; ++m) {
      below[m] = ((m & 1) ? s >> 2 : 0) + ((m & 2) ? s >> 1 : 0) + ((m & 4) ? s : 0);
      const uint64_t next = kNext[i * 16 + m] * sizeof(EncodeRow);
      r.mark[m] = (next << 32) | static_cast<uint64_t>(below[m]);
    }
    // The thresholds lie close to m * s / 4: tilt a line of slope 4 / s
    // until it passes between m and m + 1 above each of them.
    for (uint64_t tilt = 0; tilt < 4096 && r.codeScale == 0; ++tilt) {
      const uint64_t scale = (uint64_t{4} << 32) / static_cast<uint64_t>(s) + tilt;
      int64_t lo = 0, hi = INT64_MAX;
      for (int m = 0; m < 8; ++m) {
        const int64_t at = below[m] * static_cast<int64_t>(scale);
        lo = std::max(lo, (int64_t{m} << 32) - at);
        hi = std::min(hi, (int64_t{m + 1} << 32) - at);
      }
      if (lo < hi) {
        r.codeScale = scale;
        r.codeBias = static_cast<uint64_t>(lo + (hi - lo) / 2);
      }
    }
    r.s3 = s >> 3;
    r.index = i;
  }
  return t;
}
alignas(64) constexpr EncodeTable kEncodeRows = MakeEncodeTable();

// What the coder takes for granted: thresholds of 16 bits, mark 0 is mark 1
// without its threshold, and every threshold gives back its magnitude.
constexpr bool EncodeRowsHold() {
  for (const EncodeRow& r : kEncodeRows.rows) {
    if (r.mark[0] != (r.mark[1] & ~uint64_t{0xFFFF})) return false;
    for (int m = 0; m < 8; ++m) {
      const uint32_t v = static_cast<uint32_t>(r.mark[m]);
      if (v > 0xFFFF || (v * r.codeScale + r.codeBias) >> 32 != static_cast<uint64_t>(m))
        return false;
    }
  }
  return true;
}
static_assert(EncodeRowsHold(), "the coder's rows are as it reads them");

// One sample of the single-predictor coder; row is the byte offset of the
// row of the step index and becomes that of the next one. |d| and the
// thresholds fit in 16 bits (below 65536 and 57342): comparing only the low
// halves also keeps the compiler from picking the two halves of the marks
// with two trees.
inline int EncodeOnePredictorSample(int x, int& p, uint64_t& row) {
  const EncodeRow& r =
      *reinterpret_cast<const EncodeRow*>(reinterpret_cast<const char*>(&kEncodeRows) + row);
  const int sm = (x - p) >> 31;
  const uint16_t ad = static_cast<uint16_t>(x < p ? p - x : x - p);
  const uint64_t t1 = r.mark[1], t2 = r.mark[2], t3 = r.mark[3], t4 = r.mark[4];
  const uint64_t t5 = r.mark[5], t6 = r.mark[6], t7 = r.mark[7];
  // Mark 0 is mark 1 without its threshold: computed, not loaded, so that
  // it is there for a conditional move instead of a branch around its load.
  const uint64_t t0 = t1 & ~uint64_t{0xFFFF};
  const uint64_t p01 = ad > static_cast<uint16_t>(t1) ? t1 : t0;
  const uint64_t p23 = ad > static_cast<uint16_t>(t3) ? t3 : t2;
  const uint64_t p45 = ad > static_cast<uint16_t>(t5) ? t5 : t4;
  const uint64_t p67 = ad > static_cast<uint16_t>(t7) ? t7 : t6;
  const uint64_t p03 = ad > static_cast<uint16_t>(t2) ? p23 : p01;
  const uint64_t p47 = ad > static_cast<uint16_t>(t6) ? p67 : p45;
  const uint64_t pick = ad > static_cast<uint16_t>(t4) ? p47 : p03;
  row = pick >> 32;
  const uint32_t v = static_cast<uint32_t>(pick);
  // p + sign * (s3 + v), the sign applied as (t ^ sm) - sm to each term t, so
  // that only an xor and an add wait for the pick; the saturation is rare
  // and kept off the chain by a predicted branch.
  const int base = p + (r.s3 ^ sm) - 2 * sm;
  const int q = base + (static_cast<int>(v) ^ sm);
  p = __builtin_expect(static_cast<unsigned>(q + 32768) > 65535u, 0) ? ClampSample(q) : q;
  const int m = static_cast<int>((v * r.codeScale + r.codeBias) >> 32);
  return m | (sm & 8);
}

// Used by the two-predictor decoder, where the two chains interleave and
// fewer instructions matter more than the latency of the table load.
inline int DecodeNibble(const DecodeTable& t, int c, Channel& ch) {
  const int delta = t[ch.idx * 16 + c].delta;
  ch.idx = kNext[ch.idx * 16 + c];
  ch.p = ClampSample(ch.p + delta);
  return ch.p;
}

Channel LoadA(const adpcm_state* st) { return {st->predictorA, ClampIndex(st->stepIndexA)}; }
Channel LoadB(const adpcm_state* st) { return {st->predictorB, ClampIndex(st->stepIndexB)}; }
void StoreA(adpcm_state* st, const Channel& ch) {
  st->predictorA = static_cast<int16_t>(ch.p);
  st->stepIndexA = static_cast<int8_t>(ch.idx);
}
void StoreB(adpcm_state* st, const Channel& ch) {
  st->predictorB = static_cast<int16_t>(ch.p);
  st->stepIndexB = static_cast<int8_t>(ch.idx);
}

}  // namespace

void Intel_adpcm_coder(short* pcm, char* code, int codeBytes, adpcm_state* state) {
  Channel a = LoadA(state);
  Channel b = LoadB(state);
  for (int k = 0; k < codeBytes; ++k) {
    const int hi = EncodeTwoPredictorSample(pcm[2 * k], a);
    const int lo = EncodeTwoPredictorSample(pcm[2 * k + 1], b);
    code[k] = static_cast<char>((hi << 4) | lo);
  }
  StoreA(state, a);
  StoreB(state, b);
}

void Intel_adpcm_decoder(char* code, short* pcm, int codeBytes, adpcm_state* state) {
  Channel a = LoadA(state);
  Channel b = LoadB(state);
  for (int k = 0; k < codeBytes; ++k) {
    const int c = static_cast<unsigned char>(code[k]);
    pcm[2 * k] = static_cast<short>(DecodeNibble(kDecodeV0, c >> 4, a));
    pcm[2 * k + 1] = static_cast<short>(DecodeNibble(kDecodeV0, c & 0x0F, b));
  }
  StoreA(state, a);
  StoreB(state, b);
}

void Intel_DVI_QRV_adpcm_coder(short* pcm, char* code, int codeBytes, adpcm_state* state) {
  Channel a = LoadA(state);
  int p = a.p;
  uint64_t row = static_cast<uint64_t>(a.idx) * sizeof(EncodeRow);
  int k = 0;
  // Four code bytes leave at a time: one store instead of four.
  for (; k + 4 <= codeBytes; k += 4) {
    uint32_t w = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const int hi = EncodeOnePredictorSample(pcm[2 * (k + j)], p, row);
      const int lo = EncodeOnePredictorSample(pcm[2 * (k + j) + 1], p, row);
      w |= static_cast<uint32_t>((hi << 4) | lo) << (8 * j);
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    memcpy(code + k, &w, 4);
  }
  for (; k < codeBytes; ++k) {
    const int hi = EncodeOnePredictorSample(pcm[2 * k], p, row);
    const int lo = EncodeOnePredictorSample(pcm[2 * k + 1], p, row);
    code[k] = static_cast<char>((hi << 4) | lo);
  }
  a.p = p;
  a.idx = kEncodeRows.rows[row / sizeof(EncodeRow)].index;
  StoreA(state, a);
}

void Intel_DVI_QRV_adpcm_decoder(char* code, short* pcm, int codeBytes, adpcm_state* state) {
  Channel a = LoadA(state);
  int p = a.p;
  int idx = a.idx;
  for (int k = 0; k < codeBytes; ++k) {
    const int b = static_cast<unsigned char>(code[k]);
    const int hi = b >> 4;
    const int mid = kNext[idx * 16 + hi];
    const int d1 = kDecodeV1[idx * 16 + hi].delta;
    const int d2 = kDecodeV1[mid * 16 + (b & 0x0F)].delta;
    idx = kNext2[idx * 256 + b];
    p = AddSaturated(p, d1);
    pcm[2 * k] = static_cast<short>(p);
    p = AddSaturated(p, d2);
    pcm[2 * k + 1] = static_cast<short>(p);
  }
  a.p = p;
  a.idx = idx;
  StoreA(state, a);
}

namespace {

// The side-by-side coder: chains in the eight lanes of AVX2 registers.
// A variant-0 frame fills two lanes (its even and its odd samples), a
// variant-1 frame one; the arithmetic is the scalar coders', lane by lane,
// so the codes and states are the same bit for bit.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVA_ADPCM_AVX2 1

constexpr int kLanes = 8;
// Samples per lane staged at a time, small enough for the stack.
constexpr int kBlockSteps = 64;

// The steps' low bytes (planes 0..5) and high bytes (planes 6..9, of the
// step indices from 32 on; below 38 they are 0), sixteen step indices to a
// plane, repeated in both 128-bit halves for the byte shuffles.
using StepPlaneTable = std::array<uint8_t, 10 * 32>;
constexpr StepPlaneTable MakeStepPlanes() {
  StepPlaneTable t{};
  for (int k = 0; k < 10; ++k)
    for (int b = 0; b < 32; ++b) {
      const int h = k < 6 ? k : k - 4;
      const int i = 16 * h + b % 16 < kAdpcmStepCount ? 16 * h + b % 16 : kAdpcmStepCount - 1;
      t[32 * k + b] = static_cast<uint8_t>(k < 6 ? kStepTable[i] & 0xFF : kStepTable[i] >> 8);
    }
  return t;
}
alignas(64) constexpr StepPlaneTable kStepPlanes = MakeStepPlanes();

// Four code words per frame (or fewer at a payload's end) into the frames'
// payloads at byte `at`; a constant size lets the copy be one store.
inline void PutCodeWords(char* const* code, const uint32_t* words, int frames, int at, int bytes) {
  if (bytes == 4) {
    for (int f = 0; f < frames; ++f) memcpy(code[f] + at, &words[f], 4);
  } else {
    for (int f = 0; f < frames; ++f) memcpy(code[f] + at, &words[f], bytes);
  }
}

// The lanes' predictors and step indices back into the frames' states: a
// variant-0 frame's two chains lie side by side.
inline void StoreLaneStates(adpcm_state* const* state, const int32_t* p0, const int32_t* i0,
                            int frames, bool published) {
  for (int f = 0; f < frames; ++f) {
    if (!published) {
      StoreA(state[f], {p0[2 * f], i0[2 * f]});
      StoreB(state[f], {p0[2 * f + 1], i0[2 * f + 1]});
    } else {
      StoreA(state[f], {p0[f], i0[f]});
    }
  }
}

// Rows of eight 32-bit words become columns: r[c] ends up holding word c of
// every row, row j in word j.
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256i* r) {
  __m256i t[8], u[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // u[4a + b] holds, in 128-bit lane L, word 4L + b of rows 4a..4a+3.
#pragma GCC unroll 8
  for (int b = 0; b < 4; ++b) {
    r[b] = _mm256_permute2x128_si256(u[b], u[4 + b], 0x20);
    r[4 + b] = _mm256_permute2x128_si256(u[b], u[4 + b], 0x31);
  }
}

// The steps of two registers' step indices (0..88), packed in 16-bit words
// in the order of _mm256_packus_epi32, without a gather (slow on Zen 3):
// a byte shuffle looks up sixteen step indices at a time, the high bytes
// beside the low ones, and a blend tree on bits 4..6 of the index picks
// the block. Each multiply copies one index bit into the top bit of both
// bytes of its word, where the blend looks.
__attribute__((target("avx2"), always_inline)) inline void StepsOfPair(__m256i ix, __m256i& sa,
                                                                        __m256i& sb) {
  // A shuffle reads the low four bits of an index byte, and gives 0 where
  // its top bit is set.
  const __m256i low = _mm256_or_si256(ix, _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
  const __m256i high = _mm256_or_si256(_mm256_slli_epi16(ix, 8), _mm256_set1_epi16(0x0080));
  const __m256i* planes = reinterpret_cast<const __m256i*>(kStepPlanes.data());
  __m256i r[6];
#pragma GCC unroll 6
  for (int h = 0; h < 6; ++h) {
    r[h] = _mm256_shuffle_epi8(_mm256_load_si256(planes + h), low);
    if (h >= 2)
      r[h] = _mm256_or_si256(r[h], _mm256_shuffle_epi8(_mm256_load_si256(planes + h + 4), high));
  }
  // Kept as multiplies, off the ports that the shifts and shuffles share.
  __m256i k4 = _mm256_set1_epi16(0x0808), k5 = _mm256_set1_epi16(0x0404),
          k6 = _mm256_set1_epi16(0x0202);
  __asm__("" : "+x"(k4), "+x"(k5), "+x"(k6));
  const __m256i b4 = _mm256_mullo_epi16(ix, k4);
  const __m256i b5 = _mm256_mullo_epi16(ix, k5);
  const __m256i b6 = _mm256_mullo_epi16(ix, k6);
  const __m256i r01 = _mm256_blendv_epi8(r[0], r[1], b4);
  const __m256i r23 = _mm256_blendv_epi8(r[2], r[3], b4);
  const __m256i r45 = _mm256_blendv_epi8(r[4], r[5], b4);
  const __m256i w = _mm256_blendv_epi8(_mm256_blendv_epi8(r01, r23, b5), r45, b6);
  sa = _mm256_unpacklo_epi16(w, _mm256_setzero_si256());
  sb = _mm256_unpackhi_epi16(w, _mm256_setzero_si256());
}

// G registers of eight lanes side by side: their chains are independent,
// so that one register's table lookup overlaps the others' arithmetic.
// Whole groups of eight steps are staged with transposes, and the codes
// are shifted into one 32-bit word per lane, as in the AVX-512 coder.
template <int G, bool Published>
__attribute__((target("avx2"))) void CodeFramesAvx2(short* const* pcm, char* const* code,
                                                    int codeBytes, adpcm_state* const* state,
                                                    int frames) {
  constexpr int kWidth = kLanes * G;
  alignas(32) int32_t p0[kWidth] = {0};
  alignas(32) int32_t i0[kWidth] = {0};
  for (int f = 0; f < frames; ++f) {
    if (!Published) {
      p0[2 * f] = state[f]->predictorA;
      i0[2 * f] = ClampIndex(state[f]->stepIndexA);
      p0[2 * f + 1] = state[f]->predictorB;
      i0[2 * f + 1] = ClampIndex(state[f]->stepIndexB);
    } else {
      p0[f] = state[f]->predictorA;
      i0[f] = ClampIndex(state[f]->stepIndexA);
    }
  }
  // The step indices of registers 2q and 2q+1 in 16-bit words, which the
  // codes advance and the steps are looked up from.
  static_assert(G % 2 == 0, "registers go in pairs");
  __m256i p[G], pair[G / 2], st[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
    p[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(p0 + g * kLanes));
#pragma GCC unroll 2
  for (int q = 0; q < G / 2; ++q) {
    pair[q] = _mm256_packus_epi32(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(i0 + 2 * q * kLanes)),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(i0 + (2 * q + 1) * kLanes)));
    StepsOfPair(pair[q], st[2 * q], st[2 * q + 1]);
  }
  const __m256i last = _mm256_set1_epi8(kAdpcmStepCount - 1);
  const __m256i advance = _mm256_setr_epi8(-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6,
                                           8, -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4,
                                           6, 8);
  const __m256i eight = _mm256_set1_epi32(8);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i hi = _mm256_set1_epi32(32767);
  const __m256i lo = _mm256_set1_epi32(-32768);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                        2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i evenWords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const int steps = Published ? 2 * codeBytes : codeBytes;
  // Frame slots per register, and steps whose codes fill a 32-bit word.
  constexpr int kPerRegister = Published ? kLanes : kLanes / 2;
  constexpr int kChunk = Published ? 8 : 4;
  // Frames per transpose of eight rows: sixteen lanes.
  constexpr int kPerTranspose = 2 * kPerRegister;

  // Lanes without a frame code silence and are dropped.
  alignas(32) int16_t x[kBlockSteps * kWidth] = {0};
  alignas(32) uint32_t words[kPerRegister * G];
  for (int base = 0; base < steps; base += kBlockSteps) {
    const int n = steps - base < kBlockSteps ? steps - base : kBlockSteps;
    const int whole = n & ~7;
    for (int k0 = 0; k0 < whole; k0 += 8) {
#pragma GCC unroll 2
      for (int t = 0; t < G / 2; ++t) {
        const int f0 = t * kPerTranspose;
        __m256i r[8];
        if (!Published) {
          // A row per frame of eight sample pairs (32-bit words).
          for (int f = 0; f < 8; ++f)
            r[f] = f0 + f < frames ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                         pcm[f0 + f] + 2 * (base + k0)))
                                   : zero;
        } else {
          // Frames 2j and 2j+1 interleaved: a row of eight 32-bit words.
          for (int j = 0; j < 8; ++j) {
            const int fe = f0 + 2 * j, fo = fe + 1;
            const __m128i e =
                fe < frames
                    ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm[fe] + base + k0))
                    : _mm_setzero_si128();
            const __m128i o =
                fo < frames
                    ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm[fo] + base + k0))
                    : _mm_setzero_si128();
            r[j] = _mm256_set_m128i(_mm_unpackhi_epi16(e, o), _mm_unpacklo_epi16(e, o));
          }
        }
        Transpose8(r);
        // Each transpose fills the sixteen lanes of a pair of registers.
        int16_t* to = x + k0 * kWidth + 16 * t;
        for (int k = 0; k < 8; ++k)
          _mm256_store_si256(reinterpret_cast<__m256i*>(to + k * kWidth), r[k]);
      }
    }
    for (int f = 0; f < frames; ++f) {
      if (!Published) {
        const short* in = pcm[f] + 2 * base;
        for (int k = whole; k < n; ++k) memcpy(&x[k * kWidth + 2 * f], &in[2 * k], 4);
      } else {
        const short* in = pcm[f] + base;
        for (int k = whole; k < n; ++k) x[k * kWidth + f] = in[k];
      }
    }
    for (int c0 = 0; c0 < n; c0 += kChunk) {
      const int m = n - c0 < kChunk ? n - c0 : kChunk;
      __m256i acc[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g] = zero;
      for (int j = 0; j < m; ++j) {
        const int k = c0 + j;
        __m256i code2[2];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          const __m256i xs = _mm256_cvtepi16_epi32(
              _mm_load_si128(reinterpret_cast<const __m128i*>(x + k * kWidth + g * kLanes)));
          const __m256i d = _mm256_sub_epi32(xs, p[g]);
          const __m256i ad = _mm256_abs_epi32(d);
          const __m256i s1 = _mm256_srai_epi32(st[g], 1);
          const __m256i s2 = _mm256_srai_epi32(st[g], 2);
          // Each stage takes its step off when the rest is above it.
          const __m256i m1 = _mm256_cmpgt_epi32(ad, st[g]);
          const __m256i a1 = _mm256_and_si256(st[g], m1);
          const __m256i d1 = _mm256_sub_epi32(ad, a1);
          const __m256i m2 = _mm256_cmpgt_epi32(d1, s1);
          const __m256i a2 = _mm256_and_si256(s1, m2);
          const __m256i d2 = _mm256_sub_epi32(d1, a2);
          const __m256i m3 = _mm256_cmpgt_epi32(d2, s2);
          __m256i v = _mm256_add_epi32(_mm256_add_epi32(a1, a2), _mm256_and_si256(s2, m3));
          __m256i q;
          if (Published) {
            // s >> 3 makes v positive even where d is 0, whose sign is +.
            v = _mm256_add_epi32(v, _mm256_srai_epi32(st[g], 3));
            q = _mm256_add_epi32(p[g], _mm256_sign_epi32(v, _mm256_or_si256(d, one)));
          } else {
            // v is 0 where d is.
            q = _mm256_add_epi32(p[g], _mm256_sign_epi32(v, d));
          }
          p[g] = _mm256_max_epi32(_mm256_min_epi32(q, hi), lo);
          // The masks are 0 or -1: t is minus the code magnitude.
          __m256i t = _mm256_add_epi32(m1, m1);
          t = _mm256_add_epi32(t, m2);
          t = _mm256_add_epi32(t, t);
          t = _mm256_add_epi32(t, m3);
          const __m256i codes =
              _mm256_sub_epi32(_mm256_and_si256(_mm256_srai_epi32(d, 28), eight), t);
          acc[g] = _mm256_or_si256(
              Published ? _mm256_slli_epi32(acc[g], 4) : _mm256_slli_epi32(acc[g], 8), codes);
          code2[g % 2] = codes;
          if (g % 2 == 1) {
            // Bytewise: an index's high byte is 0 and gets the advance of
            // code 0 (-1), which the clamp takes back to 0.
            const int q = g / 2;
            const __m256i c = _mm256_packus_epi32(code2[0], code2[1]);
            const __m256i i = _mm256_add_epi8(pair[q], _mm256_shuffle_epi8(advance, c));
            pair[q] = _mm256_min_epi8(_mm256_max_epi8(i, zero), last);
            StepsOfPair(pair[q], st[g - 1], st[g]);
          }
        }
      }
      // A short last chunk is moved up as if the missing codes came after it.
      const __m128i gap = _mm_cvtsi32_si128((kChunk - m) * (Published ? 4 : 8));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m256i w = _mm256_sll_epi32(acc[g], gap);
        if (Published) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(words + g * kPerRegister),
                             _mm256_shuffle_epi8(w, swap));
        } else {
          // Predictor A's codes in the high nibbles, B's in the low ones.
          w = _mm256_or_si256(_mm256_slli_epi32(w, 4), _mm256_srli_epi64(w, 32));
          w = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(w, swap), evenWords);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(words + g * kPerRegister),
                           _mm256_castsi256_si128(w));
        }
      }
      PutCodeWords(code, words, frames, Published ? (base + c0) / 2 : base + c0,
                   Published ? m / 2 : m);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p0 + g * kLanes), p[g]);
    const __m256i ix = g % 2 ? _mm256_unpackhi_epi16(pair[g / 2], zero)
                             : _mm256_unpacklo_epi16(pair[g / 2], zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i0 + g * kLanes), ix);
  }
  StoreLaneStates(state, p0, i0, frames, Published);
}

// Registers side by side in the AVX2 coder, in pairs: measured on Zen 3,
// four hide the latency of the steps' lookup where two do not.
constexpr int kAvx2Groups = 4;

// A partial batch takes as few pairs of registers as hold its frames.
template <bool Published>
void CodeFramesAvx2Fit(short* const* pcm, char* const* code, int codeBytes,
                       adpcm_state* const* state, int frames) {
  constexpr int kPerRegister = Published ? kLanes : kLanes / 2;
  if (frames <= 2 * kPerRegister)
    CodeFramesAvx2<2, Published>(pcm, code, codeBytes, state, frames);
  else
    CodeFramesAvx2<kAvx2Groups, Published>(pcm, code, codeBytes, state, frames);
}

// Sixteen chains in the lanes of one AVX-512 register. Opmask compares and
// masked subtractions take the place of the AVX2 coder's sign masks. Gathers
// are slow on many processors (and far slower with the microcode that
// mitigates gather data sampling), so the step table is read with
// two-register permutes, 32 entries each, and the samples are staged with
// in-register transposes instead.
constexpr int kLanes512 = 16;
constexpr int kAvx512Groups = 2;

// The steps widened to 32 bits and padded to three permutes' worth.
using Step96Table = std::array<int32_t, 96>;
constexpr Step96Table MakeStep96() {
  Step96Table t{};
  for (int i = 0; i < 96; ++i) t[i] = kStepTable[i < kAdpcmStepCount ? i : kAdpcmStepCount - 1];
  return t;
}
alignas(64) constexpr Step96Table kStep96 = MakeStep96();

alignas(64) constexpr int32_t kIndexTable32[16] = {-1, -1, -1, -1, 2, 4, 6, 8,
                                                   -1, -1, -1, -1, 2, 4, 6, 8};

#define ORVA_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// GCC 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" register, which -Wuninitialized takes for a fault.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The step of each lane's step index (0..88).
struct StepTable512 {
  __m512i t[6];
};

ORVA_AVX512 __attribute__((always_inline)) inline __m512i StepOf(const StepTable512& tab,
                                                                 __m512i i) {
  const __m512i r0 = _mm512_permutex2var_epi32(tab.t[0], i, tab.t[1]);
  const __m512i r1 = _mm512_permutex2var_epi32(tab.t[2], i, tab.t[3]);
  const __m512i r2 = _mm512_permutex2var_epi32(tab.t[4], i, tab.t[5]);
  // Below 89, bit 5 marks 32..63 and bit 6 64..88.
  const __mmask16 k1 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(32));
  const __mmask16 k2 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(64));
  return _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(r0, k1, r1), k2, r2);
}

// Rows of sixteen 32-bit words become columns: r[c] ends up holding word c
// of every row, row j in word j.
ORVA_AVX512 __attribute__((always_inline)) inline void Transpose16(__m512i* r) {
  __m512i t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  __m512i u[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // u[4a + b] holds, in 128-bit lane L, word 4L + b of rows 4a..4a+3.
  __m512i v[16];
#pragma GCC unroll 16
  for (int b = 0; b < 4; ++b) {
    v[b] = _mm512_shuffle_i32x4(u[b], u[4 + b], 0x88);
    v[4 + b] = _mm512_shuffle_i32x4(u[b], u[4 + b], 0xDD);
    v[8 + b] = _mm512_shuffle_i32x4(u[8 + b], u[12 + b], 0x88);
    v[12 + b] = _mm512_shuffle_i32x4(u[8 + b], u[12 + b], 0xDD);
  }
#pragma GCC unroll 16
  for (int b = 0; b < 4; ++b) {
    r[b] = _mm512_shuffle_i32x4(v[b], v[8 + b], 0x88);
    r[4 + b] = _mm512_shuffle_i32x4(v[4 + b], v[12 + b], 0x88);
    r[8 + b] = _mm512_shuffle_i32x4(v[b], v[8 + b], 0xDD);
    r[12 + b] = _mm512_shuffle_i32x4(v[4 + b], v[12 + b], 0xDD);
  }
}

// The codes are shifted into one 32-bit word per lane, four bytes of a
// frame's payload at a time, so that only whole words leave the registers.
template <int G, bool Published>
ORVA_AVX512 void CodeFramesAvx512(short* const* pcm, char* const* code, int codeBytes,
                                  adpcm_state* const* state, int frames) {
  constexpr int kWidth = kLanes512 * G;
  // Frame slots per register.
  constexpr int kPerRegister = Published ? kLanes512 : kLanes512 / 2;
  constexpr int kSlots = kPerRegister * G;
  // Steps staged by one round of transposes.
  constexpr int kBlock = Published ? 32 : 16;
  // Steps whose codes fill one 32-bit word per frame.
  constexpr int kChunk = Published ? 8 : 4;

  StepTable512 tab;
#pragma GCC unroll 16
  for (int k = 0; k < 6; ++k) tab.t[k] = _mm512_load_si512(kStep96.data() + 16 * k);
  alignas(64) int32_t p0[kWidth] = {0};
  alignas(64) int32_t i0[kWidth] = {0};
  for (int f = 0; f < frames; ++f) {
    if (!Published) {
      p0[2 * f] = state[f]->predictorA;
      i0[2 * f] = ClampIndex(state[f]->stepIndexA);
      p0[2 * f + 1] = state[f]->predictorB;
      i0[2 * f + 1] = ClampIndex(state[f]->stepIndexB);
    } else {
      p0[f] = state[f]->predictorA;
      i0[f] = ClampIndex(state[f]->stepIndexA);
    }
  }
  __m512i p[G], idx[G], st[G];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    p[g] = _mm512_load_si512(p0 + g * kLanes512);
    idx[g] = _mm512_load_si512(i0 + g * kLanes512);
    st[g] = StepOf(tab, idx[g]);
  }
  const __m512i advance = _mm512_load_si512(kIndexTable32);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(kAdpcmStepCount - 1);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i two = _mm512_set1_epi32(2);
  const __m512i four = _mm512_set1_epi32(4);
  const __m512i eight = _mm512_set1_epi32(8);
  const __m512i hi = _mm512_set1_epi32(32767);
  const __m512i lo = _mm512_set1_epi32(-32768);
  // Codes go in at the bottom of the word, the first one ends on top: the
  // byte swap puts it first in memory.
  const __m512i swap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
  const int steps = Published ? 2 * codeBytes : codeBytes;

  // One step's samples of every slot, in lane order.
  alignas(64) int16_t x[kBlock * 32];
  alignas(64) uint32_t words[kSlots];
  for (int k0 = 0; k0 < steps; k0 += kBlock) {
    const int m = steps - k0 < kBlock ? steps - k0 : kBlock;
    if (!Published) {
      // A row per frame of sample pairs (32-bit words), a column per step.
      const __mmask16 live = static_cast<__mmask16>(m == 16 ? 0xFFFF : (1u << m) - 1);
      __m512i r[16];
#pragma GCC unroll 16
      for (int f = 0; f < 16; ++f)
        r[f] = f < frames ? _mm512_maskz_loadu_epi32(live, pcm[f] + 2 * k0) : zero;
      Transpose16(r);
      for (int k = 0; k < m; ++k) _mm512_store_si512(x + 32 * k, r[k]);
    } else {
      // Interleaving frames 2j and 2j+1 makes a row of 32-bit words; the
      // 16-bit unpacks take steps 0..3 of each 8 to the low half.
      const __mmask32 live = m == 32 ? 0xFFFFFFFFu : (1u << m) - 1;
      __m512i a[16], b[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        const __m512i e =
            2 * j < frames ? _mm512_maskz_loadu_epi16(live, pcm[2 * j] + k0) : zero;
        const __m512i o =
            2 * j + 1 < frames ? _mm512_maskz_loadu_epi16(live, pcm[2 * j + 1] + k0) : zero;
        a[j] = _mm512_unpacklo_epi16(e, o);
        b[j] = _mm512_unpackhi_epi16(e, o);
      }
      Transpose16(a);
      Transpose16(b);
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) {
        const int k = 8 * (c / 4) + c % 4;
        if (k < m) _mm512_store_si512(x + 32 * k, a[c]);
        if (k + 4 < m) _mm512_store_si512(x + 32 * (k + 4), b[c]);
      }
    }
    for (int c0 = 0; c0 < m; c0 += kChunk) {
      const int n = m - c0 < kChunk ? m - c0 : kChunk;
      __m512i acc[G];
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) acc[g] = zero;
      for (int j = 0; j < n; ++j) {
        const int16_t* row = x + 32 * (c0 + j);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
          const __m512i xs = _mm512_cvtepi16_epi32(
              _mm256_load_si256(reinterpret_cast<const __m256i*>(row + kLanes512 * g)));
          const __m512i d = _mm512_sub_epi32(xs, p[g]);
          const __mmask16 neg = _mm512_movepi32_mask(d);
          const __m512i ad = _mm512_abs_epi32(d);
          const __m512i s1 = _mm512_srai_epi32(st[g], 1);
          const __m512i s2 = _mm512_srai_epi32(st[g], 2);
          const __mmask16 b4 = _mm512_cmpgt_epi32_mask(ad, st[g]);
          const __m512i d1 = _mm512_mask_sub_epi32(ad, b4, ad, st[g]);
          const __mmask16 b2 = _mm512_cmpgt_epi32_mask(d1, s1);
          const __m512i d2 = _mm512_mask_sub_epi32(d1, b2, d1, s1);
          const __mmask16 b1 = _mm512_cmpgt_epi32_mask(d2, s2);
          __m512i v = _mm512_sub_epi32(ad, d2);
          v = _mm512_mask_add_epi32(v, b1, v, s2);
          if (Published) v = _mm512_add_epi32(v, _mm512_srai_epi32(st[g], 3));
          const __m512i q = _mm512_mask_sub_epi32(_mm512_add_epi32(p[g], v), neg, p[g], v);
          p[g] = _mm512_max_epi32(_mm512_min_epi32(q, hi), lo);
          __m512i codes = _mm512_maskz_mov_epi32(b4, four);
          codes = _mm512_mask_or_epi32(codes, b2, codes, two);
          codes = _mm512_mask_or_epi32(codes, b1, codes, one);
          codes = _mm512_mask_or_epi32(codes, neg, codes, eight);
          acc[g] = _mm512_or_si512(_mm512_slli_epi32(acc[g], Published ? 4 : 8), codes);
          const __m512i i =
              _mm512_add_epi32(idx[g], _mm512_permutexvar_epi32(codes, advance));
          idx[g] = _mm512_min_epi32(_mm512_max_epi32(i, zero), last);
          st[g] = StepOf(tab, idx[g]);
        }
      }
      // A short last chunk is moved up as if the missing codes came after it.
      const __m128i gap = _mm_cvtsi32_si128((kChunk - n) * (Published ? 4 : 8));
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) {
        __m512i w = _mm512_sll_epi32(acc[g], gap);
        if (Published) {
          _mm512_store_si512(words + g * kPerRegister, _mm512_shuffle_epi8(w, swap));
        } else {
          // Predictor A's codes in the high nibbles, B's in the low ones.
          w = _mm512_or_si512(_mm512_slli_epi32(w, 4), _mm512_srli_epi64(w, 32));
          _mm256_store_si256(reinterpret_cast<__m256i*>(words + g * kPerRegister),
                             _mm512_cvtepi64_epi32(_mm512_shuffle_epi8(w, swap)));
        }
      }
      PutCodeWords(code, words, frames, Published ? (k0 + c0) / 2 : k0 + c0,
                   Published ? n / 2 : n);
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    _mm512_store_si512(p0 + g * kLanes512, p[g]);
    _mm512_store_si512(i0 + g * kLanes512, idx[g]);
  }
  StoreLaneStates(state, p0, i0, frames, Published);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The widest path the processor has, capped by the limit that tests and
// benchmarks set to compare the paths on one machine.
std::atomic<int> g_pathLimit{kAdpcmPathAvx512};

int WidestPath() {
  static const int widest = __builtin_cpu_supports("avx512f") &&
                                    __builtin_cpu_supports("avx512bw") &&
                                    __builtin_cpu_supports("avx512dq") &&
                                    __builtin_cpu_supports("avx512vl")
                                ? kAdpcmPathAvx512
                            : __builtin_cpu_supports("avx2") ? kAdpcmPathAvx2
                                                             : kAdpcmPathScalar;
  return widest;
}

int ActivePath() {
  const int limit = g_pathLimit.load(std::memory_order_relaxed);
  const int widest = WidestPath();
  return limit < widest ? limit : widest;
}

int BatchFrames(int path, int variant) {
  const int lanes = path == kAdpcmPathAvx512 ? kLanes512 * kAvx512Groups
                    : path == kAdpcmPathAvx2 ? kLanes * kAvx2Groups
                                             : 0;
  if (lanes == 0) return 1;
  return variant == 0 ? lanes / 2 : lanes;
}

void CodeFramesWide(int path, short* const* pcm, char* const* code, int codeBytes,
                    adpcm_state* const* state, int variant, int frames, bool full) {
  if (path == kAdpcmPathAvx512) {
    if (variant == 0) {
      if (full)
        CodeFramesAvx512<kAvx512Groups, false>(pcm, code, codeBytes, state, frames);
      else
        CodeFramesAvx512<1, false>(pcm, code, codeBytes, state, frames);
    } else {
      if (full)
        CodeFramesAvx512<kAvx512Groups, true>(pcm, code, codeBytes, state, frames);
      else
        CodeFramesAvx512<1, true>(pcm, code, codeBytes, state, frames);
    }
  } else if (variant == 0) {
    CodeFramesAvx2Fit<false>(pcm, code, codeBytes, state, frames);
  } else {
    CodeFramesAvx2Fit<true>(pcm, code, codeBytes, state, frames);
  }
}
#endif

}  // namespace

int adpcm_limit_frames_path(int path) {
#ifdef ORVA_ADPCM_AVX2
  g_pathLimit.store(path, std::memory_order_relaxed);
  return ActivePath();
#else
  (void)path;
  return kAdpcmPathScalar;
#endif
}

int adpcm_batch_frames(int variant) {
#ifdef ORVA_ADPCM_AVX2
  return BatchFrames(ActivePath(), variant);
#else
  (void)variant;
  return 1;
#endif
}

void adpcm_coder_frames(short* const* pcm, char* const* code, int codeBytes,
                        adpcm_state* const* state, int variant, int count) {
  if (variant != 0 && variant != 1) return;
#ifdef ORVA_ADPCM_AVX2
  const int path = ActivePath();
  if (path != kAdpcmPathScalar && codeBytes > 0) {
    const int batch = BatchFrames(path, variant);
    const int single = batch / 2;
    while (count >= 2) {
      const int n = count < batch ? count : batch;
      CodeFramesWide(path, pcm, code, codeBytes, state, variant, n, n > single);
      pcm += n;
      code += n;
      state += n;
      count -= n;
    }
  }
#endif
  for (int f = 0; f < count; ++f) adpcm_coder(pcm[f], code[f], codeBytes, state[f], variant);
}

void adpcm_coder(short* pcm, char* code, int codeBytes, adpcm_state* state, int variant) {
  if (variant == 0)
    Intel_adpcm_coder(pcm, code, codeBytes, state);
  else if (variant == 1)
    Intel_DVI_QRV_adpcm_coder(pcm, code, codeBytes, state);
}

void adpcm_decoder(char* code, short* pcm, int codeBytes, adpcm_state* state, int variant) {
  if (variant == 0)
    Intel_adpcm_decoder(code, pcm, codeBytes, state);
  else if (variant == 1)
    Intel_DVI_QRV_adpcm_decoder(code, pcm, codeBytes, state);
}
