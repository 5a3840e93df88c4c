#include "player/stream_sender.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every sample at every volume, against the integer division the scaling
// stands for: the vector path must not be off by one anywhere, which a few
// chosen samples would not show.
TEST(StreamSender, VolumeScalingEqualsTheTruncatedQuotientForEverySampleAndVolume) {
  std::vector<short> all(65536), copy(65536);
  for (int volume = 0; volume <= 100; ++volume) {
    for (int s = -32768; s <= 32767; ++s) all[s + 32768] = static_cast<short>(s);
    // Into another buffer, and in place; an odd count and an odd start
    // give the loop's tail and unaligned data.
    CStreamSender::ScaleSamples(copy.data() + 1, all.data() + 1, 65535, volume);
    CStreamSender::ScaleSamples(copy.data(), all.data(), 1, volume);
    CStreamSender::ScaleSamples(all.data() + 1, all.data() + 1, 65535, volume);
    CStreamSender::ScaleSamples(all.data(), all.data(), 1, volume);
    for (int s = -32768; s <= 32767; ++s) {
      ASSERT_EQ(all[s + 32768], s * volume / 100) << "sample " << s << ", volume " << volume;
      ASSERT_EQ(copy[s + 32768], s * volume / 100) << "sample " << s << ", volume " << volume;
    }
  }
}

}  // namespace
