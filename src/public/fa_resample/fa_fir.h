#pragma once

#include <stdint.h>

#include "orvasdk.h"

// Handles of the filter kit are heap records passed around as integers.
typedef uintptr_t f_uintptr_t;

// Window types of the designs.
enum { FA_WIN_HAMMING = 0, FA_WIN_BLACKMAN = 1, FA_WIN_KAISER = 2 };

// Frequencies are normalised to the Nyquist frequency (1.0 = fs / 2).

// sin(pi x) / (pi x), exactly 1 at 0 and exactly 0 at the other integers.
ORVA_EXPORT float fa_sinc(float x);
// Modified Bessel function of the first kind, order 0 (power series).
ORVA_EXPORT float fa_bessel_i0(float x);

// Symmetric windows of N values; each returns N.
ORVA_EXPORT int fa_hamming(float* w, int N);
ORVA_EXPORT int fa_blackman(float* w, int N);
ORVA_EXPORT int fa_kaiser(float* w, int N);  // beta 8.96
ORVA_EXPORT int fa_kaiser_beta(float* w, int N, float beta);

ORVA_EXPORT float fa_kaiser_atten2beta(float atten);
// Tap-count estimates for a transition width df.
ORVA_EXPORT int fa_hamming_cof_num(float df);
ORVA_EXPORT int fa_blackman_cof_num(float df);
ORVA_EXPORT int fa_kaiser_cof_num(float df, float atten);

// Windowed-sinc designs into h[N] with the window w[N]; the three band and
// high-pass designs need an odd N.
ORVA_EXPORT void fir_lowpass(float* h, const float* w, int N, float fc);
ORVA_EXPORT void fir_highpass(float* h, const float* w, int N, float fc);
ORVA_EXPORT void fir_bandpass(float* h, const float* w, int N, float fc1, float fc2);
ORVA_EXPORT void fir_bandstop(float* h, const float* w, int N, float fc1, float fc2);

// Allocate (malloc) and design; the caller frees *h. The low-pass keeps N,
// the others raise an even N by one. Return the tap count, 0 when out of
// memory. A win_type other than 0, 1 or 2 gets a rectangular window.
ORVA_EXPORT int fa_fir_lpf_cof(float** h, int N, float fc, int win_type);
ORVA_EXPORT int fa_fir_hpf_cof(float** h, int N, float fc, int win_type);
ORVA_EXPORT int fa_fir_bandpass_cof(float** h, int N, float fc1, float fc2, int win_type);
ORVA_EXPORT int fa_fir_bandstop_cof(float** h, int N, float fc1, float fc2, int win_type);

// Sum of h[k] * x[-k] for k = 0 .. N-1; x points at the newest sample.
ORVA_EXPORT float fa_conv(float* x, float* h, int N);

// Frame FIR filter with history.
struct fa_fir_filter_t {
  float cutoff;
  float cutoffLow;
  float cutoffHigh;
  int taps;
  int frame_len;
  int bufLen;  // frame_len + taps - 1
  float* coefficients;
  float* history;  // taps - 1 samples of history, then one frame
};

// Return a handle, 0 when out of memory.
ORVA_EXPORT f_uintptr_t fa_fir_filter_lpf_init(int frame_len, int N, float fc, int win_type);
ORVA_EXPORT f_uintptr_t fa_fir_filter_hpf_init(int frame_len, int N, float fc, int win_type);
ORVA_EXPORT f_uintptr_t fa_fir_filter_bandpass_init(int frame_len, int N, float fc1, float fc2,
                                                    int win_type);
ORVA_EXPORT f_uintptr_t fa_fir_filter_bandstop_init(int frame_len, int N, float fc1, float fc2,
                                                    int win_type);

// Filters frame_len samples (at most the handle's frame length) and returns
// frame_len. The history continues a signal only across full frames. A
// longer frame asserts in a debug build and is refused (returns 0, filters
// nothing) otherwise.
ORVA_EXPORT int fa_fir_filter(f_uintptr_t handle, float* in, float* out, int frame_len);
// Writes the filter's decaying tail of taps - 1 samples; returns taps - 1.
ORVA_EXPORT int fa_fir_filter_flush(f_uintptr_t handle, float* out);
ORVA_EXPORT void fa_fir_filter_uninit(f_uintptr_t handle);
