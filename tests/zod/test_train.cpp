// Train state to virtual station status.
#include "zod/train.h"

#include <gtest/gtest.h>
#include <string.h>

#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"

namespace {

// Works on the global application object, so a status or task left by one test is still there in
// the next. Station 900 is virtual (type 9, no address); 33 is an ordinary station (type 1) that
// train calls must leave alone.
class TrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    g_app.zod.Attach(&g_app);
    g_app.train.Initialization(&g_app);
    ASSERT_EQ(g_app.device.AddDevice(900, 9, ""), 0);
    ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.60.0.33"), 0);
  }
  void TearDown() override {
    // Mode 3 takes 900 out of every task. Without it, the task one test adds would still turn zone
    // 1 to 5 in another.
    g_app.zod.RemoveTaskZones(0, -1, 900, 3);
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
  static tagZOD_QUERYSTATUS2 Status(int id) {
    tagZOD_QUERYSTATUS2 r;
    EXPECT_EQ(g_app.zod.GetZODStatus(id, r), 0);
    return r;
  }
};

TEST_F(TrainTest, StatesBecomeTheStationsStatus) {
  struct Case {
    int trainState;
    unsigned char deviceStatus, zone1;
  } cases[] = {
      {1, 4, 4}, {2, 4, 5}, {3, 4, 8},
      {0, 0xFF, 4},  // out of service
      {4, 0xFF, 4}, {-1, 0xFF, 4},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(g_app.train.NewTrainStatus({900, static_cast<uint32_t>(c.trainState)}), 0);
    const tagZOD_QUERYSTATUS2 r = Status(900);
    unsigned char expected[85] = {};
    expected[0] = c.deviceStatus;
    expected[1] = c.zone1;
    memset(expected + 2, 0x26, 7);
    memset(expected + 9, 1, 4);
    PutLE32(expected + 13, 900);
    memset(expected + 60, 1, 4);
    expected[64] = expected[65] = 1;
    EXPECT_EQ(memcmp(r.status, expected, 85), 0) << c.trainState;
    EXPECT_EQ(+r.deviceId, 900u);
    EXPECT_GE(+r.lastUpdate, SteadySeconds() - 1);
  }
}

TEST_F(TrainTest, PlayingTaskShowsInZoneOne) {
  unsigned char payload[66] = {};
  PutLE32(payload + 17, 7);
  _vox_play_task_req_t_V2 request;
  DecodePlayTaskRequest(payload, request);
  g_app.zod.NewTaskZones(5001, 900, request);
  // State 1 alone gives zone 1 the value 4. The listed task raises it to 5 and puts source 5001
  // and task 7 into bytes 18 to 21 as 0x13890007.
  ASSERT_EQ(g_app.train.NewTrainStatus({900, 1}), 0);
  const tagZOD_QUERYSTATUS2 r = Status(900);
  EXPECT_EQ(r.status[1], 5);
  EXPECT_EQ(GetLE32(r.status + 18), (5001u << 16) | 7u);
}

TEST_F(TrainTest, StatusSetRightAfterRegistrationOutlivesTheQueuedOfflineRecord) {
  // SetUp registered both stations, which queued an offline record for each.
  ASSERT_GE(g_app.zod.QueuedStatusReports(), 2u);
  ASSERT_EQ(Orva_SetTrainStatus(900, 1), 0);
  g_app.zod.UpdateZODStatus();  // the 50 ms merge
  EXPECT_EQ(Status(900).status[0], 4) << "the host's status wins";
  EXPECT_EQ(Status(33).status[0], 0xFF) << "other stations' records are merged as before";
  EXPECT_EQ(g_app.zod.QueuedStatusReports(), 0u);
  // The same for a station that goes out of service and comes back before
  // a merge.
  g_app.zod.OffLine_ZOD(900);
  ASSERT_EQ(Orva_SetTrainStatus(900, 2), 0);
  g_app.zod.UpdateZODStatus();
  EXPECT_EQ(Status(900).status[0], 4);
  EXPECT_EQ(Status(900).status[1], 5);
}

TEST_F(TrainTest, OnlyRegisteredVirtualStationsAreTaken) {
  // An old entry for 33 in the shared table would let the lookup below succeed; with it gone, -1
  // shows that the refused call stored nothing.
  g_app.zod.RemoveZODStatus(33);
  tagZOD_QUERYSTATUS2 r;
  for (int id : {33, 901, 0, -5, 100000}) {
    EXPECT_EQ(Orva_SetTrainStatus(id, 1), -1) << id;
    EXPECT_EQ(g_app.zod.GetZODStatus(id, r), -1) << id;
  }
  EXPECT_EQ(Orva_SetTrainStatus(900, 1), 0);
}

}  // namespace
