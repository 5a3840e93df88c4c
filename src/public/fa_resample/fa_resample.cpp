/*
 * Converts fixed frames of 16-bit PCM by the ratio L / M with a polyphase FIR filter.
 * Initialisation designs the prototype, splits it into one coefficient row per output phase and
 * tabulates which input sample each output of a frame is based on. For each frame, fa_resample
 * shifts the history, appends the new samples, assigns the rows and runs either the AVX2 code or
 * the SSE2 and scalar code over the same tables. History and phase counter live in the handle, so
 * the frames of a stream must pass through one handle in order, one call at a time.
 */
#include "public/fa_resample/fa_resample.h"

#include <emmintrin.h>
#include <immintrin.h>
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
constexpr int kInputPad = 8;
// Lane groups whose four outputs have the same base offsets share one
// shuffle; kNoPattern marks a group that takes the scalar path.
constexpr int kPatterns = 8;
// One past the last pattern, so the scalar groups sort into a ninth bucket behind the eight vector
// ones.
constexpr int kNoPattern = kPatterns;

// Also cleans up after a failed initialisation: calloc leaves the pointers that are not yet filled
// null, and free ignores null. The record goes last because the pointers are read from it.
void FreeResampler(fa_resample_filter_t* r) {
  if (!r) return;
  free(r->inputBuffer);
  free(r->filter.bank);
  free(r->filter.prototype);
  free(r->inputFloat);
  free(r->bankByTap);
  free(r->rows);
  free(r->bases);
  free(r->lanePerm);
  free(r->groupOrder);
  free(r);
}

// An unknown window yields 0, which initialisation turns into N = 1, a prototype of a single tap.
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

inline int BaseOf(const fa_resample_filter_t* r, int j) { return r->bases[j]; }

// Clamps before converting, because a float outside the int range has no defined conversion. The
// cast drops the fraction, so 100.9 gives 100 and -2.9 gives -2, as the truncating vector
// conversions do.
inline short Finish(float acc, float gain) {
  float y = acc * gain;
  if (y > 32767.0f) y = 32767.0f;
  if (y < -32768.0f) y = -32768.0f;
  return static_cast<short>(static_cast<int>(y));
}

// Walks the input backwards from the base while the taps go forwards, using the row-major bank. It
// needs no lane tables, so it serves any spacing of the bases: downsampling, and the outputs left
// over after the last full group.
void ScalarOutput(const fa_resample_filter_t* r, int j, short* out) {
  const int T = r->filter.tapsPerPhase;
  const float* x = r->inputFloat + BaseOf(r, j);
  const float* c = r->filter.bank + static_cast<size_t>(r->rows[j]) * T;
  float acc = 0.0f;
  for (int t = 0; t < T; ++t) acc = acc + x[-t] * c[t];
  out[j] = Finish(acc, r->outGain);
}

// Groups of four consecutive outputs with base offset pattern P: lane k of
// a group reads the input at its base plus d_k, where d_k grows by bit k-1
// of P. The coefficients of four consecutive rows are contiguous in the
// tap-major bank.
template <int P>
inline __m128 LoadLanes(const float* x) {
  // With L = 3 and M = 2 the first four bases lie 0, 0, 1 and 2 above the first, which is pattern
  // 6 (binary 110): d1 = 0, d2 = 1, d3 = 2. The shuffle selector must be a compile-time constant,
  // hence the template. Lane 0 has offset 0, so the lowest two selector bits stay clear.
  constexpr int d1 = P & 1;
  constexpr int d2 = d1 + ((P >> 1) & 1);
  constexpr int d3 = d2 + ((P >> 2) & 1);
  const __m128 v = _mm_loadu_ps(x);
  return _mm_shuffle_ps(v, v, (d3 << 6) | (d2 << 4) | (d1 << 2));
}

inline void StoreGroup(__m128 acc, float gain, short* out) {
  const __m128 y = _mm_max_ps(_mm_min_ps(_mm_mul_ps(acc, _mm_set1_ps(gain)),
                                         _mm_set1_ps(32767.0f)),
                              _mm_set1_ps(-32768.0f));
  // The values already fit 16 bits, so the saturating pack only narrows them. Just the low eight
  // bytes are stored: groups do not run in output order, and a wider store could overwrite results
  // that are already finished.
  const __m128i q = _mm_cvttps_epi32(y);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(q, q));
}

// Four groups at once: four independent sums hide the latency of the
// additions.
template <int P>
void RunFourGroups(const fa_resample_filter_t* r, const int* groups, short* out) {
  // groups holds group numbers, not output indices; group g covers outputs 4g to 4g + 3. The four
  // groups share a pattern but may lie anywhere in the frame, so each has its own base, row and
  // output position.
  const int T = r->filter.tapsPerPhase;
  const size_t stride = static_cast<size_t>(r->bankStride);
  const int j0 = groups[0] * 4, j1 = groups[1] * 4, j2 = groups[2] * 4, j3 = groups[3] * 4;
  const float* x0 = r->inputFloat + BaseOf(r, j0);
  const float* x1 = r->inputFloat + BaseOf(r, j1);
  const float* x2 = r->inputFloat + BaseOf(r, j2);
  const float* x3 = r->inputFloat + BaseOf(r, j3);
  const float* c0 = r->bankByTap + r->rows[j0];
  const float* c1 = r->bankByTap + r->rows[j1];
  const float* c2 = r->bankByTap + r->rows[j2];
  const float* c3 = r->bankByTap + r->rows[j3];
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(),
         a3 = _mm_setzero_ps();
  // Tap t reads t samples before the base. Bases start at T and t ends at T - 1, so the lowest
  // index read is 1. One stride further in the bank is the next tap of the same rows.
  for (int t = 0; t < T; ++t) {
    const size_t o = static_cast<size_t>(t) * stride;
    a0 = _mm_add_ps(a0, _mm_mul_ps(LoadLanes<P>(x0 - t), _mm_loadu_ps(c0 + o)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(LoadLanes<P>(x1 - t), _mm_loadu_ps(c1 + o)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(LoadLanes<P>(x2 - t), _mm_loadu_ps(c2 + o)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(LoadLanes<P>(x3 - t), _mm_loadu_ps(c3 + o)));
  }
  StoreGroup(a0, r->outGain, out + j0);
  StoreGroup(a1, r->outGain, out + j1);
  StoreGroup(a2, r->outGain, out + j2);
  StoreGroup(a3, r->outGain, out + j3);
}

// Takes the up to three groups that do not fill a set of four.
template <int P>
void RunOneGroup(const fa_resample_filter_t* r, int group, short* out) {
  const int T = r->filter.tapsPerPhase;
  const size_t stride = static_cast<size_t>(r->bankStride);
  const int j0 = group * 4;
  const float* x0 = r->inputFloat + BaseOf(r, j0);
  const float* c0 = r->bankByTap + r->rows[j0];
  __m128 a0 = _mm_setzero_ps();
  for (int t = 0; t < T; ++t)
    a0 = _mm_add_ps(a0, _mm_mul_ps(LoadLanes<P>(x0 - t),
                                   _mm_loadu_ps(c0 + static_cast<size_t>(t) * stride)));
  StoreGroup(a0, r->outGain, out + j0);
}

// Each entry of groups must have pattern P, as the fixed shuffle would pick the wrong samples for
// another one.
template <int P>
void RunPattern(const fa_resample_filter_t* r, const int* groups, int count, short* out) {
  int i = 0;
  for (; i + 4 <= count; i += 4) RunFourGroups<P>(r, groups + i, out);
  for (; i < count; ++i) RunOneGroup<P>(r, groups[i], out);
}

// Eight consecutive outputs per AVX2 vector: one unaligned load and a
// permutation give each lane its input, whatever the pattern; the target
// has no FMA, so each lane still rounds after every product and sum.
__attribute__((target("avx2"))) inline void StoreGroup8(__m256 acc, float gain, short* out) {
  const __m256 y = _mm256_max_ps(_mm256_min_ps(_mm256_mul_ps(acc, _mm256_set1_ps(gain)),
                                               _mm256_set1_ps(32767.0f)),
                                 _mm256_set1_ps(-32768.0f));
  const __m256i q = _mm256_cvttps_epi32(y);
  // The halves are packed with the 128-bit instruction because the 256-bit pack works within each
  // half and would leave the eight outputs out of order.
  const __m128i packed =
      _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

// Works through the outputs in order, without sorting by pattern, since the permutation comes from
// lanePerm at run time. Each coefficient load spans eight consecutive rows and relies on the
// repeated columns of bankByTap.
__attribute__((target("avx2"))) void RunAvx2(const fa_resample_filter_t* r, short* out) {
  const int T = r->filter.tapsPerPhase;
  const size_t stride = static_cast<size_t>(r->bankStride);
  const int groups = r->outFrameSamples / 8;
  const float* xf = r->inputFloat;
  const float* bank = r->bankByTap;
  int g = 0;
  for (; g + 4 <= groups; g += 4) {
    const int j0 = 8 * g, j1 = j0 + 8, j2 = j0 + 16, j3 = j0 + 24;
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->lanePerm + j0));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->lanePerm + j1));
    const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->lanePerm + j2));
    const __m256i p3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->lanePerm + j3));
    const float* x0 = xf + r->bases[j0];
    const float* x1 = xf + r->bases[j1];
    const float* x2 = xf + r->bases[j2];
    const float* x3 = xf + r->bases[j3];
    const float* c0 = bank + r->rows[j0];
    const float* c1 = bank + r->rows[j1];
    const float* c2 = bank + r->rows[j2];
    const float* c3 = bank + r->rows[j3];
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    for (int t = 0; t < T; ++t) {
      const size_t o = static_cast<size_t>(t) * stride;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(x0 - t), p0),
                                           _mm256_loadu_ps(c0 + o)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(x1 - t), p1),
                                           _mm256_loadu_ps(c1 + o)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(x2 - t), p2),
                                           _mm256_loadu_ps(c2 + o)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(x3 - t), p3),
                                           _mm256_loadu_ps(c3 + o)));
    }
    StoreGroup8(a0, r->outGain, out + j0);
    StoreGroup8(a1, r->outGain, out + j1);
    StoreGroup8(a2, r->outGain, out + j2);
    StoreGroup8(a3, r->outGain, out + j3);
  }
  for (; g < groups; ++g) {
    const int j0 = 8 * g;
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->lanePerm + j0));
    const float* x0 = xf + r->bases[j0];
    const float* c0 = bank + r->rows[j0];
    __m256 a0 = _mm256_setzero_ps();
    for (int t = 0; t < T; ++t)
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(x0 - t), p0),
                                           _mm256_loadu_ps(c0 + static_cast<size_t>(t) * stride)));
    StoreGroup8(a0, r->outGain, out + j0);
  }
  // Up to seven outputs remain, too few for a vector.
  for (int j = 8 * groups; j < r->outFrameSamples; ++j) ScalarOutput(r, j, out);
}

bool g_baselineOnly = false;

bool UseAvx2(const fa_resample_filter_t* r) {
  // Initialised on first use, which may come before the CPU model is set
  // up by the runtime (a host's static constructor).
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  // Eight consecutive bases span at most 7 only while M <= L. With larger steps a lane could need
  // a sample beyond the eight loaded, and the permutation, which uses just the low three bits of
  // an index, would pick another one.
  return avx2 && !g_baselineOnly && r->downFactor <= r->upFactor;
}

using PatternRunner = void (*)(const fa_resample_filter_t*, const int*, int, short*);
// Turns a run-time pattern number into its instantiation, so entry i must be RunPattern<i>.
constexpr PatternRunner kRunners[kPatterns] = {RunPattern<0>, RunPattern<1>, RunPattern<2>,
                                               RunPattern<3>, RunPattern<4>, RunPattern<5>,
                                               RunPattern<6>, RunPattern<7>};

// The rows of consecutive outputs are consecutive (modulo L) because the
// phase counter only ever steps by one or wraps to the same row; so a
// group's pattern depends on its bases alone. Downsampling moves the base
// by more than one per output and takes the scalar path.
int GroupPattern(const fa_resample_filter_t* r, int j0) {
  if (r->downFactor > r->upFactor) return kNoPattern;
  const int b0 = BaseOf(r, j0);
  const int b1 = BaseOf(r, j0 + 1);
  const int b2 = BaseOf(r, j0 + 2);
  const int b3 = BaseOf(r, j0 + 3);
  // With M <= L each step is 0 or 1, so three steps fit three bits. For L = 3 and M = 2, outputs 4
  // to 7 have bases 2, 3, 4 and 4 above T: steps 1, 1, 0, pattern 3.
  return (b1 - b0) | ((b2 - b1) << 1) | ((b3 - b2) << 2);
}

}  // namespace

f_uintptr_t fa_resample_filter_init(int L, int M, float outGain, int win_type,
                                    int inFrameBytes) {
  if (L < 1 || M < 1) return kFaResampleRefused;
  // Exactly 16 passes in both directions: L = 16 with M = 1 is accepted, L = 1 with M = 17 is
  // refused.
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
  // Cutoff on the upsampled grid, as a fraction of its Nyquist frequency. 1 / L removes the images
  // of interpolation and 1 / M the aliases of decimation; the smaller one does both.
  r->fc = static_cast<float>(invL < invM ? invL : invM);
  const float df = static_cast<float>(r->fc * 0.15);
  const int n0 = EstimateTaps(df, win_type);
  // Makes N - 1 a multiple of 2L, so N is odd and the centre tap (N - 1) / 2 falls on a whole
  // input sample. With L = 3 an estimate of 134 becomes 22 * 6 + 1 = 133, centre 66, a delay of 22
  // input samples, and T becomes 133 / 3 + 1 = 45.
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
  // Seven extra columns let an eight-lane load start at any row: from row L - 1 it ends at column
  // L + 6. With L = 3 the ten columns hold rows 0 1 2 0 1 2 0 1 2 0.
  r->bankStride = L + 7;
  r->bankByTap = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(r->bankStride) * T));
  r->outGain = outGain;
  r->sampleBytes = 2;
  // An odd byte count loses its last byte: 321 bytes give 160 samples, and inFrameBytes becomes
  // 320.
  r->inFrameSamples = inFrameBytes / 2;
  // The product is formed in 64 bits because samples times L may exceed an int. The result is
  // rounded down: 5 samples at 3 / 2 give 7 outputs.
  r->outFrameSamples =
      static_cast<int>(static_cast<long long>(r->inFrameSamples) * L / M);
  r->phaseCounter = 0;
  r->inFrameBytes = 2 * r->inFrameSamples;
  r->outFrameBytes = 2 * r->outFrameSamples;
  r->bufBytes = 2 * (T + r->inFrameSamples);
  r->inputBuffer = static_cast<short*>(calloc(static_cast<size_t>(T + r->inFrameSamples), 2));
  // For S input samples the last base is at most T + S - 1, and an AVX2 load from there ends at T
  // + S + 6, inside the padded array. No lane selects a value from the pad.
  r->inputFloat = static_cast<float*>(
      calloc(static_cast<size_t>(T + r->inFrameSamples + kInputPad), sizeof(float)));
  // The extra elements keep the size above zero when a frame yields no output; calloc may return
  // null for size zero, which the check below would take for a lack of memory.
  r->rows = static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples) + 1, sizeof(int)));
  r->bases = static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples) + 1, sizeof(int)));
  r->lanePerm =
      static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples) + 8, sizeof(int)));
  r->groupOrder =
      static_cast<int*>(calloc(static_cast<size_t>(r->outFrameSamples / 4) + 1, sizeof(int)));
  if (!f.bank || !r->bankByTap || !r->inputBuffer || !r->inputFloat || !r->rows || !r->bases ||
      !r->groupOrder || !r->lanePerm) {
    FreeResampler(r);
    return 0;
  }
  // Output j sits at j * M on the upsampled grid, so row p has phase (p * M) % L. For L = 3 and M
  // = 2, rows 0, 1 and 2 take phases 0, 2 and 1. Keeping the rows in output order is what lets
  // neighbouring outputs load neighbouring rows.
  for (int p = 0; p < L; ++p) {
    const int phase = static_cast<int>((static_cast<long long>(p) * M) % L);
    for (int t = 0; t < T; ++t) {
      const long long idx = phase + static_cast<long long>(t) * L;
      // Rows may run past the prototype and end in zero. With L = 3, N = 133 and T = 45, t = 44
      // gives index 132 for phase 0, the last tap, but 133 and 134 for phases 1 and 2.
      f.bank[static_cast<size_t>(p) * T + t] = idx < N ? f.prototype[idx] * f.gain : 0.0f;
    }
  }
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < r->bankStride; ++c)
      r->bankByTap[static_cast<size_t>(t) * r->bankStride + c] =
          f.bank[static_cast<size_t>(c % L) * T + t];
  // Index T is the first sample of the new frame and lower indices are history, so no output waits
  // for a later frame.
  for (int j = 0; j < r->outFrameSamples; ++j)
    r->bases[j] = T + static_cast<int>(static_cast<long long>(j) * M / L);
  for (int j = 0; j + 8 <= r->outFrameSamples; j += 8)
    for (int k = 0; k < 8; ++k) r->lanePerm[j + k] = r->bases[j + k] - r->bases[j];
  // Sort the groups by pattern (counting sort), so that groups of one
  // pattern run four at a time.
  const int groups = r->outFrameSamples / 4;
  int count[kPatterns + 1] = {0};
  for (int g = 0; g < groups; ++g) ++count[GroupPattern(r, 4 * g)];
  r->patternStart[0] = 0;
  // Each bucket starts where the previous ones end, and entry 9 is the total, so bucket p spans
  // start[p] to start[p + 1]. With L = 3, M = 2 and 12 outputs, groups 0, 1 and 2 have patterns 6,
  // 3 and 5, and groupOrder becomes 1, 2, 0.
  for (int p = 0; p <= kPatterns; ++p) r->patternStart[p + 1] = r->patternStart[p] + count[p];
  int cursor[kPatterns + 1];
  for (int p = 0; p <= kPatterns; ++p) cursor[p] = r->patternStart[p];
  for (int g = 0; g < groups; ++g) r->groupOrder[cursor[GroupPattern(r, 4 * g)]++] = g;
  return reinterpret_cast<f_uintptr_t>(r);
}

// Whatever inBytes says, in must hold a full input frame and out must have room for a full output
// frame.
int fa_resample(f_uintptr_t handle, short* in, int inBytes, short* out, int* outBytes) {
  (void)inBytes;
  if (handle == 0 || handle == kFaResampleRefused) return -1;
  fa_resample_filter_t* r = reinterpret_cast<fa_resample_filter_t*>(handle);
  const int T = r->filter.tapsPerPhase;
  const int S = r->inFrameSamples;
  const int L = r->upFactor;
  // The last T samples become the history. Source and target overlap when a frame is shorter than
  // T, hence memmove.
  memmove(r->inputBuffer, r->inputBuffer + S, sizeof(short) * static_cast<size_t>(T));
  memcpy(r->inputBuffer + T, in, sizeof(short) * static_cast<size_t>(S));
  memmove(r->inputFloat, r->inputFloat + S, sizeof(float) * static_cast<size_t>(T));
  for (int i = 0; i < S; ++i) r->inputFloat[T + i] = static_cast<float>(in[i]);

  const int n = r->outFrameSamples;
  int pc = r->phaseCounter;
  for (int j = 0; j < n; ++j) {
    if (pc < 0) pc = 0;
    if (pc > L) pc = 1;
    // L stands for row 0 again, and the step after it goes to 1. For L = 3 the counter takes 0, 1,
    // 2, 3, 1, 2, 3, giving rows 0, 1, 2, 0, 1, 2, 0.
    r->rows[j] = pc == L ? 0 : pc;
    ++pc;
  }
  r->phaseCounter = pc;

  if (UseAvx2(r)) {
    RunAvx2(r, out);
    if (outBytes) *outBytes = r->outFrameBytes;
    return 0;
  }
  // Running groups out of output order is possible because no output depends on another.
  const int* start = r->patternStart;
  for (int p = 0; p < kPatterns; ++p)
    if (start[p + 1] > start[p])
      kRunners[p](r, r->groupOrder + start[p], start[p + 1] - start[p], out);
  // With M > L this bucket holds each full group; otherwise it is empty.
  for (int i = start[kNoPattern]; i < start[kNoPattern + 1]; ++i)
    for (int k = 0; k < 4; ++k) ScalarOutput(r, 4 * r->groupOrder[i] + k, out);
  for (int j = 4 * (n / 4); j < n; ++j) ScalarOutput(r, j, out);

  if (outBytes) *outBytes = r->outFrameBytes;
  return 0;
}

// Gives the input frame size, rounded down to whole samples, or 0 for a null or refused handle.
int fa_get_resample_framelen_bytes(f_uintptr_t handle) {
  if (handle == 0 || handle == kFaResampleRefused) return 0;
  return reinterpret_cast<fa_resample_filter_t*>(handle)->inFrameBytes;
}

void fa_resample_filter_uninit(f_uintptr_t handle) {
  if (handle == 0 || handle == kFaResampleRefused) return;
  FreeResampler(reinterpret_cast<fa_resample_filter_t*>(handle));
}

// The flag is process-wide and read on each call, so a change applies from the next frame of every
// resampler. Switching in mid-stream needs no conversion, as both paths use the same history, rows
// and tables.
void FaResampleUseBaselineOnly(bool on) { g_baselineOnly = on; }
