#pragma once

#include <stdint.h>

#include "orvasdk.h"

// Coder state of one audio stream in one direction; all zero at the start
// of a stream. Variant 1 uses only predictor A.
struct adpcm_state {
  int16_t predictorA;
  int8_t stepIndexA;
  int16_t predictorB;
  int8_t stepIndexB;
};

constexpr int kAdpcmStepCount = 89;

// Dispatchers: variant 0 is the interleaved two-predictor coder, variant 1
// the single-predictor one; any other variant does nothing.
ORVA_EXPORT void adpcm_coder(short* pcm, char* code, int codeBytes, adpcm_state* state,
                             int variant);
ORVA_EXPORT void adpcm_decoder(char* code, short* pcm, int codeBytes, adpcm_state* state,
                               int variant);

// Codes count independent frames (each with its own state) as the
// dispatcher would one after the other, with the same codes and states, in
// less time: on processors with AVX2 or AVX-512 the frames are coded side
// by side. adpcm_batch_frames tells how many frames of a variant go side by
// side.
ORVA_EXPORT int adpcm_batch_frames(int variant);
ORVA_EXPORT void adpcm_coder_frames(short* const* pcm, char* const* code, int codeBytes,
                                    adpcm_state* const* state, int variant, int count);

// The side-by-side paths, narrowest first. The frames coder takes the widest
// one the processor has; adpcm_limit_frames_path caps it, so that tests and
// benchmarks can compare the paths on one machine, and returns the path then
// in use. A call that codes frames meanwhile still codes them all, on the
// path it found, whatever batch size its caller was told.
enum AdpcmFramesPath { kAdpcmPathScalar = 0, kAdpcmPathAvx2 = 1, kAdpcmPathAvx512 = 2 };
int adpcm_limit_frames_path(int path);

// Variant 0: predictor A codes the even samples (high nibbles), predictor B
// the odd ones (low nibbles). Its decoder reconstructs with ((c & 7) * s) >> 2,
// so it drifts from the coder until the next packet trailer resynchronises it.
ORVA_EXPORT void Intel_adpcm_coder(short* pcm, char* code, int codeBytes, adpcm_state* state);
ORVA_EXPORT void Intel_adpcm_decoder(char* code, short* pcm, int codeBytes, adpcm_state* state);

// Variant 1: one predictor over all samples, the published IMA decoder.
ORVA_EXPORT void Intel_DVI_QRV_adpcm_coder(short* pcm, char* code, int codeBytes,
                                           adpcm_state* state);
ORVA_EXPORT void Intel_DVI_QRV_adpcm_decoder(char* code, short* pcm, int codeBytes,
                                             adpcm_state* state);
