#include "public/fa_resample/fa_resample.h"

#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

// Each output sums its taps in order, the same rounding as a plain loop;
// a fused multiply-add would change it.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Extra floats after the input copy: a lane group loads four values from
// its base even when it needs fewer.
constexpr int kInputPad = 4;
// Lane groups whose four outputs have the same base offsets share one
// shuffle; kNoPattern marks a group that takes the scalar path.
constexpr int kPatterns = 8;
constexpr int kNoPattern = kPatterns;

void FreeResampler(fa_resample_filter_t* r) {
  if (!r) return;
  free(r->inputBuffer);
  free(r->filter.bank);
  free(r->filter.prototype);
  free(r->inputFloat);
  free(r->bankByTap);
  free(r->rows);
  free(r->groupOrder);
  free(r);
}

int EstimateTaps(float df, int win_type) {
  switch (win_type) {
    case FA_WIN_HAMMING:
      return fa_hamming_cof_num(df);
    case FA_WIN_BLACKMAN:
      return fa_blackman_cof_num(df);
    case FA_WIN_KAISER:
      return fa_kaiser_cof_num(df, 90.0f);
    default:
      return 0;
  }
}

inline int BaseOf(const fa_resample_filter_t* r, int j) {
  return r->filter.tapsPerPhase +
         static_cast<int>(static_cast<long long>(j) * r->downFactor / r->upFactor);
}

inline short Finish(float acc, float gain) {
  float y = acc * gain;
  if (y > 32767.0f) y = 32767.0f;
  if (y < -32768.0f) y = -32768.0f;
  return static_cast<short>(static_cast<int>(y));
}

void ScalarOutput(const fa_resample_filter_t* r, int j, short* out) {
  const int T = r->filter.tapsPerPhase;
  const float* x = r->inputFloat + BaseOf(r, j);
  const float* c = r->filter.bank + static_cast<size_t>(r->rows[j]) * T;
  float acc = 0.0f;
  for (int t = 0; t < T; ++t) acc = acc + x[-t] * c[t];
  out[j] = Finish(acc, r->outGain);
}

// G groups of four consecutive outputs with base offset pattern P: lane k
// of a group reads the input at its base plus d_k, where d_k grows by bit
// k-1 of P. The coefficients of four consecutive rows are contiguous in the
// tap-major bank.
template <int P, int G>
void RunGroups(const fa_resample_filter_t* r, const int* groups, short* out) {
  constexpr int d1 = P & 1;
  constexpr int d2 = d1 + ((P >> 1) & 1);
  constexpr int d3 = d2 + ((P >> 2) & 1);
  constexpr int kShuffle = (d3 << 6) | (d2 << 4) | (d1 << 2);
  const int T = r->filter.tapsPerPhase;
  const int stride = r->bankStride;
  const float* xp[G];
  const float* cp[G];
  __m128 acc[G];
  for (int g = 0; g < G; ++g) {
    const int j0 = groups[g] * 4;
    xp[g] = r->inputFloat + BaseOf(r, j0);
    cp[g] = r->bankByTap + r->rows[j0];
    acc[g] = _mm_setzero_ps();
  }
  for (int t = 0; t < T; ++t) {
    for (int g = 0; g < G; ++g) {
      __m128 v = _mm_loadu_ps(xp[g] - t);
      v = _mm_shuffle_ps(v, v, kShuffle);
      const __m128 c = _mm_loadu_ps(cp[g] + static_cast<size_t>(t) * stride);
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(v, c));
    }
  }
  const __m128 gain = _mm_set1_ps(r->outGain);
  const __m128 hi = _mm_set1_ps(32767.0f);
  const __m128 lo = _mm_set1_ps(-32768.0f);
  for (int g = 0; g < G; ++g) {
    const __m128 y = _mm_max_ps(_mm_min_ps(_mm_mul_ps(acc[g], gain), hi), lo);
    const __m128i q = _mm_cvttps_epi32(y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + groups[g] * 4), _mm_packs_epi32(q, q));
  }
}

template <int P>
void RunPattern(const fa_resample_filter_t* r, const int* groups, int count, short* out) {
  int i = 0;
  for (; i + 4 <= count; i += 4) RunGroups<P, 4>(r, groups + i, out);
  for (; i < count; ++i) RunGroups<P, 1>(r, groups + i, out);
}

using PatternRunner = void (*)(const fa_resample_filter_t*, const int*, int, short*);
constexpr PatternRunner kRunners[kPatterns] = {RunPattern<0>, RunPattern<1>, RunPattern<2>,
                                               RunPattern<3>, RunPattern<4>, RunPattern<5>,
                                               RunPattern<6>, RunPattern<7>};

int GroupPattern(const fa_resample_filter_t* r, int j0) {
  const int L = r->upFactor;
  if (r->downFactor > L) return kNoPattern;
  for (int k = 1; k < 4; ++k)
    if (r->rows[j0 + k] != (r->rows[j0] + k) % L) return kNoPattern;
  const int b0 = BaseOf(r, j0);
  const int b1 = BaseOf(r, j0 + 1);
  const int b2 = BaseOf(r, j0 + 2);
  const int b3 = BaseOf(r, j0 + 3);
  return (b1 - b0) | ((b2 - b1) << 1) | ((b3 - b2) << 2);
}

}  // namespace

f_uintptr_t fa_resample_filter_init(int L, int M, float outGain, int win_type,
                                    int inFrameBytes) {
  if (L < 1 || M < 1) return kFaResampleRefused;
  if (static_cast<float>(L) / static_cast<float>(M) > 16.0f ||
      static_cast<float>(M) / static_cast<float>(L) > 16.0f)
    return kFaResampleRefused;
  if (inFrameBytes < 0) return 0;

  fa_resample_filter_t* r = static_cast<fa_resample_filter_t*>(calloc(1, sizeof(*r)));
  if (!r) return 0;
  const double invL = 1.0 / L;
  const double invM = 1.0 / M;
  r->upFactor = L;
  r->downFactor = M;
  r->fc = static_cast<float>(invL < invM ? invL : invM);
  const float df = static_cast<float>(r->fc * 0.15);
  const int n0 = EstimateTaps(df, win_type);
  const int N = (n0 / (2 * L)) * 2 * L + 1;
  const int T = N / L + 1;

  fa_polyphase_filter_t& f = r->filter;
  f.N = N;
  f.L = L;
  f.M = M;
  f.tapsPerPhase = T;
  f.gain = static_cast<float>(L);
  if (fa_fir_lpf_cof(&f.prototype, N, r->fc, win_type) != N) {
    FreeResampler(r);
    return 0;
  }
  f.bank = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(L) * T));
  r->bankStride = L + 3;
  r->bankByTap = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(r->bankStride) * T));
  r->outGain = outGain;
  r->sampleBytes = 2;
  r->inFrameSamples = inFrameBytes / 2;
  r->outFrameSamples =
      static_cast<int>(static_cast<long long>(r->inFrameSamples) * L / M);
  r->phaseCounter = 0;
  r->inFrameBytes = 2 * r->inFrameSamples;
  r->outFrameBytes = 2 * r->outFrameSamples;
  r->bufBytes = 2 * (T + r->inFrameSamples);
  r->inputBuffer = static_cast<short*>(calloc(static_cast<size_t>(T + r->inFrameSamples), 2));
  r->inputFloat = static_cast<float*>(
      calloc(static_cast<size_t>(T + r->inFrameSamples + kInputPad), sizeof(float)));
  r->rows = static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples) + 1, sizeof(int)));
  r->groupOrder =
      static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples / 4) + 1, sizeof(int)));
  if (!f.bank || !r->bankByTap || !r->inputBuffer || !r->inputFloat || !r->rows ||
      !r->groupOrder) {
    FreeResampler(r);
    return 0;
  }
  for (int p = 0; p < L; ++p) {
    const int phase = static_cast<int>((static_cast<long long>(p) * M) % L);
    for (int t = 0; t < T; ++t) {
      const long long idx = phase + static_cast<long long>(t) * L;
      f.bank[static_cast<size_t>(p) * T + t] = idx < N ? f.prototype[idx] * f.gain : 0.0f;
    }
  }
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < r->bankStride; ++c)
      r->bankByTap[static_cast<size_t>(t) * r->bankStride + c] =
          f.bank[static_cast<size_t>(c % L) * T + t];
  return reinterpret_cast<f_uintptr_t>(r);
}

int fa_resample(f_uintptr_t handle, short* in, int inBytes, short* out, int* outBytes) {
  (void)inBytes;
  if (handle == 0 || handle == kFaResampleRefused) return -1;
  fa_resample_filter_t* r = reinterpret_cast<fa_resample_filter_t*>(handle);
  const int T = r->filter.tapsPerPhase;
  const int S = r->inFrameSamples;
  const int L = r->upFactor;
  memmove(r->inputBuffer, r->inputBuffer + S, sizeof(short) * static_cast<size_t>(T));
  memcpy(r->inputBuffer + T, in, sizeof(short) * static_cast<size_t>(S));
  memmove(r->inputFloat, r->inputFloat + S, sizeof(float) * static_cast<size_t>(T));
  for (int i = 0; i < S; ++i) r->inputFloat[T + i] = static_cast<float>(in[i]);

  const int n = r->outFrameSamples;
  int pc = r->phaseCounter;
  for (int j = 0; j < n; ++j) {
    if (pc < 0) pc = 0;
    if (pc > L) pc = 1;
    r->rows[j] = pc % L;
    ++pc;
  }
  r->phaseCounter = pc;

  // Sort the lane groups by pattern (counting sort), so that groups of one
  // pattern run four at a time and hide the latency of the additions.
  const int groups = n / 4;
  int count[kPatterns + 1] = {0};
  int start[kPatterns + 2] = {0};
  for (int g = 0; g < groups; ++g) ++count[GroupPattern(r, 4 * g)];
  for (int p = 0; p <= kPatterns; ++p) start[p + 1] = start[p] + count[p];
  int cursor[kPatterns + 1];
  for (int p = 0; p <= kPatterns; ++p) cursor[p] = start[p];
  for (int g = 0; g < groups; ++g) r->groupOrder[cursor[GroupPattern(r, 4 * g)]++] = g;
  for (int p = 0; p < kPatterns; ++p)
    if (count[p]) kRunners[p](r, r->groupOrder + start[p], count[p], out);
  for (int i = start[kNoPattern]; i < start[kNoPattern + 1]; ++i)
    for (int k = 0; k < 4; ++k) ScalarOutput(r, 4 * r->groupOrder[i] + k, out);
  for (int j = 4 * groups; j < n; ++j) ScalarOutput(r, j, out);

  if (outBytes) *outBytes = r->outFrameBytes;
  return 0;
}

int fa_get_resample_framelen_bytes(f_uintptr_t handle) {
  if (handle == 0 || handle == kFaResampleRefused) return 0;
  return reinterpret_cast<fa_resample_filter_t*>(handle)->inFrameBytes;
}

void fa_resample_filter_uninit(f_uintptr_t handle) {
  if (handle == 0 || handle == kFaResampleRefused) return;
  FreeResampler(reinterpret_cast<fa_resample_filter_t*>(handle));
}
