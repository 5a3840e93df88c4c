/*
 * Drives a station client's status table by hand, step by step. Incoming reports and the offline
 * records made by the sweep wait in one queue until UpdateZODStatus() without arguments merges
 * them into the table and ages the entries; the overload that takes a record writes to the table
 * at once, which lets a test choose an entry's age. The global device registry decides which
 * stations may have an entry, so each test registers its devices first. The last test sends
 * heartbeats to a fake device and compares the datagrams byte for byte.
 */
#include "zod/zod.h"

#include <gtest/gtest.h>
#include <string.h>

#include <ctime>

#include "core/orva_control_app.h"
#include "fakes/fake_device.h"
#include "kit/le.h"
#include "kit/zr_time.h"
#include "support/lab.h"

namespace {

// The caller picks lastUpdate in SteadySeconds() time, so a record can be made as old as a test
// needs without waiting.
tagZOD_QUERYSTATUS2 Record(uint32_t id, unsigned char fill, int64_t lastUpdate) {
  tagZOD_QUERYSTATUS2 r;
  r.deviceId = id;
  memset(r.status, fill, sizeof(r.status));
  r.lastUpdate = lastUpdate;
  return r;
}

// Every payload byte carries the fill value, so a single byte of the table entry tells which
// report it came from.
_vox_cmd_packet_t Report(uint32_t source, unsigned char fill) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, source, 9500, 0x8126, 85);
  memset(p.payload, fill, 85);
  return p;
}

// A station client of its own, attached to the global registry, with no
// threads: each test drives the merge and the sweep itself.
class ZodStatusTest : public ::testing::Test {
 protected:
  // The client is a member and new for each test, so its queue and table start empty. The registry
  // is global and outlives the test, which is why TearDown removes every device.
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    zod.Attach(&g_app);
  }
  void TearDown() override {
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
  void AddStation(int id, int type = 1) {
    // Gives each id its own address with a last part from 1 to 200: id 500 becomes 10.100.2.101.
    const std::string ip = "10.100." + std::to_string(id / 200) + "." + std::to_string(1 + id % 200);
    ASSERT_EQ(g_app.device.AddDevice(id, type, ip.c_str()), 0) << id;
  }
  std::vector<tagZOD_QUERYSTATUS2> Table() {
    std::vector<tagZOD_QUERYSTATUS2> t;
    zod.CopyStatusTable(t);
    return t;
  }
  CZOD zod;
};

TEST_F(ZodStatusTest, MergeKeepsArrivalOrderAndDropsUnknownStations) {
  AddStation(33);
  AddStation(34, 0);
  AddStation(36);
  _vox_cmd_packet_t reports[] = {Report(33, 0xA1), Report(34, 0xB1), Report(33, 0xA2),
                                 Report(35, 0xC1), Report(36, 0xD1), Report(0, 0xE1),
                                 Report(1000, 0xE2)};
  // Arrival checks only the id range: 35 is not registered but is queued all the same, which makes
  // five of the seven reports. Registration is checked in the merge, so 35 and the station removed
  // below both drop out there.
  for (_vox_cmd_packet_t& r : reports) zod.ZOD_Response_ZODStatusReq(&r);
  EXPECT_EQ(zod.QueuedStatusReports(), 5u) << "ids 0 and 1000 are refused on arrival";
  ASSERT_EQ(g_app.device.RemoveDevice(36), 0);  // removed before the merge
  zod.UpdateZODStatus();
  EXPECT_EQ(zod.QueuedStatusReports(), 0u);
  const std::vector<tagZOD_QUERYSTATUS2> table = Table();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(uint32_t{table[0].deviceId}, 33u);
  EXPECT_EQ(table[0].status[84], 0xA2) << "the later report wins";
  EXPECT_EQ(uint32_t{table[1].deviceId}, 34u);
  EXPECT_EQ(table[1].status[0], 0xB1);
  EXPECT_LE(SteadySeconds() - int64_t{table[0].lastUpdate}, 1);
}

TEST_F(ZodStatusTest, AgeingMarksOfflineAfterMoreThanSixtySeconds) {
  AddStation(33);
  AddStation(34);
  // Repeat if the clock's second changes in the middle.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Both ages count from this second. If the clock moved on before the merge, the 60 s record
    // would be 61 s old and be marked too, hence the retry.
    const int64_t now = SteadySeconds();
    zod.UpdateZODStatus(Record(33, 0x01, now - 60));
    zod.UpdateZODStatus(Record(34, 0x01, now - 61));
    // The queue is empty here; the call is made for the ageing it also does.
    zod.UpdateZODStatus();
    if (SteadySeconds() == now) break;
  }
  tagZOD_QUERYSTATUS2 r;
  ASSERT_EQ(zod.GetZODStatus(33, r), 0);
  EXPECT_EQ(r.status[0], 0x01) << "60 s old is still online";
  ASSERT_EQ(zod.GetZODStatus(34, r), 0);
  EXPECT_EQ(r.status[0], 0xFF) << "61 s old is offline";
  EXPECT_EQ(r.status[1], 0x01) << "ageing keeps the zone data";
  EXPECT_EQ(r.status[84], 0x01);
}

TEST_F(ZodStatusTest, FullTableEvictsTheFirstInserted) {
  // The registry holds 500 devices, so the 501st entry comes straight in,
  // as the virtual station's own status does.
  for (int id = 1; id <= 500; ++id) AddStation(id);
  for (uint32_t id = 1; id <= 500; ++id) {
    _vox_cmd_packet_t r = Report(id, 1);
    zod.ZOD_Response_ZODStatusReq(&r);
  }
  zod.UpdateZODStatus();
  ASSERT_EQ(Table().size(), 500u);
  // The table is full with 500 entries, so adding 501 pushes out station 1, the first inserted.
  // The size stays 500 and station 2 moves to the front.
  zod.UpdateZODStatus(Record(501, 2, SteadySeconds()));
  const std::vector<tagZOD_QUERYSTATUS2> table = Table();
  ASSERT_EQ(table.size(), 500u);
  EXPECT_EQ(uint32_t{table.front().deviceId}, 2u);
  EXPECT_EQ(uint32_t{table.back().deviceId}, 501u);
}

// The sweep looks at registered stations and queues an offline record for those with no entry or a
// stale unmarked one. The table changes only when the queue is merged.
TEST_F(ZodStatusTest, SweepQueuesOfflineRecordsOnlyWhereNeeded) {
  AddStation(33);       // no entry yet
  AddStation(34);       // stale, not marked
  AddStation(35);       // stale, already marked
  AddStation(36);       // fresh
  AddStation(900, 9);   // virtual station, no entry
  AddStation(5000, 2);  // paging station: not this client's
  const int64_t now = SteadySeconds();
  // No merge has run since this stale record was written, so ageing has not marked it yet and the
  // sweep has to find it.
  zod.UpdateZODStatus(Record(34, 0x01, now - 100));
  tagZOD_QUERYSTATUS2 marked = Record(35, 0x01, now - 100);
  marked.status[0] = 0xFF;
  zod.UpdateZODStatus(marked);
  zod.UpdateZODStatus(Record(36, 0x01, now));

  zod.SetDeviceOffLine();
  // The three are 33, 34 and 900. Station 35 already has 0xFF in byte 0, 36 is fresh and 5000 is a
  // paging station.
  EXPECT_EQ(zod.QueuedStatusReports(), 3u);
  zod.UpdateZODStatus();

  tagZOD_QUERYSTATUS2 r;
  for (int id : {33, 34, 900}) {
    ASSERT_EQ(zod.GetZODStatus(id, r), 0) << id;
    unsigned char expected[85] = {0};
    // An offline record replaces the whole status, leaving only 0xFF in byte 0 and the station id
    // in bytes 13 to 16. Ageing, by contrast, changes byte 0 and keeps the rest.
    expected[0] = 0xFF;
    PutLE32(expected + 13, static_cast<uint32_t>(id));
    EXPECT_EQ(memcmp(r.status, expected, 85), 0) << id << ": an offline record clears the rest";
    EXPECT_LE(SteadySeconds() - int64_t{r.lastUpdate}, 1) << id;
  }
  ASSERT_EQ(zod.GetZODStatus(35, r), 0);
  EXPECT_EQ(r.status[1], 0x01) << "an entry already marked keeps its data";
  ASSERT_EQ(zod.GetZODStatus(36, r), 0);
  EXPECT_EQ(r.status[0], 0x01);
  // The record still holds station 36 from the lookup before, so the zero id below shows that a
  // miss clears it.
  EXPECT_EQ(zod.GetZODStatus(5000, r), -1);
  EXPECT_EQ(uint32_t{r.deviceId}, 0u) << "a miss leaves the record zero";
  zod.SetDeviceOffLine();
  EXPECT_EQ(zod.QueuedStatusReports(), 0u) << "nothing left to mark";

  // Ids 0 and 1000 lie outside the station range, so no offline record is queued for them.
  zod.OffLine_ZOD(0);
  zod.OffLine_ZOD(1000);
  EXPECT_EQ(zod.QueuedStatusReports(), 0u);
}

// A result of 1 does not prove that a datagram left: the virtual station gives 1 with nothing
// sent. Result and code are therefore checked apart.
struct HeartbeatCase {
  const char* comment;
  int id, type;
  int result;
  int code;  // -1: nothing sent
};

TEST_F(ZodStatusTest, HeartbeatCodeByIdRangeAndExactBytes) {
  orva::fakes::FakeDevice fake(1, {"station", "--id", "33"});
  ASSERT_TRUE(fake.WaitReady());
  g_app.nodeId = 9555;
  const HeartbeatCase cases[] = {
      {"zone control station", 33, 1, 1, 0x0125},
      {"paging station", 5000, 2, 1, 0x0700},
      {"network AUX interface", 7000, 3, 1, 0x0125},
      {"id in no range", 3000, 5, 0, -1},
      {"virtual station: no socket", 900, 9, 1, -1},
  };
  for (const HeartbeatCase& c : cases) {
    // Forgets the datagrams of earlier cases; two of them share the code 0x0125, and the count of
    // exactly 1 below would fail otherwise.
    ASSERT_TRUE(fake.Ok("{\"op\": \"clear\"}"));
    ASSERT_EQ(g_app.device.AddDevice(c.id, c.type, fake.ip().c_str()), 0) << c.comment;
    EXPECT_EQ(zod.ZOD_Request_HeartBeat(c.id), c.result) << c.comment;
    if (c.code < 0) {
      // A datagram that went out would be there well within this time.
      orva::lab::WaitFor([] { return false; }, 200);
      EXPECT_EQ(fake.Count(0x0125) + fake.Count(0x0700), 0) << c.comment;
    } else {
      ASSERT_TRUE(orva::lab::WaitFor([&] { return fake.Count(c.code) == 1; }, 2000, 10))
          << c.comment;
      // The datagram is 532 bytes long although its length field says 4; all bytes not set below
      // must be zero.
      std::vector<unsigned char> expected(532, 0);
      // Numbers are little-endian: node id 9555 is 0x2553 and appears as 53 25 from byte 6. The
      // target follows at byte 10, the command at 14, the length at 16 and the payload at 18.
      const unsigned char header[] = {0x79, 0x4A, 0x03, 0, 0, 0, 0x53, 0x25, 0, 0};
      memcpy(expected.data(), header, sizeof(header));
      // The ids used fit in two bytes, so bytes 12 and 13 stay zero: 5000 is 0x1388 and gives 88
      // 13.
      expected[10] = static_cast<unsigned char>(c.id);
      expected[11] = static_cast<unsigned char>(c.id >> 8);
      expected[14] = static_cast<unsigned char>(c.code);
      expected[15] = static_cast<unsigned char>(c.code >> 8);
      expected[16] = 4;
      expected[18] = 0x53;  // payload: the node id 9555
      expected[19] = 0x25;
      const std::string reply =
          fake.Request("{\"op\": \"received\", \"command\": " + std::to_string(c.code) + "}");
      const std::vector<std::string> hex = orva::fakes::JsonStrings(reply, "hex");
      ASSERT_EQ(hex.size(), 1u) << c.comment;
      EXPECT_EQ(hex[0], orva::fakes::Hex(expected)) << c.comment;
    }
    // The next case registers another id at the same fake address, so this one is taken out first.
    ASSERT_EQ(g_app.device.RemoveDevice(c.id), 0);
  }
}

}  // namespace
