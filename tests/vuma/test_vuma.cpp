#include <gtest/gtest.h>
#include <string.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"
#include "vuma/vuma.h"

namespace {

_vox_cmd_packet_t Answer(uint32_t source, const std::vector<unsigned char>& payload) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, source, 9500, 0x8700, static_cast<unsigned short>(payload.size()));
  memcpy(p.payload, payload.data(), payload.size());
  return p;
}

tagVUMA_QUERYSTATUS Record(int id, uint8_t state, int64_t lastUpdate) {
  tagVUMA_QUERYSTATUS r;
  memset(&r, 0, sizeof(r));
  r.deviceId = id;
  r.state = state;
  r.talkState = 1;
  r.statusWord1 = 0x1111;
  r.statusWord2 = 0x2222;
  r.statusByte = 0x33;
  r.lastUpdate = lastUpdate;
  return r;
}

int64_t Now() { return SteadySeconds(); }

// A paging-station client of its own on the global registry, without
// threads: each test drives the merge and the sweep itself. Stations get
// addresses that nothing answers on.
class VumaStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { vuma.Initialization(&g_app); }
  void TearDown() override {
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices())
      g_app.device.RemoveDevice(d.deviceId);
  }
  void AddStation(int id, int type = 2) {
    const std::string ip =
        "10.100." + std::to_string(id / 200) + "." + std::to_string(1 + id % 200);
    ASSERT_EQ(g_app.device.AddDevice(id, type, ip.c_str()), 0) << id;
  }
  std::vector<tagVUMA_QUERYSTATUS> Table() {
    std::vector<tagVUMA_QUERYSTATUS> t;
    vuma.CopyStatusTable(t);
    return t;
  }
  CVUMA vuma;
};

TEST_F(VumaStatusTest, AnswersAreMergedByStationAndOthersDropped) {
  AddStation(5000);
  AddStation(5001);
  _vox_cmd_packet_t answers[] = {
      Answer(5000, {7, 1, 0xEE, 0xEE, 0x34, 0x12, 0xEF, 0xBE, 0x5A}),  // all nine bytes kept
      Answer(4999, {1, 1, 0, 0, 0, 0, 0, 0, 0}),                       // below the range
      Answer(6000, {1, 1, 0, 0, 0, 0, 0, 0, 0}),                       // above the range
      Answer(5002, {1, 1, 0, 0, 0, 0, 0, 0, 0}),                       // not registered
      Answer(5001, {2, 0, 0, 0, 1, 0, 2, 0, 3}),
      Answer(5000, {8, 0, 1, 2, 0x78, 0x56, 0x34, 0x12, 0x9C}),  // replaces the first
  };
  for (_vox_cmd_packet_t& a : answers) vuma.VUMA_Response_VUMAStatus(&a);
  EXPECT_EQ(vuma.QueuedStatus(), 4u);
  vuma.UpdateVUMAStatus();
  EXPECT_EQ(vuma.QueuedStatus(), 0u);
  const auto t = Table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(+t[0].deviceId, 5000);
  EXPECT_EQ(+t[0].state, 8);
  EXPECT_EQ(+t[0].talkState, 0);
  EXPECT_EQ(+t[0].reserved[0], 1);
  EXPECT_EQ(+t[0].reserved[1], 2);
  EXPECT_EQ(+t[0].statusWord1, 0x5678);
  EXPECT_EQ(+t[0].statusWord2, 0x1234);
  EXPECT_EQ(+t[0].statusByte, 0x9C);
  EXPECT_EQ(+t[1].deviceId, 5001);
  EXPECT_EQ(+t[1].state, 2);
}

TEST_F(VumaStatusTest, AgeingKeepsLastValuesAndRemovalDropsTheEntry) {
  AddStation(5000);
  AddStation(5001);
  AddStation(5002);
  const int64_t now = Now();
  vuma.QueueStatus(Record(5000, 1, now - 60));  // 60 s: still online
  vuma.QueueStatus(Record(5001, 1, now - 62));  // beyond 60 s: offline
  vuma.QueueStatus(Record(5002, 1, now));
  vuma.UpdateVUMAStatus();
  auto t = Table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(+t[0].state, 1);
  EXPECT_EQ(+t[1].state, kVumaStateOffline);
  EXPECT_EQ(+t[1].talkState, 1);
  EXPECT_EQ(+t[1].statusWord1, 0x1111);
  EXPECT_EQ(+t[1].statusWord2, 0x2222);
  EXPECT_EQ(+t[1].statusByte, 0x33);

  ASSERT_EQ(g_app.device.RemoveDevice(5000), 0);
  ASSERT_EQ(g_app.device.RemoveDevice(5002), 0);
  vuma.UpdateVUMAStatus();
  t = Table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(+t[0].deviceId, 5001);
}

TEST_F(VumaStatusTest, OfflineRuleCoversMissingAndSilentStationsOnly) {
  AddStation(5000);
  AddStation(5001);
  AddStation(5002);
  AddStation(33, 1);  // not a paging station: the rule leaves it alone
  const int64_t now = Now();
  vuma.QueueStatus(Record(5001, 1, now - 70));
  vuma.QueueStatus(Record(5002, 1, now));
  vuma.UpdateVUMAStatus();
  // 5001 aged to 255 by the merge already; only 5000, missing, is queued.
  vuma.SetVUMAOffLine();
  EXPECT_EQ(vuma.QueuedStatus(), 1u);
  vuma.UpdateVUMAStatus();
  const auto t = Table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(+t[2].deviceId, 5000);
  EXPECT_EQ(+t[2].state, kVumaStateOffline);
  EXPECT_EQ(+t[2].talkState, kVumaTalkIdle);
  EXPECT_EQ(+t[2].statusWord1, 0);
}

TEST(VumaZoneText, EntriesBecomeFiveCharacters) {
  struct Row {
    std::vector<std::string> entries;
    std::string text;
  } rows[] = {
      {{"002101"}, "02101"},                 // station 0x21, zone mask 01
      {{"002101", "002102"}, "0210102102"},  // joined without separator
      {{"03E7FF"}, "3E7FF"},                 // station 999 keeps three digits
      {{"0001ff"}, "001FF"},                 // lower-case hex is read, upper-case written
      {{}, ""},                              // nothing in, nothing out
  };
  for (const Row& r : rows) EXPECT_EQ(CVUMA::MakeVUMAZoneString(r.entries), r.text) << r.text;
}

}  // namespace
