#include "audio/resample_data.h"

#include <string.h>

void resampleData(short* in, int inRate, int inCount, short* out, int outRate, int outCount,
                  float step) {
  if (inRate == outRate) {
    if (inCount > 0) memmove(out, in, static_cast<size_t>(inCount) * sizeof(short));
    return;
  }
  for (int i = 0; i < outCount; ++i) {
    const float pos = static_cast<float>(i) * step;
    const int k = static_cast<int>(pos);
    const float frac = pos - static_cast<float>(k);
    const int next = (k == inCount - 1) ? k : k + 1;
    out[i] = static_cast<short>(static_cast<int>((1.0f - frac) * static_cast<float>(in[k]) +
                                                 frac * static_cast<float>(in[next])));
  }
}
