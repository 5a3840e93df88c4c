// Station status end to end: the library in host 0, fake zone control
// stations on the other lab hosts, the host's view through the callbacks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_device.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::lab::WaitFor;

// One record type serves both callbacks, and zoneEvent says which fields count. Station events
// leave zones and sources at zero; zone events hold -1 in state, fault, value5 and value6.
struct Event {
  double t;  // seconds since the recorder was reset
  int id, state, fault, amps[8], value5, value6;
  int zones[8];
  unsigned int sources[8];
  bool zoneEvent;
};

// Guards g_events, which the library's callbacks extend while the test thread is reading it.
std::mutex g_mutex;
std::vector<Event> g_events;
// SetUp moves this to the start of the case, so times taken before and after that reset must not
// be compared.
Clock::time_point g_epoch = Clock::now();

double Now() { return std::chrono::duration<double>(Clock::now() - g_epoch).count(); }

void OnStation(int id, int state, int fault, int* amps, int value5, int value6) {
  // The time is taken before the lock, so waiting for a reader doesn't make the event look later
  // than it was.
  Event e{Now(), id, state, fault, {}, value5, value6, {}, {}, false};
  // The eight values are copied during the call, so the event does not depend on how long the
  // library keeps its array.
  memcpy(e.amps, amps, sizeof(e.amps));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(e);
}

void OnZones(int id, int* zones, unsigned int* sources) {
  Event e{Now(), id, -1, -1, {}, -1, -1, {}, {}, true};
  memcpy(e.zones, zones, sizeof(e.zones));
  memcpy(e.sources, sources, sizeof(e.sources));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(e);
}

// Returns a copy, so callers can loop and run assertions without holding the lock and blocking the
// callbacks. Events arriving meanwhile show up in the next call.
std::vector<Event> Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

// The first station event after `since` that matches.
template <typename Pred>
bool FindStation(double since, Pred pred, Event* out = nullptr) {
  // Searches one snapshot in arrival order, so the earliest match wins. Without a match *out keeps
  // its old contents. Zone events are skipped because their -1 fillers are not station values.
  for (const Event& e : Events())
    if (!e.zoneEvent && e.t >= since && pred(e)) {
      if (out) *out = e;
      return true;
    }
  return false;
}

// A file that does not exist yet gives an empty string, so callers can poll for a line before the
// log has been created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every group of values is distinct enough to show a swap: ampStateA must become amps 0 to 3 and
// ampStateB amps 4 to 7. The last source, 4294967295, would come out as -1 if it were handled as
// signed.
const char* kStatusFields =
    "{\"deviceStatus\": 2, \"zoneState\": [1, 2, 3, 4, 5, 6, 7, 8], \"zoneFlags\": 5, "
    "\"ampStateA\": [1, 2, 3, 4], \"ampStateB\": [5, 6, 7, 8], \"deviceFault\": 9, "
    "\"statusValue5\": 10, \"statusValue6\": 11, \"zoneSource\": [327745537, 327745538, 0, 0, "
    "0, 0, 0, 4294967295]}";

// One library per process: ctest runs each case in a process of its own.
class StationStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    ASSERT_EQ(Orva_SetNodeID(9612), 0);
    // Callbacks are in place before any test registers a station, so its first report can't be
    // missed. The cases never call Orva_Initialize and so rely on the library starting from its
    // other calls.
    ASSERT_EQ(Orva_SetDeviceCallback(OnStation, OnZones, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              0);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    g_epoch = Clock::now();
  }
  void TearDown() override { Orva_Deinitialize(); }

  // Starts a fake station and waits for its control port.
  static void Start(FakeDevice& fake) { ASSERT_TRUE(fake.WaitReady()); }

  // Without report the fake just changes its stored fields; with it the fake is also told to send
  // a report, which tests need when they measure delivery time.
  static std::string Status(const std::string& fields, bool report) {
    return std::string("{\"op\": \"status\", \"fields\": ") + fields +
           (report ? ", \"report\": true}" : "}");
  }
};

TEST_F(StationStatus, HeartbeatAfterAddDeviceIsByteExact) {
  FakeDevice station(1, {"station", "--id", "33"});
  Start(station);
  // Read from the fake because the receive time compared with it below is on the fake's clock,
  // whose origin differs from that of Now(). It must precede the registration to bound the delay
  // from above.
  const double before = orva::fakes::JsonDouble(station.Request("{\"op\": \"ping\"}"), "t");
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return station.Count(0x0125) >= 1; }, 2000, 5));

  const std::string reply = station.Request("{\"op\": \"received\", \"command\": 293}");
  std::vector<unsigned char> expected(532, 0);
  // After the two magic bytes 79 4A come the source 9612 (0x258C) at byte 6, the target 33 at byte
  // 10, command 0x0125 and length 4. The four payload bytes repeat the source id.
  const unsigned char header[] = {0x79, 0x4A, 0x03, 0, 0, 0, 0x8C, 0x25, 0, 0, 0x21, 0, 0, 0,
                                  0x25, 0x01, 0x04, 0, 0x8C, 0x25, 0, 0};
  memcpy(expected.data(), header, sizeof(header));
  const std::vector<std::string> hex = orva::fakes::JsonStrings(reply, "hex");
  ASSERT_EQ(hex.size(), 1u) << reply;
  EXPECT_EQ(hex[0], orva::fakes::Hex(expected));
  EXPECT_EQ(orva::fakes::JsonNumber(reply, "size"), 532);
  // The fake's own clock: sent within 100 ms of the registration.
  EXPECT_LT(orva::fakes::JsonDouble(reply, "t") - before, 0.100) << reply;
  EXPECT_EQ(orva::fakes::JsonNumber(station.Request("{\"op\": \"state\"}"),
                                    "rejected_heartbeats"),
            0);
}

TEST_F(StationStatus, ReportReachesTheHostNormalised) {
  FakeDevice station(1, {"station", "--id", "33"});
  Start(station);
  ASSERT_TRUE(station.Ok(Status(kStatusFields, false)));
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  // Taken before the registration, so the 600 ms limit covers the whole path: registering,
  // heartbeat, the station's answer and the callback.
  const double added = Now();
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);

  Event e;
  // Waits for state 2 rather than for any event, so an event from before the station's answer does
  // not count as the report.
  ASSERT_TRUE(WaitFor([&] { return FindStation(added, [](const Event& x) {
                                 return x.id == 33 && x.state == 2; }, &e); },
                      3000));
  EXPECT_LT(e.t - added, 0.600);
  EXPECT_EQ(e.fault, 9);
  const int amps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(e.amps, amps, sizeof(amps)), 0);
  EXPECT_EQ(e.value5, 10);
  EXPECT_EQ(e.value6, 11);
  // The zone callback follows the station callback on the same thread.
  auto zoneEvent = [](const Event& z) { return z.zoneEvent && z.id == 33 && z.zones[1] == 2; };
  // The result is ignored on purpose: zoneSeen below decides whether the event came, and the loop
  // there checks each matching event, not just the first.
  WaitFor([&] {
    for (const Event& z : Events()) if (zoneEvent(z)) return true;
    return false;
  }, 2000);
  bool zoneSeen = false;
  for (const Event& z : Events()) {
    if (!zoneEvent(z)) continue;
    zoneSeen = true;
    // zoneFlags 5 is binary 101, so the first and third zones gain bit 0x40: 1 becomes 0x41 and 3
    // becomes 0x43. The other zones keep their plain state.
    const int zones[8] = {0x41, 2, 0x43, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(z.zones, zones, sizeof(zones)), 0);
    const unsigned int sources[8] = {327745537u, 327745538u, 0, 0, 0, 0, 0, 4294967295u};
    EXPECT_EQ(memcmp(z.sources, sources, sizeof(sources)), 0);
  }
  EXPECT_TRUE(zoneSeen);

  // The callback log holds the same values, in its own line formats.
  const std::string zodLine = "\tPZODSTATUS(33, 2, 9, {1,2,3,4,5,6,7,8}, 10, 11)\n";
  // This format has two spaces after the id, unlike the station line, and prints the flagged zones
  // in decimal: 0x41 as 65 and 0x43 as 67.
  const std::string zoneLine =
      "\tPZONESTATUS(33,  {65,2,67,4,5,6,7,8}, {327745537,327745538,0,0,0,0,0,4294967295})\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile("orvalog/PZODSTATUS.log").find(zodLine) !=
                                   std::string::npos; }, 2000, 20))
      << ReadFile("orvalog/PZODSTATUS.log");
  EXPECT_TRUE(WaitFor([&] { return ReadFile("orvalog/PZONESTATUS.log").find(zoneLine) !=
                                   std::string::npos; }, 2000, 20))
      << ReadFile("orvalog/PZONESTATUS.log");

  // Each change reaches the host within 600 ms, its state normalised.
  struct Row {
    const char* comment;
    int raw, reported;
  };
  // Starting from state 2, the host should see 0, 4, 3, 0 and 1, so each row is a real change from
  // the one before.
  const Row rows[] = {{"offline mark", 255, 0}, {"4 is passed", 4, 4}, {"online 3", 3, 3},
                      {"unknown 7", 7, 0},      {"online 1", 1, 1}};
  // Rows use faults 21 to 25, all different from the initial 9. The fault ties an event to its own
  // row, which the state could not do because two rows report 0.
  int marker = 20;
  for (const Row& row : rows) {
    ++marker;
    const double sent = Now();
    ASSERT_TRUE(station.Ok(Status("{\"deviceStatus\": " + std::to_string(row.raw) +
                                      ", \"deviceFault\": " + std::to_string(marker) + "}",
                                  true)));
    ASSERT_TRUE(WaitFor([&] { return FindStation(sent, [&](const Event& x) {
                                   return x.fault == marker; }, &e); }, 3000))
        << row.comment;
    EXPECT_EQ(e.state, row.reported) << row.comment;
    EXPECT_LT(e.t - sent, 0.600) << row.comment;
  }
}

// A host that is slow in its callback while it shuts the library down.
std::atomic<int> g_slowCalls{0};
// Only the first call sleeps. The counter goes up before the sleep, so the test thread can notice
// that the callback has begun and act while it is still running.
void OnStationSlowly(int, int, int, int*, int, int) {
  if (g_slowCalls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

TEST_F(StationStatus, CallbackLinesQueuedBeforeDeinitializeReachTheirFiles) {
  FakeDevice station(1, {"station", "--id", "33"});
  Start(station);
  ASSERT_TRUE(station.Ok(Status(kStatusFields, false)));
  ASSERT_EQ(Orva_SetDeviceCallback(OnStationSlowly, OnZones, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
            0);
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  // The 2 ms polling leaves nearly all of the 400 ms sleep for the shutdown to overlap with the
  // running callback.
  ASSERT_TRUE(WaitFor([] { return g_slowCalls.load() > 0; }, 3000, 2));
  // The callback is still running: its line, and the zone line after it,
  // are queued while the library stops.
  ASSERT_EQ(Orva_Deinitialize(), 0);
  // Read once, without polling: the line has to be in the file by the time Orva_Deinitialize
  // returns.
  EXPECT_NE(ReadFile("orvalog/PZODSTATUS.log")
                .find("\tPZODSTATUS(33, 2, 9, {1,2,3,4,5,6,7,8}, 10, 11)\n"),
            std::string::npos)
      << ReadFile("orvalog/PZODSTATUS.log");
  const std::string zones = ReadFile("orvalog/PZONESTATUS.log");
  // OnStationSlowly records nothing, so an event here can only come from OnZones. If the stop came
  // before that callback, its log line is not required.
  if (!Events().empty()) {  // the zone callback came before the stop
    EXPECT_NE(zones.find("\tPZONESTATUS(33,  {65,2,67,4,5,6,7,8}, "), std::string::npos) << zones;
  }
  // Shutdown is expected to leave no such line in the main log. The check runs before TearDown
  // calls Orva_Deinitialize a second time.
  EXPECT_EQ(ReadFile("orvalog/orvasdk.log").find("-------Orva_Deinitialize()"), std::string::npos);
}

TEST_F(StationStatus, UnchangedStationOnlyInTheFullReport) {
  // The fake repeats its unchanged report about once a second, which gives the library many
  // chances to pass on a report it should hold back.
  FakeDevice station(1, {"station", "--id", "33", "--push-interval", "1"});
  Start(station);
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return FindStation(0, [](const Event& x) { return x.state == 1; }); },
                      3000));
  // Let the first reports settle, then watch two full-report periods.
  WaitFor([] { return false; }, 700);
  const double from = Now();
  const long long pushed = orva::fakes::JsonNumber(station.Request("{\"op\": \"state\"}"),
                                                   "reports_sent");
  // The condition is never true, so this is a plain 11 s wait. With a report every 5 s it sees two
  // or three: offsets 2 and 7 give two, offsets 0.5, 5.5 and 10.5 give three.
  WaitFor([] { return false; }, 11000);
  std::vector<double> times;
  for (const Event& e : Events())
    if (!e.zoneEvent && e.t >= from) times.push_back(e.t);
  EXPECT_GE(orva::fakes::JsonNumber(station.Request("{\"op\": \"state\"}"), "reports_sent") -
                pushed,
            9)
      << "the station kept reporting";
  ASSERT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) {
    // Spacing is checked as well as the count, so an extra event between two full reports fails
    // even when the total still fits.
    EXPECT_GT(times[i] - times[i - 1], 4.5) << i;
    EXPECT_LT(times[i] - times[i - 1], 6.0) << i;
  }
}

TEST_F(StationStatus, SilentStationGoesOfflineKeepingItsZones) {
  FakeDevice station(1, {"station", "--id", "33", "--push-interval", "1"});
  Start(station);
  ASSERT_TRUE(station.Ok(Status(kStatusFields, false)));
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return FindStation(0, [](const Event& x) { return x.state == 2; }); },
                      3000));
  ASSERT_TRUE(station.Ok("{\"op\": \"mute\", \"on\": true}"));
  const double muted = Now();

  Event off;
  // The 66 s timeout exceeds the 63 s limit below, so a station that goes offline slightly late
  // fails there with its measured time.
  ASSERT_TRUE(WaitFor([&] { return FindStation(muted, [](const Event& x) {
                                 return x.state == 0; }, &off); },
                      66000, 50));
  // The last report left at most about a second before the mute; the
  // station is offline after more than 60 s of silence, not before.
  EXPECT_GT(off.t - muted, 59.0);
  EXPECT_LT(off.t - muted, 63.0);
  const int amps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(off.amps, amps, sizeof(amps)), 0) << "ageing keeps the last data";
  EXPECT_EQ(off.fault, 9);
  bool zonesKept = false;
  // The zone callback comes right after its station callback, so the 0.1 s window picks the zone
  // event paired with the offline one and not that of a later report.
  for (const Event& z : Events())
    if (z.zoneEvent && z.t >= off.t && z.t < off.t + 0.1) {
      const int zones[8] = {0x41, 2, 0x43, 4, 5, 6, 7, 8};
      zonesKept = memcmp(z.zones, zones, sizeof(zones)) == 0 && z.sources[0] == 327745537u;
    }
  EXPECT_TRUE(zonesKept);
  // No report went unanswered by the client before that.
  EXPECT_FALSE(FindStation(muted, [&](const Event& x) { return x.state == 0 && x.t < off.t; }));
}

// The 85-byte payload of a report with a marker fault byte, as hex.
std::string Payload(int state, int fault) {
  std::vector<unsigned char> p(85, 0);
  p[0] = static_cast<unsigned char>(state);
  // State sits at offset 0 and fault at offset 17; the other bytes stay zero.
  p[17] = static_cast<unsigned char>(fault);
  return orva::fakes::Hex(p);
}

TEST_F(StationStatus, ForgedReportsNeverReachTheHost) {
  FakeDevice station(1, {"station", "--id", "33"});
  FakeDevice intruder(2, {"station", "--id", "34"});
  Start(station);
  Start(intruder);
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return FindStation(0, [](const Event& x) { return x.state == 1; }); },
                      3000));
  const std::string host = orva::lab::HostIp(0);
  // State 3 and fault 0x77 both differ from what the genuine station reports, so a forged report
  // that got through would be recognisable in the events.
  const std::string forged = Payload(3, 0x77);
  // The extra text goes in unchanged before the closing brace, so it must start with a comma.
  // Command 0x8126 is the report itself, which makes each row wrong just in what it overrides.
  auto packet = [&](int source, const std::string& extra, int command = 0x8126) {
    return "{\"op\": \"packet\", \"to\": \"" + host + "\", \"command\": " +
           std::to_string(command) + ", \"source\": " + std::to_string(source) +
           ", \"payload\": \"" + forged + "\"" + extra + "}";
  };
  // Each row is one forged report; none may change what the host sees.
  const std::pair<FakeDevice*, std::string> rows[] = {
      {&intruder, packet(33, "")},                      // registered id, foreign address
      {&intruder, packet(34, "")},                      // an id nobody registered
      {&intruder, packet(33, ", \"truncate\": 100")},   // short, foreign
      {&station, packet(0, "")},                        // id below the range
      {&station, packet(1000, "")},                     // id above the range
      {&station, packet(33, ", \"magic\": 19064")},     // broken magic
      {&station, packet(33, "", 0x8125)},               // 0x8125 is not a report
  };
  // Each send must succeed, or a packet that never left would pass for one the library had
  // dropped.
  for (const auto& row : rows) ASSERT_TRUE(row.first->Ok(row.second)) << row.second;
  const double genuine = Now();
  // A genuine report sent after the forged ones proves that the library still listens; without it,
  // an empty event list would look like success.
  ASSERT_TRUE(station.Ok(Status("{\"deviceFault\": 85}", true)));
  Event e;
  ASSERT_TRUE(WaitFor([&] { return FindStation(genuine, [](const Event& x) {
                                 return x.fault == 85; }, &e); }, 3000));
  // Allows another 700 ms for callbacks still on their way, since packets from two hosts need not
  // arrive in the order they were sent.
  WaitFor([] { return false; }, 700);
  for (const Event& x : Events()) {
    EXPECT_EQ(x.id, 33);
    if (!x.zoneEvent) {
      EXPECT_NE(x.fault, 0x77) << "at " << x.t;
    }
  }
}

TEST_F(StationStatus, FloodLeavesTheLibraryWorking) {
  FakeDevice station(1, {"station", "--id", "33"});
  FakeDevice flooder(2, {"station", "--id", "34"});
  Start(station);
  Start(flooder);
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return FindStation(0, [](const Event& x) { return x.state == 1; }); },
                      3000));
  // The request may take 60 s although the flood must finish in 10, so a slow flood fails at the
  // check below with its reply shown. The fixed seed keeps runs comparable.
  const std::string reply = flooder.Request(
      "{\"op\": \"flood\", \"to\": \"" + orva::lab::HostIp(0) +
          "\", \"ports\": [28001, 29001], \"count\": 50000, \"seed\": 7}",
      60000);
  EXPECT_EQ(orva::fakes::JsonNumber(reply, "sent"), 50000) << reply;
  EXPECT_LT(orva::fakes::JsonDouble(reply, "seconds"), 10.0) << reply;
  std::printf("flood: %s\n", reply.c_str());

  // The library works through the flood's backlog before it gets to the
  // genuine report; under the sanitizers every hostile datagram costs
  // several times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int recoveryMs = 20000;
#else
  const int recoveryMs = 5000;
#endif
  // Read before the report is requested, so the printed delay includes the backlog left by the
  // flood.
  const double after = Now();
  ASSERT_TRUE(station.Ok(Status("{\"deviceFault\": 85}", true)));
  Event e;
  ASSERT_TRUE(WaitFor([&] { return FindStation(after, [](const Event& x) {
                                 return x.fault == 85; }, &e); }, recoveryMs));
  std::printf("genuine report reached the host %.0f ms after it was sent\n",
              (e.t - after) * 1000);
  // Only the registered station ever reached the host.
  for (const Event& x : Events()) EXPECT_EQ(x.id, 33);
  char list[64];
  // The returned length excludes the terminating zero. The list must hold the one registered
  // station, as id, type and address closed by a semicolon, which shows that the flood added no
  // device.
  const int length = Orva_GetDeviceList(list, sizeof(list));
  EXPECT_EQ(length, static_cast<int>(strlen(list)));
  EXPECT_EQ(std::string(list), "33   1 " + station.ip() + ";");
}

}  // namespace
