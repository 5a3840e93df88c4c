// The virtual station's lists: clients, tasks and zone 1 of its status.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"
#include "protocol/command_codes.h"
#include "zod/zod.h"

namespace {

// The sender's id stands both in the header and in the payload.
_vox_cmd_packet_t Heartbeat(uint32_t source, uint32_t target) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, source, target, orva::kCmdZodHeartBeat, 4);
  PutLE32(p.payload, source);
  return p;
}

// Writes the fields at their wire offsets and lets the decoder build the request, so the tests use
// the same structure as a received packet would give. Fields not written are zero. The default
// group 0xEF0A0001 is 239.10.0.1.
_vox_play_task_req_t_V2 Request(uint32_t taskId, uint32_t mask = 0xFF, uint32_t group = 0xEF0A0001) {
  unsigned char payload[66] = {};
  PutLE32(payload + 17, taskId);
  PutLE32(payload + 38, mask);
  PutLE32(payload + 54, group);
  PutLE32(payload + 58, 28100);
  _vox_play_task_req_t_V2 r;
  DecodePlayTaskRequest(payload, r);
  return r;
}

// The application's own station client, without its threads; answers go to
// addresses that do not exist in the lab.
class VirtualZodTest : public ::testing::Test {
 protected:
  // The client under test belongs to the global application and keeps its lists between tests.
  // Tasks of 900 and 901 are cleared here; the client and extension lists are not, so tests on
  // those compare with a count taken at the start.
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    zod().Attach(&g_app);
    zod().RemoveTaskZones(0, 0, 900, 3);
    zod().RemoveTaskZones(0, 0, 901, 3);
  }
  void TearDown() override {
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
  static CZOD& zod() { return g_app.zod; }
};

TEST_F(VirtualZodTest, ClientsAreKeyedByStationAndAddress) {
  const size_t before = zod().CopyVirtualClients().size();
  _vox_cmd_packet_t a = Heartbeat(4321, 900);
  _vox_cmd_packet_t b = Heartbeat(4322, 900);  // same address, another source id
  _vox_cmd_packet_t c = Heartbeat(4321, 901);
  zod().ReceiveHandshake(&a, "10.0.0.5");
  zod().ReceiveHandshake(&b, "10.0.0.5");
  zod().ReceiveHandshake(&c, "10.0.0.5");
  zod().ReceiveHandshake(&a, "127.0.0.1");
  zod().ReceiveHandshake(&a, "0.0.0.0");
  std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> clients = zod().CopyVirtualClients();
  ASSERT_EQ(clients.size(), before + 2);
  const tagVIRTUAL_ZOD_CLIENT_SOCKET first = clients[before];
  EXPECT_EQ(+first.virtualZodId, 900u);
  EXPECT_EQ(+first.clientId, 4321u) << "a refresh keeps the first id";
  EXPECT_STREQ(first.clientIp, "10.0.0.5");
  EXPECT_LE(SteadySeconds() - first.lastSeen, 1);
  EXPECT_EQ(+clients[before + 1].virtualZodId, 901u);
}

TEST_F(VirtualZodTest, ClientListDropsTheOldestBeyond1024) {
  // All heartbeats share one source id and one station, so only the address makes them separate
  // clients.
  _vox_cmd_packet_t beat = Heartbeat(1, 902);
  char ip[32];
  for (int i = 0; i < 1030; ++i) {
    snprintf(ip, sizeof(ip), "10.50.%d.%d", i / 200, 1 + i % 200);
    zod().ReceiveHandshake(&beat, ip);
  }
  std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> clients = zod().CopyVirtualClients();
  ASSERT_EQ(clients.size(), CZOD::kMaxVirtualClients);
  snprintf(ip, sizeof(ip), "10.50.%d.%d", 1029 / 200, 1 + 1029 % 200);
  EXPECT_STREQ(clients.back().clientIp, ip);
  snprintf(ip, sizeof(ip), "10.50.%d.%d", 6 / 200, 1 + 6 % 200);
  EXPECT_STREQ(clients.front().clientIp, ip) << "the first six arrivals were dropped";
}

// A task is identified by its source and id together, and its station list may hold the same
// station twice. The steps build on each other: each removal starts from what the one before left.
TEST_F(VirtualZodTest, TaskBookkeeping) {
  CZOD& z = zod();
  z.NewTaskZones(5001, 900, Request(7, 0x01));
  z.NewTaskZones(5001, 901, Request(7, 0x03));  // same task, second station
  z.NewTaskZones(5001, 900, Request(7, 0x01));  // appended again, no duplicate check
  z.NewTaskZones(5002, 900, Request(7, 0x01, 0xEF0A0002));  // same id, other source
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{900, 901, 900}));
  EXPECT_EQ(z.GetTaskZOD(5002, 7), (std::vector<int>{900}));
  EXPECT_TRUE(z.GetTaskZOD(5003, 7).empty());
  EXPECT_GE(z.GetTaskPlayTime(5001, 7), SteadySeconds() - 1);
  EXPECT_EQ(z.GetTaskPlayTime(5001, 8), 0);

  // Start at 1, so that the values checked next must come from the call.
  unsigned short source = 1, task = 1;
  unsigned int group = 1, port = 1;
  ASSERT_EQ(z.GetZoneTask(900, source, task, group, port), 0);
  EXPECT_EQ(source, 5001);  // the first task in list order
  EXPECT_EQ(task, 7);
  EXPECT_EQ(group, 0xEF0A0001u);
  EXPECT_EQ(port, 28100u);

  // Mode 1: the first entry of the station in that task only.
  EXPECT_EQ(z.RemoveTaskZones(5001, 7, 900, 1), 1);
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{901, 900}));
  EXPECT_EQ(z.RemoveTaskZones(5001, 8, 900, 1), 0);
  // Mode 3: the station leaves every task; emptied tasks go.
  EXPECT_EQ(z.RemoveTaskZones(0, -1, 900, 3), 1);
  // Only 901 remains of the first task. The task of 5002 had no station but 900, so it is gone
  // altogether, and its play time reads 0 as for a task that never existed.
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{901}));
  EXPECT_TRUE(z.GetTaskZOD(5002, 7).empty());
  EXPECT_EQ(z.GetTaskPlayTime(5002, 7), 0);
  EXPECT_EQ(z.RemoveTaskZones(0, -1, 900, 3), 0);
  EXPECT_EQ(z.GetZoneTask(900, source, task, group, port), -1);
  // The outputs still held the values of the earlier hit, so a sum of 0 shows that a miss clears
  // all four.
  EXPECT_EQ(source + task + group + port, 0u);
  // Mode 1 also deletes a task once its last station has left.
  EXPECT_EQ(z.RemoveTaskZones(5001, 7, 901, 1), 1);
  EXPECT_EQ(z.GetTaskPlayTime(5001, 7), 0);
}

TEST_F(VirtualZodTest, SetTaskAudioIdChangesZoneOneOnlyOfAnExistingEntry) {
  CZOD& z = zod();
  tagZOD_QUERYSTATUS2 record;
  // The table is shared, so an entry left for 903 would hide whether the call below creates one.
  z.RemoveZODStatus(903);
  z.SetTaskAudioID(903, 5001, 7);
  EXPECT_EQ(z.GetZODStatus(903, record), -1) << "no entry is made";

  tagZOD_QUERYSTATUS2 entry;
  memset(&entry, 0, sizeof(entry));
  entry.deviceId = 903;
  entry.status[0] = 4;
  entry.status[1] = 8;
  entry.lastUpdate = 1000;  // long ago: SetTaskAudioID must not renew it
  z.UpdateZODStatus(entry);
  z.SetTaskAudioID(903, 5001, 7);
  ASSERT_EQ(z.GetZODStatus(903, record), 0);
  // Source in the upper 16 bits, task in the lower: 5001 and 7 give 0x13890007.
  EXPECT_EQ(GetLE32(record.status + 18), (5001u << 16) | 7u);
  EXPECT_EQ(record.status[1], 8) << "a task leaves the state byte to the push";
  EXPECT_EQ(+record.lastUpdate, 1000);
  // Source and task 0 mean that nothing plays any more: the task word is cleared and the state
  // byte goes from 8 back to 4, again without renewing the entry's time.
  z.SetTaskAudioID(903, 0, 0);
  ASSERT_EQ(z.GetZODStatus(903, record), 0);
  EXPECT_EQ(GetLE32(record.status + 18), 0u);
  EXPECT_EQ(record.status[1], 4);
  EXPECT_EQ(+record.lastUpdate, 1000);
  z.RemoveZODStatus(903);
}

TEST_F(VirtualZodTest, SetTaskAudioIdKeepsARenewalMadeMeanwhile) {
  // A station's report renews its entry while tasks come and go on zone 1:
  // every renewal must stay, however the two interleave.
  CZOD& z = zod();
  tagZOD_QUERYSTATUS2 entry;
  memset(&entry, 0, sizeof(entry));
  entry.deviceId = 903;
  entry.lastUpdate = 1;
  z.UpdateZODStatus(entry);
  std::atomic<bool> done{false};
  std::thread tasks([&] {
    for (int i = 0; i < 200000 && !done.load(); ++i) z.SetTaskAudioID(903, i % 2 ? 5001 : 0, 7);
  });
  int lost = 0;
  const int64_t until = SteadySeconds() + 2;
  for (int i = 2; i < 20000 && SteadySeconds() < until; ++i) {
    entry.lastUpdate = i;
    z.UpdateZODStatus(entry);
    tagZOD_QUERYSTATUS2 record;
    ASSERT_EQ(z.GetZODStatus(903, record), 0);
    if (record.lastUpdate < i) ++lost;
  }
  done.store(true);
  tasks.join();
  EXPECT_EQ(lost, 0) << "renewals undone by a zone 1 change";
  z.RemoveZODStatus(903);
}

TEST_F(VirtualZodTest, CloseRequestsActOnlyOnVirtualStations) {
  ASSERT_EQ(g_app.device.AddDevice(900, 9, ""), 0);
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.60.0.33"), 0);
  CZOD& z = zod();
  z.NewTaskZones(5001, 900, Request(7));
  // The list itself takes any station id, virtual or not; the check for a virtual station is made
  // when the close request arrives.
  z.NewTaskZones(5001, 33, Request(7));
  _vox_cmd_packet_t close;
  FillOrvaPackageHeader(close, 5001, 33, orva::kCmdCloseAudio, 8);
  PutLE32(close.payload, 7);
  z.ReceiveCloseAudioResponse(&close, "10.0.0.5");
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{900, 33})) << "33 is not virtual";
  // The same packet is used again with one field changed at a time. Target, task and source must
  // all fit before 900 leaves the task; 33 stays in it to the end.
  close.targetId = 900;
  PutLE32(close.payload, 8);
  z.ReceiveCloseAudioResponse(&close, "10.0.0.5");
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{900, 33})) << "another task";
  close.sourceId = 5002;
  PutLE32(close.payload, 7);
  z.ReceiveCloseAudioResponse(&close, "10.0.0.5");
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{900, 33})) << "another requester";
  close.sourceId = 5001;
  z.ReceiveCloseAudioResponse(&close, "10.0.0.5");
  EXPECT_EQ(z.GetTaskZOD(5001, 7), (std::vector<int>{33}));

  z.NewTaskZones(5001, 900, Request(9));
  _vox_cmd_packet_t zones;
  // Sent by 5009, while the task belongs to 5001: closing zones looks only at the target station.
  FillOrvaPackageHeader(zones, 5009, 900, orva::kCmdCloseZones, 12);
  z.ReceiveCloseZoneResponse(&zones, "10.0.0.5");
  EXPECT_TRUE(z.GetTaskZOD(5001, 9).empty()) << "every task of the station, any requester";
  // SetUp clears only 900 and 901. Left in place, 33 would keep task 7 of 5001 alive in the shared
  // list and upset other tests that use the same source and id.
  z.RemoveTaskZones(0, -1, 33, 3);
}

TEST_F(VirtualZodTest, ExtensionsAreKeyedByBothKeys) {
  CZOD& z = zod();
  const size_t before = z.TaskExtendCount();
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, 4321, 900, orva::kCmdAddTaskExtend, 28);
  PutLE32(p.payload, 11);
  PutLE32(p.payload + 4, 12);
  z.ReceiveAddTaskExtend(&p, "10.0.0.5");
  z.ReceiveAddTaskExtend(&p, "10.0.0.5");
  PutLE32(p.payload + 4, 13);
  z.ReceiveAddTaskExtend(&p, "10.0.0.5");
  // Three packets give two entries: the pair 11 and 12 came twice and is held once, and 11 and 13
  // is new because the second key differs.
  EXPECT_EQ(z.TaskExtendCount(), before + 2);
  p.command = orva::kCmdDelTaskExtend;
  // The packet still holds 11 and 13. The first call removes that entry, the second finds nothing
  // and does no harm, and 11 and 12 stays.
  z.ReceiveDelTaskExtend(&p, "10.0.0.5");
  z.ReceiveDelTaskExtend(&p, "10.0.0.5");
  EXPECT_EQ(z.TaskExtendCount(), before + 1);
}

}  // namespace
