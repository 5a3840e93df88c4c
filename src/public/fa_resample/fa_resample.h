#pragma once

#include "orvasdk.h"
#include "public/fa_resample/fa_fir.h"

// The refusal value of fa_resample_filter_init; it is not a null handle.
constexpr f_uintptr_t kFaResampleRefused = static_cast<f_uintptr_t>(-1);

// Polyphase decomposition of the low-pass prototype.
struct fa_polyphase_filter_t {
  float* prototype;  // N taps
  float* bank;       // L rows of tapsPerPhase
  int N;
  int L;
  int M;
  int tapsPerPhase;
  float gain;  // L, so that interpolation keeps the level
};

// Rational resampler by L / M over fixed input frames of 16-bit PCM.
struct fa_resample_filter_t {
  int upFactor;
  int downFactor;
  float fc;
  fa_polyphase_filter_t filter;
  float outGain;
  int sampleBytes;
  int inFrameSamples;
  int outFrameSamples;
  int phaseCounter;
  int inFrameBytes;
  int outFrameBytes;
  int bufBytes;
  short* inputBuffer;  // tapsPerPhase samples of history, then one frame
  // Working data of the vector path, made once at initialisation: the
  // input as float; the bank transposed (tap-major, with the first rows
  // repeated after the last so that four consecutive rows are contiguous);
  // the base position of every output of a frame (the same in every frame);
  // the groups of four outputs sorted by the pattern of their bases, with
  // where each pattern starts; and per-frame scratch for the output rows.
  float* inputFloat;
  float* bankByTap;
  int bankStride;
  int* bases;
  int* groupOrder;
  int patternStart[10];
  int* lanePerm;  // per group of eight outputs: base offsets of its lanes
  int* rows;
};

// Creates a resampler by L / M (1/16 to 16) with the given output gain,
// window and input frame size in bytes. Returns kFaResampleRefused for a
// ratio outside the range, 0 when out of memory or for a frame without
// samples.
ORVA_EXPORT f_uintptr_t fa_resample_filter_init(int L, int M, float outGain, int win_type,
                                                int inFrameBytes);
// Resamples one full input frame (inBytes is not read) into out and stores
// the output byte count. Returns 0, or -1 for a null or refused handle.
ORVA_EXPORT int fa_resample(f_uintptr_t handle, short* in, int inBytes, short* out,
                            int* outBytes);
ORVA_EXPORT int fa_get_resample_framelen_bytes(f_uintptr_t handle);
// Frees everything; a null or refused handle is ignored.
ORVA_EXPORT void fa_resample_filter_uninit(f_uintptr_t handle);

// Restricts fa_resample to its baseline (SSE2) code even where AVX2 is
// available, so that tests cover both; the results are identical.
void FaResampleUseBaselineOnly(bool on);
