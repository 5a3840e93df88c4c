// The trigger handshake: answer matching, results, purge and the exit packet.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_udp.h"
#include "support/lab.h"
#include "zod/zod.h"

namespace {

using Clock = std::chrono::steady_clock;

// The task id travels twice, with 32 bits at offset 9 and 16 bits at offset 21. They are separate
// arguments so that a test can make them disagree and show that the short one counts in matching.
_vox_cmd_packet_t TriggerAnswer(uint32_t zod, uint8_t willJoin, uint16_t result, uint16_t seq,
                                uint32_t requester, uint32_t taskId, uint16_t taskIdLow) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, zod, 9500, 0x8205, 29);
  p.payload[0] = willJoin;
  PutLE16(p.payload + 1, result);
  PutLE16(p.payload + 3, seq);
  PutLE32(p.payload + 5, requester);
  PutLE32(p.payload + 9, taskId);
  PutLE16(p.payload + 21, taskIdLow);
  return p;
}

// Unlike the trigger answer, this one carries no sequence number, only the station, the requester
// and the task id.
_vox_cmd_packet_t JoinAnswer(uint32_t zod, uint16_t result, uint32_t requester, uint32_t taskId) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, zod, 9500, 0x8206, 26);
  PutLE16(p.payload, result);
  PutLE32(p.payload + 2, requester);
  PutLE32(p.payload + 6, taskId);
  return p;
}

// A valid request by default; tests change single fields to break it. The memset leaves every
// field not set here at zero, among them recovery. The group 0xE1000001 is 225.0.0.1.
tagZOD_PARAM Param(uint32_t zod, uint32_t taskId, uint16_t seq) {
  tagZOD_PARAM p;
  memset(&p, 0, sizeof(p));
  p.zodId = zod;
  p.taskId = taskId;
  p.playerTaskId = taskId;
  p.taskSequence = seq;
  p.priority = 100;
  p.zoneMask = 255;
  p.mcastIp = 0xE1000001;
  p.mcastPort = 28100;
  p.sourceId = 9500;
  return p;
}

struct Outcome {
  int r;
  unsigned requester, taskId;
  unsigned char willJoin;
  bool noJoin;
  short trigger, join;
};

// Runs either request form and gathers its return value and six output arguments. The outcome
// starts zeroed, so an output the call did not write would read as 0.
Outcome Trigger(CZOD& zod, tagZOD_PARAM param, bool aux = false) {
  Outcome o{};
  o.r = aux ? zod.ZOD_Request_TriggerQELTask_V2(&param, o.requester, o.taskId, o.willJoin, o.noJoin,
                                                o.trigger, o.join)
            : zod.ZOD_Request_TriggerNetTask(&param, o.requester, o.taskId, o.willJoin, o.noJoin,
                                             o.trigger, o.join);
  return o;
}

// A ZOD client of its own on the global registry; station 33 is registered
// at a lab address where nothing listens, so requests go out and vanish.
class ZodTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    zod.Attach(&g_app);
    // Must equal the requester id in the answers the tests feed in, since they are built as
    // replies to node 9500.
    g_app.nodeId.store(9500);
    // The registry is global and this fixture has no TearDown, so station 33 may still be
    // registered from the test before; it is added only when absent.
    if (g_app.device.GetDeviceType(33) < 0) {
      ASSERT_EQ(g_app.device.AddDevice(33, 1, orva::lab::HostIp(2).c_str()), 0);
    }
  }
  // Hands the packet to the handler for its command, as if it had just arrived. Anything other
  // than 0x8205 is taken as a join answer.
  void Feed(_vox_cmd_packet_t p) {
    if (p.command == 0x8205)
      zod.ZOD_Response_TriggerTask(&p);
    else
      zod.ZOD_Response_JoinMultiCast(&p);
  }
  CZOD zod;
};

TEST_F(ZodTriggerTest, AnswersDecideTheResult) {
  struct Case {
    uint8_t willJoin;
    uint16_t result;
    bool join;
    uint16_t joinResult;
    int r;
    short trigger, joinR;
    bool noJoin;
    const char* why;
  } cases[] = {
      {1, 0xFF, false, 0, 1, 0, 0, true, "accepted, no join answer follows"},
      {0, 1, false, 0, 1, 0, 0, false, "accepted without joining"},
      {1, 1, true, 1, 1, 0, 0, false, "accepted and joined"},
      {1, 0, false, 0, 0, -1, 0, false, "refused"},
      {1, 2, false, 0, 0, -1, 0, false, "any other result is a refusal"},
      {1, 1, true, 0, 0, 0, -1, false, "accepted, join failed"},
  };
  // Each case has its own sequence number, so an answer left over from one case could not decide
  // the next.
  uint16_t seq = 1;
  for (const Case& c : cases) {
    // The answers are queued before the request is made. The call therefore finds them at once,
    // and the limit of 0.5 s below shows that it did not run into its wait.
    Feed(TriggerAnswer(33, c.willJoin, c.result, seq, 9500, 40, 40));
    if (c.join) Feed(JoinAnswer(33, c.joinResult, 9500, 40));
    const Clock::time_point start = Clock::now();
    const Outcome o = Trigger(zod, Param(33, 40, seq));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5) << c.why;
    EXPECT_EQ(o.r, c.r) << c.why;
    EXPECT_EQ(o.trigger, c.trigger) << c.why;
    EXPECT_EQ(o.join, c.joinR) << c.why;
    EXPECT_EQ(o.noJoin, c.noJoin) << c.why;
    EXPECT_EQ(o.requester, 9500u) << c.why;
    EXPECT_EQ(o.taskId, 40u) << c.why;
    ++seq;
  }
  EXPECT_EQ(zod.TriggerAnswerCount(), 0u) << "each answer serves one request";
  EXPECT_EQ(zod.JoinAnswerCount(), 0u);
}

TEST_F(ZodTriggerTest, TheNewestMatchingAnswerIsTakenAndOthersStay) {
  Feed(TriggerAnswer(33, 1, 0, 9, 9500, 41, 41));    // older: a refusal
  Feed(TriggerAnswer(33, 0, 1, 9, 9500, 41, 41));    // newer: accepted
  Feed(TriggerAnswer(34, 0, 1, 9, 9500, 41, 41));    // another station
  Feed(TriggerAnswer(1000, 0, 1, 9, 9500, 41, 41));  // dropped on arrival
  EXPECT_EQ(zod.TriggerAnswerCount(), 3u);
  // Of the three answers held, two match. Had the older one been taken, the result would be 0 for
  // its refusal; 1 shows that the newer was used. The older one and that of station 34 remain,
  // which makes two.
  const Outcome o = Trigger(zod, Param(33, 41, 9));
  EXPECT_EQ(o.r, 1);
  EXPECT_EQ(zod.TriggerAnswerCount(), 2u);
  zod.ClearOutDateJoinMCastResponse();
  EXPECT_EQ(zod.TriggerAnswerCount(), 2u) << "fresh answers survive the purge";
}

TEST_F(ZodTriggerTest, InvalidParametersSendNothing) {
  struct Case {
    uint32_t zod;
    uint16_t priority, recovery;
    uint32_t mask;
    bool aux;
    const char* why;
  } cases[] = {
      {0, 100, 0, 255, false, "station 0"},     {1000, 100, 0, 255, false, "station 1000"},
      {33, 256, 0, 255, false, "priority 256"}, {33, 100, 0, 0, false, "mask 0"},
      {33, 100, 0, 256, false, "mask 256"},     {33, 100, 2, 255, true, "AUX recovery 2"},
  };
  // Each case breaks one field of a valid request. Stations 0 and 1000, priority 256 and masks 0
  // and 256 lie just outside the accepted ranges. Code -3 in both outputs tells bad parameters
  // from a refusal (-1) and from a time-out (-9).
  for (const Case& c : cases) {
    tagZOD_PARAM p = Param(c.zod, 42, 1);
    p.priority = c.priority;
    p.recovery = c.recovery;
    p.zoneMask = c.mask;
    const Outcome o = Trigger(zod, p, c.aux);
    EXPECT_EQ(o.r, 0) << c.why;
    EXPECT_EQ(o.trigger, -3) << c.why;
    EXPECT_EQ(o.join, -3) << c.why;
  }
  unsigned a = 0, b = 0;
  unsigned char w = 0;
  bool n = false;
  short t = 0, j = 0;
  EXPECT_EQ(zod.ZOD_Request_TriggerNetTask(nullptr, a, b, w, n, t, j), 0);
  EXPECT_EQ(t, -3);
  // The two ends of the scale show that it is turned round: 256 - 0 = 256 and 256 - 255 = 1.
  EXPECT_EQ(CZOD::ConvertPriority(0), 256);
  EXPECT_EQ(CZOD::ConvertPriority(255), 1);
}

TEST_F(ZodTriggerTest, AnAnswerForAnotherTaskRunsIntoTheTimeOut) {
  // Same sequence, 16-bit task id differs.
  Feed(TriggerAnswer(33, 0, 1, 5, 9500, 43, 44));
  const Clock::time_point start = Clock::now();
  const Outcome o = Trigger(zod, Param(33, 43, 5));
  // The bounds enclose a wait of about five seconds. The lower one shows that the call kept
  // waiting for a matching answer instead of giving up on the wrong one, which stays in the list.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(o.r, 0);
  EXPECT_EQ(o.trigger, -9);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 5.6);
  EXPECT_EQ(zod.TriggerAnswerCount(), 1u);
}

TEST_F(ZodTriggerTest, AnswerListsKeepTheNewest2048) {
  // The answers differ in their 32-bit task id and nothing takes them out, so the count is held
  // down by the limit alone: two of 2050 are dropped here, and one of 2049 join answers below.
  for (uint32_t i = 0; i < 2050; ++i) Feed(TriggerAnswer(33, 0, 1, 7, 9500, i, 0xFFFF));
  EXPECT_EQ(zod.TriggerAnswerCount(), 2048u);
  for (uint32_t i = 0; i < 2049; ++i) Feed(JoinAnswer(33, 1, 9500, i));
  EXPECT_EQ(zod.JoinAnswerCount(), 2048u);
}

TEST_F(ZodTriggerTest, ExitPacketsInBothSizes) {
  CZRUDP sender;
  ASSERT_EQ(sender.join_multicast_send("225.9.9.9", 28190, ""), 0);
  CZRUDP receiver;
  // The receiver has to be in the group before anything is sent, because multicast datagrams are
  // not kept for members that join later.
  ASSERT_EQ(receiver.join_multicast_recv("225.9.9.9", 28190, "", 2000), 0);
  // No sender at all, or one that has not joined a group, gives 0. Neither call may put a datagram
  // on the wire, or the first receive below would get the wrong packet.
  EXPECT_EQ(zod.ZOD_Request_ExitMultiCast_4K(nullptr, 33), 0);
  CZRUDP closed;
  EXPECT_EQ(zod.ZOD_Request_ExitMultiCast_2K(&closed, 33), 0);
  EXPECT_EQ(zod.ZOD_Request_ExitMultiCast_4K(&sender, 33), 1);
  EXPECT_EQ(zod.ZOD_Request_ExitMultiCast_2K(&sender, 34), 1);
  struct Want {
    int size, target, length;
  } wants[] = {{1052, 33, 1032}, {540, 34, 520}};
  // In the order of the two sends above. Each datagram is 20 bytes longer than its length field:
  // 1032 + 20 = 1052 and 520 + 20 = 540.
  for (const Want& w : wants) {
    unsigned char buffer[4200];
    // Filled with a value other than zero, so that the zero check below cannot pass on bytes that
    // were never received. The buffer is larger than either packet, so the size returned is not
    // cut short.
    memset(buffer, 0xEE, sizeof(buffer));
    const int n = receiver.recv_multicast_data(reinterpret_cast<char*>(buffer), sizeof(buffer));
    ASSERT_EQ(n, w.size);
    EXPECT_EQ(GetLE16(buffer), 0x4A79);
    EXPECT_EQ(GetLE32(buffer + 6), 9500u);
    EXPECT_EQ(GetLE32(buffer + 10), static_cast<uint32_t>(w.target));
    EXPECT_EQ(GetLE16(buffer + 14), 33042);
    EXPECT_EQ(GetLE16(buffer + 16), w.length);
    // Bytes 2 to 5 lie between the leading mark and the source id; the loop then covers everything
    // after the 18-byte header.
    bool zero = buffer[2] == 0 && buffer[3] == 0 && buffer[4] == 0 && buffer[5] == 0;
    for (int i = 18; i < n; ++i) zero = zero && buffer[i] == 0;
    EXPECT_TRUE(zero) << "every other byte is zero";
  }
}

}  // namespace
