#pragma once

#include "orvasdk.h"

// Byte swap of one 16-bit sample.
ORVA_EXPORT short swap_linear(short sample);

// Peak helpers that start from 0: the maximum is never below 0 and the
// minimum never above 0, so an empty or silent buffer gives 0.
ORVA_EXPORT int GetMaxValue(short* samples, int count);
ORVA_EXPORT int GetMinValue(short* samples, int count);
