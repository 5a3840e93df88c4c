/*
 * Designs FIR filters by the window method and runs them over a stream of frames. A designer fills
 * a window, multiplies it into an ideal sinc response and hands back allocated coefficients; the
 * init functions wrap these in a filter whose history buffer carries the last taps - 1 samples
 * from one frame to the next. Cutoffs are fractions of half the sample rate. A handle goes from
 * init through fa_fir_filter calls to an optional flush and then uninit. Precision and order of
 * the float operations are part of the result, so rearranging a formula can change output bits.
 */
#include "public/fa_resample/fa_fir.h"

#include <assert.h>
#include <emmintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

// The designs and filters are reproduced bit for bit by other
// implementations: a fused multiply-add would round differently.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

// A window value for n = 0 .. N-1 of each type; the callers mirror it.
template <typename F>
int FillSymmetric(float* w, int N, F value) {
  // The window formulas divide by N - 1, so a single point must be answered before they run.
  if (N == 1) {
    w[0] = 1.0f;
    return N;
  }
  // Only the first half is computed, which makes the symmetry exact. With N = 5, points 0, 1 and 2
  // are computed and copied to 4, 3 and 2; the middle one lands on itself.
  for (int n = 0; n < (N + 1) / 2; ++n) {
    w[n] = value(n);
    w[N - 1 - n] = w[n];
  }
  return N < 0 ? 0 : N;
}

bool FillWindow(float* w, int N, int win_type) {
  switch (win_type) {
    case FA_WIN_HAMMING:
      fa_hamming(w, N);
      return true;
    case FA_WIN_BLACKMAN:
      fa_blackman(w, N);
      return true;
    case FA_WIN_KAISER:
      fa_kaiser(w, N);
      return true;
    // An unknown type becomes a rectangular window. DesignCof ignores the false, so the design
    // still succeeds.
    default:
      for (int n = 0; n < N; ++n) w[n] = 1.0f;
      return false;
  }
}

// Allocates the window and the coefficients and designs with F.
template <typename F>
int DesignCof(float** h, int N, int win_type, F design) {
  *h = nullptr;
  // The return value is the tap count, and 0 with a null *h means failure. On success the caller
  // owns the coefficients; the window is freed here.
  if (N < 1) return 0;
  float* w = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(N)));
  float* c = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(N)));
  if (!w || !c) {
    free(w);
    free(c);
    return 0;
  }
  FillWindow(w, N, win_type);
  design(c, w, N);
  free(w);
  *h = c;
  return N;
}

// Takes over the coefficients and frees them on every failure, so the init functions can pass on a
// failed design (0 taps, null) unchecked.
f_uintptr_t MakeFilter(int frame_len, int taps, float* coefficients, float cutoff, float low,
                       float high) {
  if (taps < 1 || frame_len < 0) {
    free(coefficients);
    return 0;
  }
  fa_fir_filter_t* f = static_cast<fa_fir_filter_t*>(calloc(1, sizeof(fa_fir_filter_t)));
  // Room for taps - 1 old samples and one new frame: 1024 samples and 65 taps need 1088. The extra
  // element allocated below keeps the request above zero bytes when frame_len is 0 and taps is 1.
  // Zeroed history makes the stream start from silence.
  const int bufLen = frame_len + taps - 1;
  float* history = static_cast<float*>(calloc(static_cast<size_t>(bufLen) + 1, sizeof(float)));
  if (!f || !history) {
    free(f);
    free(history);
    free(coefficients);
    return 0;
  }
  f->cutoff = cutoff;
  f->cutoffLow = low;
  f->cutoffHigh = high;
  f->taps = taps;
  f->frame_len = frame_len;
  f->bufLen = bufLen;
  f->coefficients = coefficients;
  f->history = history;
  return reinterpret_cast<f_uintptr_t>(f);
}

}  // namespace

float fa_sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const double xd = x;
  // Whole numbers return an exact zero, where sin would leave a small rounding residue.
  if (floor(xd) == xd) return 0.0f;
  // The sine repeats every 2 in x, so reducing first keeps its argument small. For x = 2.5, r is
  // 0.5 and the result is 1 / (2.5 * pi), about 0.127.
  const double r = fmod(xd, 2.0);
  return static_cast<float>(sin(kPi * r) / (kPi * xd));
}

// Sums the squares of (x/2)^k / k!, with u carrying that factor from one k to the next. For x = 2
// the sum goes 1, 2, 2.25, 2.278 and settles near 2.28.
float fa_bessel_i0(float x) {
  float sum = 1.0f;
  float u = 1.0f;
  const float half = 0.5f * x;
  for (int k = 1;; ++k) {
    u = u * (half / static_cast<float>(k));
    const float term = u * u;
    sum = sum + term;
    // Negated so that a NaN argument ends the series too.
    if (!(static_cast<double>(term) > 1e-16 * static_cast<double>(sum))) break;
  }
  return sum;
}

// With N = 5 the points are 0.08, 0.54, 1, 0.54 and 0.08.
int fa_hamming(float* w, int N) {
  return FillSymmetric(w, N, [N](int n) {
    return static_cast<float>(0.54 - 0.46 * cos(2.0 * kPi * n / (N - 1)));
  });
}

int fa_blackman(float* w, int N) {
  return FillSymmetric(w, N, [N](int n) {
    return static_cast<float>(0.42 - 0.5 * cos(2.0 * kPi * n / (N - 1)) +
                              0.08 * cos(4.0 * kPi * n / (N - 1)));
  });
}

int fa_kaiser(float* w, int N) { return fa_kaiser_beta(w, N, 8.96f); }

int fa_kaiser_beta(float* w, int N, float beta) {
  const float denom = fa_bessel_i0(beta);
  return FillSymmetric(w, N, [N, beta, denom](int n) {
    // t runs from -1 at the edge to 0 in the middle, so the root stays real. The edge value is 1 /
    // denom and the middle of an odd-length window is 1.
    const float t = static_cast<float>(2.0 * n / (N - 1) - 1.0);
    const float t2 = t * t;
    const float x = static_cast<float>(beta * sqrt(1.0 - t2));
    return fa_bessel_i0(x) / denom;
  });
}

// At 21 or less, beta 0 makes the Kaiser window flat. An attenuation of 90 gives 0.1102 * 81.3,
// about 8.96, the beta fa_kaiser uses.
float fa_kaiser_atten2beta(float atten) {
  const double a = atten;
  if (a <= 21.0) return 0.0f;
  if (a < 50.0) return static_cast<float>(0.5842 * pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0));
  return static_cast<float>(0.1102 * (a - 8.7));
}

// The estimate is cut down, not rounded: df = 0.125 gives 49.6 and so 49 taps.
int fa_hamming_cof_num(float df) { return static_cast<int>(6.2 / df); }

int fa_blackman_cof_num(float df) { return static_cast<int>(6.6 / df); }

int fa_kaiser_cof_num(float df, float atten) {
  if (atten <= 21.0f) return static_cast<int>(1.8444 / df);
  return static_cast<int>(2.0 * (atten - 7.95) / (14.36 * df));
}

// M falls between two taps when N is even (1.5 for N = 4), so this design works with either
// parity.
void fir_lowpass(float* h, const float* w, int N, float fc) {
  const float M = static_cast<float>(N - 1) / 2.0f;
  for (int n = 0; n < (N + 1) / 2; ++n) {
    h[n] = fc * fa_sinc((static_cast<float>(n) - M) * fc) * w[n];
    h[N - 1 - n] = h[n];
  }
}

void fir_highpass(float* h, const float* w, int N, float fc) {
  // The assertion reads "N&1".
  // clang-format off
  assert(N&1);
  // clang-format on
  const int M = (N - 1) / 2;
  for (int n = 0; n <= M; ++n) {
    h[n] = -fc * fa_sinc(static_cast<float>(n - M) * fc) * w[n];
    h[N - 1 - n] = h[n];
  }
  // A high-pass is a unit impulse minus a low-pass, and the impulse needs a tap exactly in the
  // middle, hence the odd N. This must follow the loop, which leaves only the negated low-pass
  // value there; fc = 0.25 gives 0.75.
  h[M] = 1.0f - fc;
}

void fir_bandpass(float* h, const float* w, int N, float fc1, float fc2) {
  // The assertion reads "N&1".
  // clang-format off
  assert(N&1);
  // clang-format on
  const int M = (N - 1) / 2;
  for (int n = 0; n <= M; ++n) {
    const float a = static_cast<float>(n - M);
    // The difference of two low-passes keeps what lies between fc1 and fc2.
    h[n] = (fc2 * fa_sinc(a * fc2) - fc1 * fa_sinc(a * fc1)) * w[n];
    h[N - 1 - n] = h[n];
  }
  h[M] = fc2 - fc1;
}

void fir_bandstop(float* h, const float* w, int N, float fc1, float fc2) {
  // The assertion reads "N&1".
  // clang-format off
  assert(N&1);
  // clang-format on
  const int M = (N - 1) / 2;
  for (int n = 0; n <= M; ++n) {
    const float a = static_cast<float>(n - M);
    h[n] = -(fc2 * fa_sinc(a * fc2) - fc1 * fa_sinc(a * fc1)) * w[n];
    h[N - 1 - n] = h[n];
  }
  // The impulse minus the band-pass: for fc1 = 0.2 and fc2 = 0.5 the middle tap is 1 - 0.3 = 0.7.
  h[M] = 1.0f - (fc2 - fc1);
}

int fa_fir_lpf_cof(float** h, int N, float fc, int win_type) {
  return DesignCof(h, N, win_type, [fc](float* c, const float* w, int n) {
    fir_lowpass(c, w, n, fc);
  });
}

int fa_fir_hpf_cof(float** h, int N, float fc, int win_type) {
  // An even count grows by one, 64 becoming 65, to give the design its middle tap. Callers must go
  // by the returned count, not the one they asked for.
  if (N > 0 && !(N & 1)) ++N;
  return DesignCof(h, N, win_type, [fc](float* c, const float* w, int n) {
    fir_highpass(c, w, n, fc);
  });
}

int fa_fir_bandpass_cof(float** h, int N, float fc1, float fc2, int win_type) {
  if (N > 0 && !(N & 1)) ++N;
  return DesignCof(h, N, win_type, [fc1, fc2](float* c, const float* w, int n) {
    fir_bandpass(c, w, n, fc1, fc2);
  });
}

int fa_fir_bandstop_cof(float** h, int N, float fc1, float fc2, int win_type) {
  if (N > 0 && !(N & 1)) ++N;
  return DesignCof(h, N, win_type, [fc1, fc2](float* c, const float* w, int n) {
    fir_bandstop(c, w, n, fc1, fc2);
  });
}

// x points at the newest sample and is read backwards, so N - 1 older samples must lie before it.
float fa_conv(float* x, float* h, int N) {
  float acc = 0.0f;
  for (int k = 0; k < N; ++k) acc = acc + h[k] * x[-k];
  return acc;
}

f_uintptr_t fa_fir_filter_lpf_init(int frame_len, int N, float fc, int win_type) {
  float* h = nullptr;
  const int taps = fa_fir_lpf_cof(&h, N, fc, win_type);
  return MakeFilter(frame_len, taps, h, fc, 0.0f, 0.0f);
}

f_uintptr_t fa_fir_filter_hpf_init(int frame_len, int N, float fc, int win_type) {
  float* h = nullptr;
  const int taps = fa_fir_hpf_cof(&h, N, fc, win_type);
  return MakeFilter(frame_len, taps, h, fc, 0.0f, 0.0f);
}

f_uintptr_t fa_fir_filter_bandpass_init(int frame_len, int N, float fc1, float fc2,
                                        int win_type) {
  float* h = nullptr;
  const int taps = fa_fir_bandpass_cof(&h, N, fc1, fc2, win_type);
  return MakeFilter(frame_len, taps, h, 0.0f, fc1, fc2);
}

f_uintptr_t fa_fir_filter_bandstop_init(int frame_len, int N, float fc1, float fc2,
                                        int win_type) {
  float* h = nullptr;
  const int taps = fa_fir_bandstop_cof(&h, N, fc1, fc2, win_type);
  return MakeFilter(frame_len, taps, h, 0.0f, fc1, fc2);
}

int fa_fir_filter(f_uintptr_t handle, float* in, float* out, int frame_len) {
  fa_fir_filter_t* flt = reinterpret_cast<fa_fir_filter_t*>(handle);
  if (!flt) return 0;
  assert(frame_len <= flt->frame_len);
  // Without the assertion a long frame would overrun the history buffer.
  if (frame_len > flt->frame_len || frame_len < 0) return 0;
  const int N = flt->taps;
  float* hist = flt->history;
  const float* h = flt->coefficients;
  // Brings the end of the previous full frame to the front: with 3 taps and 4-sample frames,
  // hist[4..5] moves to hist[0..1] and the new frame fills hist[2..5]. The ranges overlap when
  // taps - 1 exceeds the frame length, hence memmove.
  memmove(hist, hist + flt->bufLen - N + 1, sizeof(float) * static_cast<size_t>(N - 1));
  // The input is copied before any output is written, so in and out may be the same buffer.
  memcpy(hist + N - 1, in, sizeof(float) * static_cast<size_t>(frame_len));
  int i = 0;
  // Four outputs at a time, one per lane: each lane still sums its taps in
  // order, so the result equals fa_conv exactly.
  for (; i + 4 <= frame_len; i += 4) {
    const float* x = hist + N - 1 + i;
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < N; ++k)
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(h[k]), _mm_loadu_ps(x - k)));
    _mm_storeu_ps(out + i, acc);
  }
  // Finishes the last one to three outputs; a frame of 10 leaves 8 and 9 for here.
  for (; i < frame_len; ++i) out[i] = fa_conv(hist + N - 1 + i, flt->coefficients, N);
  return frame_len;
}

// Runs silence through the filter to bring out the tail of the last frame. out must hold taps - 1
// values, which can be more than a frame.
int fa_fir_filter_flush(f_uintptr_t handle, float* out) {
  fa_fir_filter_t* flt = reinterpret_cast<fa_fir_filter_t*>(handle);
  if (!flt) return 0;
  const int N = flt->taps;
  float* hist = flt->history;
  memmove(hist, hist + flt->bufLen - N + 1, sizeof(float) * static_cast<size_t>(N - 1));
  memset(hist + N - 1, 0, sizeof(float) * static_cast<size_t>(flt->frame_len));
  // A filter longer than one frame reads past the buffer for the last
  // outputs of its tail; those inputs are zero too.
  for (int i = 0; i < N - 1; ++i) {
    float acc = 0.0f;
    for (int k = 0; k < N; ++k) {
      const int idx = N - 1 + i - k;
      const float x = idx < flt->bufLen ? hist[idx] : 0.0f;
      acc = acc + flt->coefficients[k] * x;
    }
    out[i] = acc;
  }
  return N - 1;
}

// Frees the coefficients taken over at init along with the history; the handle must not be used
// afterwards.
void fa_fir_filter_uninit(f_uintptr_t handle) {
  fa_fir_filter_t* flt = reinterpret_cast<fa_fir_filter_t*>(handle);
  if (!flt) return;
  free(flt->coefficients);
  free(flt->history);
  free(flt);
}
