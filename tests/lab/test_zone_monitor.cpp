// The zone monitor against a fake zone control station that reports its
// zones' groups and plays ADPCM into them: no group, a group, a new group,
// the stop, and the limits of the export.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "lab/helpers/lab_helpers.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::fakes::JsonNumber;
using orva::lab::WaitFor;
using namespace orva::labhelp;

const int kZod = 33;

struct Audio {
  Clock::time_point at;
  int deviceId, zone, length;
  uint32_t crc;
  unsigned char first[8];
};

std::mutex g_mutex;
std::vector<Audio> g_audio;

void OnZone(int deviceId, int zone, unsigned char* audio, int length) {
  Audio a{Clock::now(), deviceId, zone, length, Crc32(audio, static_cast<size_t>(length)), {}};
  memcpy(a.first, audio, sizeof(a.first));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_audio.push_back(a);
}

std::vector<Audio> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_audio;
}

long Ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct Expected {
  std::vector<long long> chain, zero;
};

long Position(const std::vector<long long>& v, uint32_t crc) {
  auto it = std::find(v.begin(), v.end(), static_cast<long long>(crc));
  return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}

class ZoneMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    fake_.reset(new FakeDevice(1, {"zone-station", "--id", std::to_string(kZod)}));
    ASSERT_TRUE(fake_->WaitReady());
    ASSERT_EQ(Orva_Initialize(), 0);
    ASSERT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, OnZone, nullptr, nullptr),
              0);
    ASSERT_EQ(Orva_AddDevice(kZod, 0, fake_->ip().c_str()), 0);
  }
  void TearDown() override {
    if (fake_ && !deinitialized_) Orva_Deinitialize();
  }
  void Zone(int zone, const std::string& group) {
    ASSERT_TRUE(fake_->Ok("{\"op\": \"zones\", \"groups\": {\"" + std::to_string(zone) + "\": \"" +
                          group + "\"}}"));
  }
  void Stream(int slot, const std::string& group, int count, int seed) {
    ASSERT_TRUE(fake_->Ok("{\"op\": \"stream\", \"hold\": true, \"slot\": " + std::to_string(slot) +
                              ", \"group\": \"" + group +
                              "\", \"count\": " + std::to_string(count) +
                              ", \"seed\": " + std::to_string(seed) + ", \"interval\": 0.04}",
                          20000));
  }
  Expected StreamExpectation(int slot) {
    const std::string r =
        fake_->Request("{\"op\": \"stream_state\", \"slot\": " + std::to_string(slot) + "}");
    return {JsonNumbers(r, "chain"), JsonNumbers(r, "zero")};
  }
  bool StreamDone(int slot) {
    const std::string r =
        fake_->Request("{\"op\": \"stream_state\", \"slot\": " + std::to_string(slot) + "}");
    return JsonNumber(r, "sent") == JsonNumber(r, "count");
  }
  std::unique_ptr<FakeDevice> fake_;
  bool deinitialized_ = false;
};

TEST_F(ZoneMonitor, FollowsTheZoneGroupAndDecodesSampleExact) {
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  // 12 s each, a packet every 40 ms.
  Stream(0, "239.1.1.2", 300, 11);
  Stream(1, "239.1.1.3", 300, 12);
  ASSERT_TRUE(fake_->Ok("{\"op\": \"stream_go\"}"));
  const Expected a = StreamExpectation(0);
  const Expected b = StreamExpectation(1);

  // The zone plays nothing ("0.0.0.0"): asked at once, no audio.
  const auto started = Clock::now();
  ASSERT_EQ(Orva_MonitorZone(kZod, 2, 1), 0);
  EXPECT_TRUE(LogHas("\tOrva_MonitorZone(33, 2, 1)\n"));
  ASSERT_TRUE(WaitFor([&] { return fake_->Count(0x0303) == 1; }, 1000));
  EXPECT_LE(Ms(started, Clock::now()), 300) << "the first query goes out at once";
  EXPECT_FALSE(WaitFor([] { return !Calls().empty(); }, 1000));

  // The zone plays group A from the next answer on (3 s after the first).
  Zone(2, "239.1.1.2");
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 20; }, 5000));
  Zone(2, "239.1.1.3");
  ASSERT_TRUE(WaitFor(
      [&] {
        return !Calls().empty() && Position(b.chain, Calls().back().crc) > 0 &&
               Calls().size() >= 20;
      },
      5000));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<Audio> c = Calls();
        return std::count_if(c.begin(), c.end(),
                             [&](const Audio& x) { return Position(b.chain, x.crc) >= 0; }) >= 10;
      },
      2000));
  ASSERT_FALSE(StreamDone(0));

  // Group A from a zero decoder state, packet after packet; at the change
  // one packet of B decoded from A's state; then B packet after packet, and
  // never A again.
  const std::vector<Audio> calls = Calls();
  const long first = Position(a.zero, calls[0].crc);
  ASSERT_GE(first, 0);
  size_t i = 1;
  while (i < calls.size() && Position(a.chain, calls[i].crc) == first + static_cast<long>(i)) ++i;
  ASSERT_GE(i, 20u);
  if (Position(b.chain, calls[i].crc) < 0) ++i;  // the packet decoded across the change
  ASSERT_LT(i, calls.size());
  const long firstB = Position(b.chain, calls[i].crc);
  ASSERT_GE(firstB, 0);
  for (size_t j = i; j < calls.size(); ++j)
    EXPECT_EQ(Position(b.chain, calls[j].crc), firstB + static_cast<long>(j - i)) << j;
  for (const Audio& c : calls) {
    EXPECT_EQ(c.deviceId, kZod);
    EXPECT_EQ(c.zone, 2);
    EXPECT_EQ(c.length, 4096);
  }
  char line[200];
  snprintf(line, sizeof(line), "\tPMONITORZONE(33, 2, {%u,%u,%u,%u,%u,%u,%u,%u ...}, 4096)\n",
           calls[0].first[0], calls[0].first[1], calls[0].first[2], calls[0].first[3],
           calls[0].first[4], calls[0].first[5], calls[0].first[6], calls[0].first[7]);
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile("orvalog/PMONITORZONE.log").find(line) != std::string::npos; }, 1000))
      << line;

  // Stopped, both threads end: the audio within about 220 ms, the queries.
  const auto stopped = Clock::now();
  ASSERT_EQ(Orva_MonitorZone(kZod, 2, 0), 0);
  const long long queries = fake_->Count(0x0303);
  WaitFor([] { return false; }, 400);
  EXPECT_LE(Ms(stopped, Calls().back().at), 400);
  ASSERT_FALSE(StreamDone(1));
  EXPECT_FALSE(WaitFor([&] { return fake_->Count(0x0303) > queries; }, 3500));
}

TEST_F(ZoneMonitor, GroupReportedAfterAnUnjoinableAddressIsJoined) {
  Stream(0, "239.1.1.4", 250, 13);  // 10 s
  ASSERT_TRUE(fake_->Ok("{\"op\": \"stream_go\"}"));
  // First a unicast address, which no socket can join as a group.
  Zone(3, "10.213.0.77");
  ASSERT_EQ(Orva_MonitorZone(kZod, 3, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return fake_->Count(0x0303) == 1; }, 1000));
  EXPECT_TRUE(LogHas("Failed to join multicast group 10.213.0.77, monitor of ZOD 33 zone 3"));
  // Then the zone's real group, from the next answer on.
  Zone(3, "239.1.1.4");
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 5; }, 5000)) << Calls().size();
  for (const Audio& c : Calls()) EXPECT_EQ(c.zone, 3);
  ASSERT_FALSE(StreamDone(0));
  const auto start = Clock::now();
  ASSERT_EQ(Orva_Deinitialize(), 0);
  deinitialized_ = true;
  EXPECT_LE(Ms(start, Clock::now()), 1000) << "the receiver ends with the library";
}

TEST_F(ZoneMonitor, MonitoringAgainAtOnceLeavesNoOldThreads) {
  // Stop and start within one poll of the old threads: they must end rather
  // than take the new monitor for theirs and keep asking.
  ASSERT_EQ(Orva_MonitorZone(kZod, 1, 1), 0);
  ASSERT_EQ(Orva_MonitorZone(kZod, 1, 0), 0);
  ASSERT_EQ(Orva_MonitorZone(kZod, 1, 1), 0);
  WaitFor([] { return false; }, 6500);
  // At 0 s by each monitor, then at about 3 s and 6 s by the second alone.
  EXPECT_GE(fake_->Count(0x0303), 3);
  EXPECT_LE(fake_->Count(0x0303), 4);
  const auto start = Clock::now();
  ASSERT_EQ(Orva_Deinitialize(), 0);
  deinitialized_ = true;
  EXPECT_LE(Ms(start, Clock::now()), 1000) << "both threads end with the library";
}

TEST_F(ZoneMonitor, ArgumentsLimitsAndLines) {
  ASSERT_EQ(Orva_AddDevice(34, 1, "10.213.0.9"), 0);
  ASSERT_EQ(Orva_AddDevice(35, 9, ""), 0);  // a virtual station
  ASSERT_EQ(Orva_AddDevice(5000, 2, "10.213.0.10"), 0);
  struct Case {
    int deviceId, zone, enable, expected;
    const char* line;  // error line, "" for none
  } cases[] = {
      {99, 1, 1, -1, "Orva_MonitorZone(99, 1, 1), device id is error."},
      {5000, 1, 1, -1, "Orva_MonitorZone(5000, 1, 1), device id is error."},
      {kZod, 0, 1, -1, "Orva_MonitorZone(33, 0, 1), zone id is error."},
      {kZod, 9, 1, -1, "Orva_MonitorZone(33, 9, 1), zone id is error."},
      {kZod, 1, 2, -1, "Failed to Orva_MonitorZone(33, 1, 2), return -1."},
      {34, 3, 0, 0, ""},  // stopping a zone that is not monitored
      {35, 1, 1, 0, ""},
      {kZod, 1, 1, 0, ""},
      {kZod, 1, 1, 1, ""},  // already monitored: nothing changes
      {kZod, 2, 1, 0, ""},
      {34, 1, 1, 0, ""},
      {34, 2, 1, 0, ""},
      {kZod, 3, 1, -2, "Failed to Orva_MonitorZone(33, 3, 1), return -2."},
      {34, 2, 0, 0, ""},
      {kZod, 3, 1, 0, ""},  // room again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Orva_MonitorZone(c.deviceId, c.zone, c.enable), c.expected) << c.line;
    if (*c.line) {
      EXPECT_TRUE(LogHas(std::string("\t*****") + c.line + "\n")) << c.line;
    }
  }
  EXPECT_TRUE(LogHas("\t*****Failed to Orva_MonitorZone(99, 1, 1), return -1.\n"));
  EXPECT_EQ(CountOf(ReadSdkLog(), "Failed to Orva_MonitorZone(33, 1, 1)"), 0u);
}

}  // namespace
