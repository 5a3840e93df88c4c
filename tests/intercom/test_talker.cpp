/*
 * Drives CTALKER directly through its call list, its outgoing audio buffer per terminal and its
 * queue of received packets. Each case gets a new talker with terminal 5500 already talking to
 * station 5001, while the devices in g_app are registered once and shared by the suite. Outgoing
 * audio is accepted only for a talking terminal and while a message callback is set, so the
 * fixture arranges both before a case pushes anything.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "core/orva_control_app.h"
#include "intercom/talker.h"

namespace {

// Does nothing, but gives pIntercomMessage a non-null value, without which pushes return -1.
void NoMessage(int, int, int) {}

// A talker without threads on the application's registry, with terminals
// 5500 and 5501 and station 5001. The call states are set directly, so no
// sending or delivery thread touches the buffers while a case looks at them.
class Talker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(g_app.device.AddDevice(5500, 10, ""), 0);
    ASSERT_EQ(g_app.device.AddDevice(5501, 10, ""), 0);
    ASSERT_EQ(g_app.device.AddDevice(5001, 2, "10.213.0.2"), 0);
  }
  void SetUp() override {
    // Set again for each case because g_app outlives the talker and one case clears the callback.
    g_app.pIntercomMessage = NoMessage;
    talker.Attach(&g_app);
    ASSERT_EQ(talker.SetTalkerStatus(5500, 5001, kTalkTalking), 0);
  }

  CTALKER talker;
  tagINTERCOM_VUMA_AUDIO record;
};

TEST_F(Talker, CallListKeepsOneRecordPerTerminal) {
  tagTALK_STATUS s;
  EXPECT_EQ(talker.SetTalkerStatus(5001, 0, kTalkRinging), -1);  // a station, not a terminal
  // The lookup fails, yet the status is still filled in with the no-record state and peer 0.
  EXPECT_EQ(talker.GetTalkerStatus(5001, s), -1);
  EXPECT_EQ(s.callState, kTalkNoRecord);
  EXPECT_EQ(s.peerId, 0);

  EXPECT_EQ(talker.GetTalkerStatus(5501, s), -1);
  EXPECT_EQ(talker.SetTalkerStatus(5501, 5001, kTalkRinging), 0);
  ASSERT_EQ(talker.GetTalkerStatus(5501, s), 0);
  EXPECT_EQ(s.intercomId, 5501);
  EXPECT_EQ(s.peerId, 5001);
  EXPECT_EQ(s.callState, kTalkRinging);
  EXPECT_GT(s.changedAt, 0);

  // The answer comes from 5500, which is talking. Once that call goes idle below, 5501 still has a
  // record with the same station, but it is only ringing and does not count.
  EXPECT_TRUE(talker.IsTalkingWithVUMA(5001));
  EXPECT_FALSE(talker.IsTalkingWithVUMA(5002));
  talker.SetTalkerStatus(5500, 5001, kTalkIdle);
  EXPECT_FALSE(talker.IsTalkingWithVUMA(5001));
}

TEST_F(Talker, PushesFillTheBufferExactlyAndNoFurther) {
  // The steps run in order on one buffer, and a refused push uses no room: 1048575 bytes fit, one
  // more makes 1048576, and the next byte is refused. A first push of the full 1048576 is refused
  // even though the buffer can be filled to that size in two pushes.
  std::vector<unsigned char> data(CTALKER::kStreamCapacity, 7);
  struct {
    int intercom;
    int length;
    int result;
    const char* why;
  } steps[] = {
      {5501, 10, -2, "terminal not talking"},
      {5500, 1048576, -3, "a first push must leave room"},
      {5500, 1048575, 0, "a first push just below the size"},
      {5500, 1, 0, "the last byte"},
      {5500, 1, -3, "one byte too many"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(talker.PushTalkAudio(s.intercom, data.data(), s.length), s.result) << s.why;
  // With 1048576 bytes held, adding this length gives 2148532223, past the largest int. It is also
  // far longer than data, so it has to be refused before anything is copied.
  EXPECT_EQ(talker.PushTalkAudio(5500, data.data(), 0x7FFFFFFF), -3) << "a length that would wrap";
  EXPECT_EQ(talker.PushTalkAudio(5500, nullptr, 1), -1);

  g_app.pIntercomMessage = nullptr;
  // The buffer is still full, so -1 instead of -3 shows that the callback is checked before the
  // room.
  EXPECT_EQ(talker.PushTalkAudio(5500, data.data(), 1), -1);
}

TEST_F(Talker, BlocksAreTakenWholeInOrder) {
  std::vector<unsigned char> pcm(6000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(talker.PushTalkAudio(5500, pcm.data(), 6000), 0);

  unsigned char block[CTALKER::kBlockBytes];
  ASSERT_EQ(talker.GetTalkerAudio(5500, block, CTALKER::kBlockBytes), 0);
  EXPECT_EQ(memcmp(block, pcm.data(), CTALKER::kBlockBytes), 0);
  // 1904 bytes wait; no partial block.
  EXPECT_EQ(talker.GetTalkerAudio(5500, block, CTALKER::kBlockBytes), -1);
  // 1904 + 2191 = 4095, one byte short of a block, so the next read still fails; the single byte
  // pushed after it completes the 4096.
  std::vector<unsigned char> more(2191, 0x5A);
  ASSERT_EQ(talker.PushTalkAudio(5500, more.data(), 2191), 0);
  EXPECT_EQ(talker.GetTalkerAudio(5500, block, CTALKER::kBlockBytes), -1);
  ASSERT_EQ(talker.PushTalkAudio(5500, more.data(), 1), 0);
  ASSERT_EQ(talker.GetTalkerAudio(5500, block, CTALKER::kBlockBytes), 0);
  // The second block joins two pushes: the last 1904 bytes of pcm come first, and the filler runs
  // from index 1904 to 4095.
  EXPECT_EQ(memcmp(block, pcm.data() + 4096, 1904), 0);
  EXPECT_EQ(block[1904], 0x5A);
  EXPECT_EQ(block[4095], 0x5A);

  // The second block drained the buffer, but it still exists until removed; only the repeated
  // removal finds nothing.
  EXPECT_EQ(talker.RemoveTalkerAudio(5500), 0);
  EXPECT_EQ(talker.RemoveTalkerAudio(5500), -1);
  EXPECT_EQ(talker.GetTalkerAudio(5500, block, 1), -1);
}

TEST_F(Talker, ReceivedQueueKeepsWholePacketsAndDropsTheOldest) {
  std::vector<unsigned char> big(5120);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
  struct {
    int length;
    size_t kept;
    const char* why;
  } rows[] = {
      {1, 1, "one byte"},
      {1052, 1052, "an ADPCM packet"},
      {1300, 1300, "the old storage size"},
      {4124, 4124, "the largest PCM packet, kept whole"},
      {5120, 4124, "beyond the largest packet: the rest is no audio"},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(talker.NewIntercomVUMAAudio(big.data(), r.length), 0);
    ASSERT_EQ(talker.GetFirstIntercomVUMAAudio(record), 0) << r.why;
    EXPECT_EQ(record.data.size(), r.kept) << r.why;
    EXPECT_TRUE(std::equal(record.data.begin(), record.data.end(), big.begin())) << r.why;
  }
  EXPECT_EQ(talker.GetFirstIntercomVUMAAudio(record), -1);
  // The failed read also clears the record, which still held 4124 bytes from the last row.
  EXPECT_TRUE(record.data.empty());

  // Full: the oldest goes.
  unsigned char tagged[32] = {0};
  // The packet number goes into bytes 20 and 21, low byte first, so 258 is stored as 2 and 1. Two
  // bytes are enough for the highest number, 10001.
  for (int i = 0; i < 10002; ++i) {
    tagged[20] = static_cast<unsigned char>(i & 0xFF);
    tagged[21] = static_cast<unsigned char>(i >> 8);
    ASSERT_EQ(talker.NewIntercomVUMAAudio(tagged, sizeof(tagged)), 0);
  }
  EXPECT_EQ(talker.QueuedVUMAAudio(), CTALKER::kMaxReceivedAudio);
  ASSERT_EQ(talker.GetFirstIntercomVUMAAudio(record), 0);
  // Packets 0 and 1 were dropped to make room, so number 2 is now the oldest.
  EXPECT_EQ(record.data[20] | (record.data[21] << 8), 2);
  EXPECT_EQ(talker.NewIntercomVUMAAudio(tagged, 0), -1);
}

}  // namespace
