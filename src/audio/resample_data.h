#pragma once

#include "orvasdk.h"

// Linear-interpolation rate conversion of one chunk of 16-bit PCM. step is
// the input distance between two output samples (inRate / outRate); the
// caller keeps (outCount - 1) * step below inCount. Equal rates copy inCount
// samples. Chunks are independent: the last outputs repeat the last input.
ORVA_EXPORT void resampleData(short* in, int inRate, int inCount, short* out, int outRate,
                              int outCount, float step);
