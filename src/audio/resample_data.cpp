#include "audio/resample_data.h"

#include <immintrin.h>
#include <string.h>

// Interpolated values are reproduced bit for bit elsewhere: a fused
// multiply-add would round differently.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

inline short Interpolate(const short* in, int inCount, int i, float step) {
  const float pos = static_cast<float>(i) * step;
  const int k = static_cast<int>(pos);
  const float frac = pos - static_cast<float>(k);
  const int next = (k == inCount - 1) ? k : k + 1;
  return static_cast<short>(static_cast<int>((1.0f - frac) * static_cast<float>(in[k]) +
                                             frac * static_cast<float>(in[next])));
}

// Eight outputs at a time for a step of at most 1 (raising the rate): the
// eight lanes need inputs within nine consecutive samples from k0, the first
// lane's, so two short loads and two permutations give every lane in[k] and
// in[k + 1]. It runs while those nine samples lie inside the chunk (then
// no lane is the last input, whose successor is itself). The arithmetic is
// the scalar one, lane by lane (no FMA on this target). Returns the number
// of outputs done.
__attribute__((target("avx2"))) int InterpolateAvx2(const short* in, int inCount, short* out,
                                                    int outCount, float step) {
  const __m256 vstep = _mm256_set1_ps(step);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  int i = 0;
  for (; i + 8 <= outCount; i += 8) {
    const __m256 pos = _mm256_mul_ps(_mm256_cvtepi32_ps(idx), vstep);
    const __m256i k = _mm256_cvttps_epi32(pos);
    const int k0 = _mm256_cvtsi256_si32(k);
    if (k0 + 8 >= inCount) break;
    const __m256i lane = _mm256_sub_epi32(k, _mm256_set1_epi32(k0));
    const __m256i here = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k0)));
    const __m256i after = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k0 + 1)));
    const __m256 xk = _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(here, lane));
    const __m256 xn = _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(after, lane));
    const __m256 frac = _mm256_sub_ps(pos, _mm256_cvtepi32_ps(k));
    const __m256 y =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, frac), xk), _mm256_mul_ps(frac, xn));
    const __m256i q = _mm256_cvttps_epi32(y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
    idx = _mm256_add_epi32(idx, eight);
  }
  return i;
}

}  // namespace

void resampleData(short* in, int inRate, int inCount, short* out, int outRate, int outCount,
                  float step) {
  if (inRate == outRate) {
    if (inCount > 0) memmove(out, in, static_cast<size_t>(inCount) * sizeof(short));
    return;
  }
  // Initialised on first use, which may come before the CPU model is set
  // up by the runtime (a host's static constructor).
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  int i = 0;
  if (avx2 && step > 0.0f && step <= 1.0f) i = InterpolateAvx2(in, inCount, out, outCount, step);
  for (; i < outCount; ++i) out[i] = Interpolate(in, inCount, i, step);
}
