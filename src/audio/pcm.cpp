/*
 * Stateless helpers for 16-bit PCM: a byte-order swap and two linear peak scans.
 */
#include "audio/pcm.h"

#include <stdint.h>

short swap_linear(short sample) {
  // Unsigned, so the right shift brings in zeros: 0x80FF gives 0xFF80.
  const uint16_t u = static_cast<uint16_t>(sample);
  return static_cast<short>(static_cast<uint16_t>((u << 8) | (u >> 8)));
}

int GetMaxValue(short* samples, int count) {
  int m = 0;
  for (int i = 0; i < count; ++i) m = samples[i] > m ? samples[i] : m;
  return m;
}

int GetMinValue(short* samples, int count) {
  int m = 0;
  for (int i = 0; i < count; ++i) m = samples[i] < m ? samples[i] : m;
  return m;
}
