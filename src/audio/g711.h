#pragma once

#include "orvasdk.h"

// ITU-T G.711 conversions between 16-bit linear PCM and 8-bit codes.
ORVA_EXPORT unsigned char linear2alaw(short pcm);
ORVA_EXPORT short alaw2linear(unsigned char code);
ORVA_EXPORT unsigned char linear2ulaw(short pcm);
ORVA_EXPORT short ulaw2linear(unsigned char code);
ORVA_EXPORT unsigned char alaw2ulaw(unsigned char code);
ORVA_EXPORT unsigned char ulaw2alaw(unsigned char code);
