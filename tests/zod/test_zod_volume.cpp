/*
 * Feeds hand-built reply packets into a CZOD object and checks what it queues and stores, then
 * checks the level conversion and the refusal of bad requests. Acknowledgements leave pending
 * volume queries behind, while volume answers become readings that TakeVolumeReadings moves out.
 * Both stores are bounded, so the loops push more items than fit. No device is registered, which
 * keeps the tests off the network.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <deque>

#include "core/orva_control_app.h"
#include "zod/zod.h"

namespace {

_vox_cmd_packet_t Packet(uint32_t source, uint16_t command, const unsigned char* payload,
                         size_t length) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, source, 9500, command, static_cast<unsigned short>(length));
  // A packet without payload comes with a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (length > 0) memcpy(p.payload, payload, length);
  return p;
}

// A client of its own without threads; no station is registered, so the
// read-backs it serves have no socket to go out on.
class ZodVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { zod.Attach(&g_app); }
  CZOD zod;
};

TEST_F(ZodVolumeTest, AcknowledgementsQueueReadBacksUpToTheBound) {
  // The valid station ids here are 1 to 999. These three lie below, just above and far above that
  // range, so the queue must stay empty.
  for (uint32_t source : {0u, 1000u, 5000u}) {  // not a zone control station
    _vox_cmd_packet_t p = Packet(source, 0x8109, nullptr, 0);
    zod.ZOD_Response_AdjustVolume_V2(&p);
    zod.ZOD_Response_AdjustVolume_V3(&p);
  }
  EXPECT_EQ(zod.PendingVolumeQueries(), 0u);
  for (int i = 0; i < 4100; ++i) {
    // The source cycles through 1 to 999: i = 998 gives 999 and i = 999 gives 1 again. Even rounds
    // go to the V2 handler and odd ones to V3, so both fill the same queue.
    _vox_cmd_packet_t p = Packet(1 + i % 999, i % 2 ? 0x8301 : 0x8109, nullptr, 0);
    if (i % 2)
      zod.ZOD_Response_AdjustVolume_V3(&p);
    else
      zod.ZOD_Response_AdjustVolume_V2(&p);
  }
  EXPECT_EQ(zod.PendingVolumeQueries(), CZOD::kMaxVolumeQueries);
  // Nothing is due before 200 ms.
  EXPECT_FALSE(zod.ServeVolumeQuery());
  EXPECT_EQ(zod.PendingVolumeQueries(), CZOD::kMaxVolumeQueries);
}

TEST_F(ZodVolumeTest, ReadingsKeepTheAnswerBytesAndTheNewest2048) {
  // One state byte, four levels, then two bytes that end up in unused.
  const unsigned char v2[7] = {1, 0, 19, 255, 5, 0xAA, 0xBB};
  // One state byte, ten levels, then one unused byte.
  const unsigned char v3[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xCC};
  // 2050 readings are two more than the bound, so those of stations 1 and 2 fall out and station 3
  // is at the front.
  for (int i = 0; i < 2050; ++i) {
    _vox_cmd_packet_t a = Packet(1 + i % 999, 0x8127, v2, sizeof(v2));
    zod.ZOD_Response_GetVolume_V2(&a);
  }
  _vox_cmd_packet_t b = Packet(999, 0x8302, v3, sizeof(v3));
  zod.ZOD_Response_GetVolume_V3(&b);
  _vox_cmd_packet_t outside = Packet(1000, 0x8302, v3, sizeof(v3));
  zod.ZOD_Response_GetVolume_V3(&outside);

  std::deque<tagZOD_GETVOLUME_V2> r2;
  std::deque<tagZOD_GETVOLUME_V3> r3;
  zod.TakeVolumeReadings(r2, r3);
  ASSERT_EQ(r2.size(), CZOD::kMaxVolumeReadings);
  // The unary plus passes gtest a promoted temporary instead of a reference to the record's field.
  EXPECT_EQ(+r2.front().deviceId, 3u);  // the first two were dropped
  EXPECT_EQ(+r2.front().state, 1);
  EXPECT_EQ(memcmp(r2.front().levels, v2 + 1, 4), 0);
  EXPECT_EQ(+r2.front().unused[0], 0xAA);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(+r3[0].deviceId, 999u);
  EXPECT_EQ(+r3[0].state, 0);
  EXPECT_EQ(memcmp(r3[0].levels, v3 + 1, 10), 0);
  EXPECT_EQ(+r3[0].unused, 0xCC);
  // Taken out, not copied.
  zod.TakeVolumeReadings(r2, r3);
  EXPECT_TRUE(r2.empty());
  EXPECT_TRUE(r3.empty());
}

// The volume is 19 minus the level, so level 5 gives 14, and 255 alone maps to -1.
TEST(VolumeLevels, LevelsBecomeHostVolumes) {
  struct Row {
    uint8_t level;
    int volume;
  } rows[] = {
      {0, 19},                // loudest
      {19, 0},                // quietest
      {5, 14},                // the middle of the range
      {25, -6},               // out of range is passed on, not clamped
      {255, -1},              // no such channel
      {254, -235},            // only 255 is special
  };
  for (const Row& r : rows) EXPECT_EQ(VolumeFromLevel(r.level), r.volume) << int(r.level);
}

TEST(VolumeRequests, InvalidRequestsAreRefused) {
  CZOD zod;
  zod.Attach(&g_app);
  tagADJUST_DEVICE_VOLUME_REQ_V2 v2 = {33, 0, 0};
  tagADJUST_DEVICE_VOLUME_REQ_V3 v3 = {33, {}};
  // A bare nullptr would fit both overloads, so the cast picks the one under test.
  EXPECT_EQ(
      zod.ZOD_Request_AdjustVolume(static_cast<const tagADJUST_DEVICE_VOLUME_REQ_V2*>(nullptr)),
      -1);
  EXPECT_EQ(
      zod.ZOD_Request_AdjustVolume(static_cast<const tagADJUST_DEVICE_VOLUME_REQ_V3*>(nullptr)),
      -1);
  EXPECT_EQ(zod.ZOD_Request_AdjustVolume(&v2), -1) << "no socket: not registered";
  EXPECT_EQ(zod.ZOD_Request_AdjustVolume(&v3), -1) << "no socket: not registered";
  v2.channel = 4;
  EXPECT_EQ(zod.ZOD_Request_AdjustVolume(&v2), -1);
  v2 = {1000, 0, 0};
  EXPECT_EQ(zod.ZOD_Request_AdjustVolume(&v2), -1);
  EXPECT_EQ(zod.ZOD_Request_GetVolume_V2(0), -1);
  EXPECT_EQ(zod.ZOD_Request_GetVolume_V3(1000), -1);
}

}  // namespace
