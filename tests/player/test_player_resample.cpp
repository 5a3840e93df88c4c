#include <gtest/gtest.h>

#include "player/player.h"

namespace {

TEST(PlayerResample, SlotsOpenAndClose) {
  CPlayer player;
  struct Case {
    const char* what;
    int channel, inFactor, outFactor;
    int result;
  } cases[] = {
      {"22.05 to 44.1 kHz", 0, 1, 2, 0},
      {"8 to 44.1 kHz on the last channel", 199, 80, 441, 0},
      {"an open slot is closed and opened again", 0, 2, 1, 0},
      {"a ratio beyond 16 is refused", 5, 1, 17, -1},
      {"channel 200 does not exist", 200, 1, 2, -1},
      {"nor does -1", -1, 1, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(player.InitResample(c.channel, c.inFactor, c.outFactor, 1.0f), c.result);
  }
  player.UnInitResample(0);
  player.UnInitResample(0);  // closing an empty slot is harmless
  player.UnInitResample(500);
  // Channel 199 stays open: the destructor closes it (the sanitizer build
  // reports a leak otherwise).
}

// Refusing a ratio on an open slot leaves it empty, not holding the
// refusal value: closing it later must not free that value.
TEST(PlayerResample, RefusalLeavesTheSlotEmpty) {
  CPlayer player;
  ASSERT_EQ(player.InitResample(3, 1, 2, 1.0f), 0);
  EXPECT_EQ(player.InitResample(3, 17, 1, 1.0f), -1);
  player.UnInitResample(3);
}

}  // namespace
