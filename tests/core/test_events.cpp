/*
 * Feeds station records into the event functions and checks what reaches the registered callbacks,
 * the callback log and the return value. OnStation and OnZones copy their arguments into global
 * lists, which the tests then read under the same mutex. The fixture works on the global g_app
 * without starting its threads, so each event is produced by a direct call in the test. The last
 * test goes through the exported registration functions and reads the log file instead.
 */
#include "core/events.h"

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"
#include "support/lab.h"

namespace {

struct StationEvent {
  int id, state, fault, amps[8], value5, value6;
};
struct ZoneEvent {
  int id, zones[8];
  unsigned int sources[8];
};

// Guards both lists. The callbacks take it too and std::mutex is not recursive, so a test must
// release it before it calls a function that reports an event, or it would deadlock.
std::mutex g_mutex;
std::vector<StationEvent> g_stations;
std::vector<ZoneEvent> g_zones;

void OnStation(int id, int state, int fault, int* amps, int value5, int value6) {
  StationEvent e{id, state, fault, {}, value5, value6};
  // The arrays belong to the caller, so their contents are copied before the callback returns; a
  // stored pointer might no longer be valid when the test looks at it.
  memcpy(e.amps, amps, sizeof(e.amps));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stations.push_back(e);
}
void OnZones(int id, int* zones, unsigned int* sources) {
  ZoneEvent e{id, {}, {}};
  memcpy(e.zones, zones, sizeof(e.zones));
  memcpy(e.sources, sources, sizeof(e.sources));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_zones.push_back(e);
}
// These do nothing. The registration test only needs a non-null function of the right type for
// each slot.
void OnVolume(int, int*) {}
void OnTask(int, int) {}
void OnMonitor(int, int, unsigned char*, int) {}
void OnVuma(int, int, int, int, int, int) {}
void OnPtt(int, int, unsigned char*, int) {}
void OnTrainMessage(int, int, int) {}
void OnIntercomAudio(int, unsigned char*, int) {}

// Reads the file from the start on each call. If it cannot be opened the result is an empty
// string, so a caller that polls simply tries again.
std::string SdkLog() {
  std::ifstream in("orvalog/orvasdk.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a record with a different value for each field, so a mix-up of offsets shows. The state
// is at 0, the zones at 1 to 8, the eight amps split over 9 to 12 and 60 to 63, and the sources at
// 18 to 49. The zone flags at 57 stay 0.
tagZOD_QUERYSTATUS2 Station(uint32_t id, unsigned char state) {
  tagZOD_QUERYSTATUS2 r;
  memset(&r, 0, sizeof(r));
  r.deviceId = id;
  r.status[0] = state;
  for (int i = 0; i < 8; ++i) r.status[1 + i] = static_cast<unsigned char>(i + 1);
  for (int i = 0; i < 4; ++i) {
    r.status[9 + i] = static_cast<unsigned char>(0x10 + i);
    r.status[60 + i] = static_cast<unsigned char>(0x20 + i);
  }
  r.status[17] = 0x31;
  // Each source takes four bytes, low byte first: for i = 2 the value 0x13882007 is written at
  // offset 26.
  for (int i = 0; i < 8; ++i) PutLE32(r.status + 18 + 4 * i, 0x13880000u + 0x1000u * i + 7);
  r.status[58] = 0x41;
  r.status[59] = 0x42;
  return r;
}

// The event functions against the global registry, without the threads.
class EventsTest : public ::testing::Test {
 protected:
  // g_app and the lists outlive a single test, so the lists are emptied here and the devices are
  // removed in TearDown. Otherwise the counts would include events from the test before.
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    g_app.zod.Attach(&g_app);
    g_app.pZodStatus = OnStation;
    g_app.pZoneStatus = OnZones;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stations.clear();
    g_zones.clear();
  }
  void TearDown() override {
    // The callbacks are cleared before the devices go, so nothing that runs during the removals
    // can add to the lists through them.
    g_app.pZodStatus = nullptr;
    g_app.pZoneStatus = nullptr;
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
  // Takes the mutex itself, so it must not be called while the test holds it.
  size_t Stations() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stations.size();
  }
};

struct StateCase {
  const char* comment;
  unsigned char raw;
  int reported;
  unsigned char online;
};

// The reported state and the returned online flag are separate: 4 reaches the callback as 4 but
// returns 0, while 5 is reported as 0.
TEST_F(EventsTest, PostNormalisesTheState) {
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.213.0.90"), 0);
  const StateCase cases[] = {
      {"offline mark", 0xFF, 0, 0}, {"zero", 0, 0, 0},     {"online 1", 1, 1, 1},
      {"online 2", 2, 2, 1},        {"online 3", 3, 3, 1}, {"4 is kept, not online", 4, 4, 0},
      {"5 is unknown", 5, 0, 0},    {"0x81", 0x81, 0, 0},
  };
  for (const StateCase& c : cases) {
    const tagZOD_QUERYSTATUS2 record = Station(33, c.raw);
    EXPECT_EQ(PostZODDeviceStatus(&record), c.online) << c.comment;
    // The lock ends with each pass of the loop, before the next post needs it in the callback.
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stops the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(g_stations.empty()) << c.comment;
    EXPECT_EQ(g_stations.back().state, c.reported) << c.comment;
  }
}

TEST_F(EventsTest, PostMapsTheReportToBothCallbacks) {
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.213.0.90"), 0);
  tagZOD_QUERYSTATUS2 record = Station(33, 2);
  record.status[57] = 0x05;  // zones 1 and 3 flagged
  record.status[3] = 0x43;   // a flagged zone that already has the bit
  const tagZOD_QUERYSTATUS2 before = record;
  EXPECT_EQ(PostZODDeviceStatus(&record), 1);
  EXPECT_EQ(memcmp(&before, &record, sizeof(record)), 0) << "the record itself is not changed";

  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_stations.size(), 1u);
  const StationEvent& s = g_stations[0];
  EXPECT_EQ(s.id, 33);
  EXPECT_EQ(s.fault, 0x31);
  // The two groups of four amps arrive joined into one array, in the order of their offsets.
  const int amps[8] = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23};
  EXPECT_EQ(memcmp(s.amps, amps, sizeof(amps)), 0);
  EXPECT_EQ(s.value5, 0x41);
  EXPECT_EQ(s.value6, 0x42);
  ASSERT_EQ(g_zones.size(), 1u);
  const ZoneEvent& z = g_zones[0];
  // Bits 0 and 2 of 0x05 add 0x40 to zones 1 and 3. Zone 1 becomes 0x41; zone 3 is already 0x43
  // and stays so, because the bit is set by OR. Adding it would give 0x83.
  const int zones[8] = {0x41, 2, 0x43, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(z.zones, zones, sizeof(zones)), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(z.sources[i], 0x13880000u + 0x1000u * i + 7) << i;
}

// The return value does not tell whether a callback ran. The registered virtual station returns 0
// despite state 1, and the unregistered one returns 1, yet neither is reported.
TEST_F(EventsTest, PostSkipsVirtualAndUnregisteredStations) {
  ASSERT_EQ(g_app.device.AddDevice(900, 9, ""), 0);
  const tagZOD_QUERYSTATUS2 virtualStation = Station(900, 1);
  EXPECT_EQ(PostZODDeviceStatus(&virtualStation), 0);
  const tagZOD_QUERYSTATUS2 unknown = Station(34, 1);
  EXPECT_EQ(PostZODDeviceStatus(&unknown), 1) << "still online by its state";
  EXPECT_EQ(Stations(), 0u);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_TRUE(g_zones.empty());
}

TEST_F(EventsTest, CallbackLogLinesOnlyWhenOn) {
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.213.0.90"), 0);
  const tagZOD_QUERYSTATUS2 record = Station(33, 1);
  // The queue may already hold entries, so only the growth is compared: two lines with both
  // callbacks set, then one more once the zone callback is gone, three in total.
  const size_t before = g_app.log.QueuedCallbackEntries();
  g_app.callbackLogEnabled = 0;
  PostZODDeviceStatus(&record);
  EXPECT_EQ(g_app.log.QueuedCallbackEntries(), before);
  g_app.callbackLogEnabled = 1;
  PostZODDeviceStatus(&record);
  EXPECT_EQ(g_app.log.QueuedCallbackEntries(), before + 2);
  g_app.pZoneStatus = nullptr;  // no call, no line
  PostZODDeviceStatus(&record);
  EXPECT_EQ(g_app.log.QueuedCallbackEntries(), before + 3);
  // TearDown does not reset this switch, so the test does.
  g_app.callbackLogEnabled = 0;
}

TEST_F(EventsTest, ChangeReportNamesNewAndChangedStationsOnly) {
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.213.0.90"), 0);
  ASSERT_EQ(g_app.device.AddDevice(34, 1, "10.213.0.91"), 0);
  g_app.zod.UpdateZODStatus();  // the offline records queued by registration
  // Holds what was reported last and is updated by each call. It starts empty, so the first call
  // treats both stations as new.
  std::vector<tagZOD_QUERYSTATUS2> previous;
  ReportStationChanges(&g_app, previous, 0);
  EXPECT_EQ(Stations(), 2u) << "both are new";
  ReportStationChanges(&g_app, previous, 0);
  EXPECT_EQ(Stations(), 2u) << "nothing changed";
  tagZOD_QUERYSTATUS2 changed = Station(34, 1);
  changed.lastUpdate = SteadySeconds();
  g_app.zod.UpdateZODStatus(changed);
  ReportStationChanges(&g_app, previous, 0);
  ASSERT_EQ(Stations(), 3u);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_stations.back().id, 34);
    EXPECT_EQ(g_stations.back().state, 1);
  }
  // A new time stamp alone is no change.
  changed.lastUpdate += 5;
  g_app.zod.UpdateZODStatus(changed);
  ReportStationChanges(&g_app, previous, 0);
  EXPECT_EQ(Stations(), 3u);
  ReportAllStations(&g_app, 0);
  // The full report ignores previous and names both stations again, taking the count from 3 to 5.
  EXPECT_EQ(Stations(), 5u);
}

TEST(EventExports, RegistrationLogsTheSetCallbacksInOrder) {
  // Starts from empty slots. This call must log nothing, which the count of nine lines below
  // confirms.
  ASSERT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(Orva_SetDeviceCallback(OnStation, OnZones, OnVolume, OnTask, OnMonitor, OnVuma, OnPtt),
            0);
  EXPECT_EQ(g_app.pZodStatus.load(), &OnStation);
  EXPECT_EQ(g_app.pVumaStatus.load(), &OnVuma);
  EXPECT_EQ(g_app.pVumaPttAudio.load(), &OnPtt);
  ASSERT_EQ(Orva_SetTrainCallback(OnTrainMessage, nullptr), 0);
  ASSERT_EQ(Orva_SetIntercomCallback(nullptr, OnIntercomAudio), 0);
  EXPECT_EQ(g_app.pTrainMessage.load(), &OnTrainMessage);
  EXPECT_EQ(g_app.pTrainAudio.load(), nullptr);
  EXPECT_EQ(g_app.pIntercomAudio.load(), &OnIntercomAudio);

  // The log order is not the argument order: PMONITORZONE comes before PTASKSTATUS, although the
  // task callback is passed first.
  const char* order[] = {"PZODSTATUS", "PZONESTATUS", "PZODVOLUME", "PMONITORZONE",
                         "PTASKSTATUS", "PVUMASTATUS", "PVUMAPTTAUDIO", "PTRAINMESSAGE",
                         "PINTERCOMAUDIO"};
  std::string log;
  // The lines may reach the file after the calls return, so the test waits for the last one
  // expected before it checks the others.
  ASSERT_TRUE(orva::lab::WaitFor(
      [&] {
        log = SdkLog();
        return log.find("Register callback PINTERCOMAUDIO()") != std::string::npos;
      },
      2000, 20));
  size_t at = 0;
  for (const char* name : order) {
    // Each search starts behind the previous match, so a line in the wrong place is not found. The
    // tab and the closing "()" with its newline tie the match to the complete name.
    const size_t next = log.find(std::string("\tRegister callback ") + name + "()\n", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next + 1;
  }
  size_t lines = 0;
  for (size_t p = log.find("Register callback"); p != std::string::npos;
       p = log.find("Register callback", p + 1))
    ++lines;
  // The count covers the whole file, so it holds only when the log has no registrations from
  // before this test.
  EXPECT_EQ(lines, 9u) << "nothing for the null arguments";

  // Null unregisters.
  ASSERT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(g_app.pZodStatus.load(), nullptr);
  EXPECT_EQ(g_app.pVumaPttAudio.load(), nullptr);
  Orva_SetTrainCallback(nullptr, nullptr);
  Orva_SetIntercomCallback(nullptr, nullptr);
}

}  // namespace
