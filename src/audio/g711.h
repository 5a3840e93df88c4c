#pragma once

#include "orvasdk.h"

// ITU-T G.711 conversions between 16-bit linear PCM and 8-bit codes.
ORVA_EXPORT unsigned char linear2alaw(short pcm);
ORVA_EXPORT short alaw2linear(unsigned char code);
ORVA_EXPORT unsigned char linear2ulaw(short pcm);
ORVA_EXPORT short ulaw2linear(unsigned char code);
ORVA_EXPORT unsigned char alaw2ulaw(unsigned char code);
ORVA_EXPORT unsigned char ulaw2alaw(unsigned char code);

// The same conversions over whole buffers (the 8 kHz input path converts
// blocks): one table load per sample, without a call per sample.
ORVA_EXPORT void linear2alaw_block(const short* pcm, unsigned char* code, int count);
ORVA_EXPORT void linear2ulaw_block(const short* pcm, unsigned char* code, int count);
ORVA_EXPORT void alaw2linear_block(const unsigned char* code, short* pcm, int count);
ORVA_EXPORT void ulaw2linear_block(const unsigned char* code, short* pcm, int count);
