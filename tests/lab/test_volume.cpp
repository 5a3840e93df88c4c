// Zone volumes against fake zone control stations of both generations: the
// bytes on the wire, the read-back after each acknowledgement and the
// readings the host receives.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "lab/helpers/lab_helpers.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using orva::fakes::FakeDevice;
using orva::fakes::JsonStrings;
using orva::lab::WaitFor;
using namespace orva::labhelp;

const int kV2Station = 33;  // registered as type 0
const int kV3Station = 34;  // registered as type 1

struct Reading {
  int deviceId;
  std::vector<int> volumes;
};

std::mutex g_mutex;
std::vector<Reading> g_readings;

void OnVolume(int deviceId, int* volumes) {
  // The form is known by the station's generation: 8 entries for type 0,
  // 10 for type 1.
  const int n = deviceId == kV3Station ? 10 : 8;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_readings.push_back({deviceId, std::vector<int>(volumes, volumes + n)});
}

std::vector<Reading> Readings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_readings;
}

// Packets of one command the fake received, as raw bytes, in order.
std::vector<std::vector<unsigned char>> Received(FakeDevice& fake, int command) {
  const std::string reply = fake.Request(
      "{\"op\": \"received\", \"limit\": 100, \"command\": " + std::to_string(command) + "}");
  std::vector<std::vector<unsigned char>> out;
  for (const std::string& hex : JsonStrings(reply, "hex")) out.push_back(FromHex(hex));
  return out;
}

std::vector<double> ReceivedTimes(FakeDevice& fake, int command) {
  return JsonEvery(fake.Request("{\"op\": \"received\", \"limit\": 100, \"command\": " +
                                std::to_string(command) + "}"),
                   "t");
}

// The 532 bytes the library must send: header, payload, zero fill.
std::vector<unsigned char> Expected(int target, int command, const std::vector<unsigned char>& p) {
  std::vector<unsigned char> w(532, 0);
  w[0] = 0x79;
  w[1] = 0x4A;
  w[2] = 3;
  const uint32_t source = 9500;  // the default node id
  for (int i = 0; i < 4; ++i) {
    w[6 + i] = static_cast<unsigned char>(source >> (8 * i));
    w[10 + i] = static_cast<unsigned char>(static_cast<uint32_t>(target) >> (8 * i));
  }
  w[14] = static_cast<unsigned char>(command);
  w[15] = static_cast<unsigned char>(command >> 8);
  w[16] = static_cast<unsigned char>(p.size());
  w[17] = static_cast<unsigned char>(p.size() >> 8);
  if (!p.empty()) memcpy(w.data() + 18, p.data(), p.size());
  return w;
}

class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    v2_.reset(new FakeDevice(1, {"volume-station", "--id", std::to_string(kV2Station)}));
    v3_.reset(new FakeDevice(2, {"volume-station", "--id", std::to_string(kV3Station)}));
    ASSERT_TRUE(v2_->WaitReady());
    ASSERT_TRUE(v3_->WaitReady());
    ASSERT_EQ(Orva_Initialize(), 0);
    ASSERT_EQ(
        Orva_SetDeviceCallback(nullptr, nullptr, OnVolume, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(Orva_AddDevice(kV2Station, 0, v2_->ip().c_str()), 0);
    ASSERT_EQ(Orva_AddDevice(kV3Station, 1, v3_->ip().c_str()), 0);
  }
  void TearDown() override {
    if (v2_) Orva_Deinitialize();
  }
  std::unique_ptr<FakeDevice> v2_, v3_;
};

TEST_F(Volume, FirstGenerationSendsOneCommandPerChannelAndReadsBackEachAck) {
  int volumes[8] = {19, -1, 5, -1, 7, 7, 7, 7};  // 5 to 8 are never sent
  ASSERT_EQ(Orva_SetVolume(kV2Station, volumes), 0);
  ASSERT_TRUE(WaitFor([&] { return v2_->Count(0x0127) == 2; }, 3000));
  const auto sets = Received(*v2_, 0x0109);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], Expected(kV2Station, 0x0109, {0, 0}));
  EXPECT_EQ(sets[1], Expected(kV2Station, 0x0109, {2, 14}));
  const auto reads = Received(*v2_, 0x0127);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], Expected(kV2Station, 0x0127, {}));

  // Each acknowledgement is read back 200 ms after it, at most one read per
  // 20 ms: never earlier, and not much later.
  const std::vector<double> acks = JsonDoubles(v2_->Request("{\"op\": \"acks\"}"), "times");
  const std::vector<double> readTimes = ReceivedTimes(*v2_, 0x0127);
  ASSERT_EQ(acks.size(), 2u);
  ASSERT_EQ(readTimes.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const double delay = readTimes[i] - acks[i];
    EXPECT_GE(delay, 0.199) << "read " << i;
    // 200 ms plus the status thread's 10 ms pass, with room for a loaded
    // machine; the second read waits 20 ms more.
    EXPECT_LE(delay, i == 0 ? 0.250 : 0.270) << "read " << i;
  }
  EXPECT_GE(readTimes[1] - readTimes[0], 0.018);

  ASSERT_TRUE(WaitFor([] { return Readings().size() == 2; }, 1000));
  // Channels 1 to 4 hold levels 0, 19, 14, 19; entries 5 to 8 are always -1.
  const std::vector<int> expected = {19, 0, 5, 0, -1, -1, -1, -1};
  for (const Reading& r : Readings()) {
    EXPECT_EQ(r.deviceId, kV2Station);
    EXPECT_EQ(r.volumes, expected);
  }
}

TEST_F(Volume, SecondGenerationSendsOneCommandAndReportsTenChannels) {
  int volumes[8] = {19, -1, -1, -1, -1, -1, -1, 0};
  ASSERT_EQ(Orva_SetVolume(kV3Station, volumes), 0);
  ASSERT_TRUE(WaitFor([&] { return v3_->Count(0x0302) == 1; }, 3000));
  const auto sets = Received(*v3_, 0x0301);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0],
            Expected(kV3Station, 0x0301, {0, 255, 255, 255, 255, 255, 255, 19, 255, 255, 255}));
  EXPECT_EQ(Received(*v3_, 0x0302)[0], Expected(kV3Station, 0x0302, {}));
  EXPECT_TRUE(LogHas("\tOrva_SetVolume(34,19,-1,-1,-1,-1,-1,-1,0)\n"));
  EXPECT_EQ(v2_->Count(0x0109) + v2_->Count(0x0301), 0);

  ASSERT_TRUE(WaitFor([] { return Readings().size() == 1; }, 1000));
  // The station holds 0, 19 (its initial level), ..., 19 at channel 8.
  EXPECT_EQ(Readings()[0].volumes, std::vector<int>({19, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Raw levels 0, 19, 255 (no such channel), 5 and 25 (out of range).
  ASSERT_TRUE(v3_->Ok("{\"op\": \"volume\", \"levels\": [0, 19, 255, 5, 25, 1, 2, 3, 4, 255]}"));
  ASSERT_EQ(Orva_GetVolume(kV3Station), 0);
  ASSERT_TRUE(WaitFor([] { return Readings().size() == 2; }, 1000));
  EXPECT_EQ(Readings()[1].volumes, std::vector<int>({19, 0, -1, 14, -6, 18, 17, 16, 15, -1}));
}

TEST_F(Volume, ReadingWithOtherStateIsNotReported) {
  ASSERT_TRUE(v2_->Ok("{\"op\": \"volume\", \"state\": 0, \"levels\": [0, 19, 255, 5]}"));
  ASSERT_EQ(Orva_GetVolume(kV2Station), 0);
  ASSERT_TRUE(WaitFor([&] { return v2_->Count(0x0127) == 1; }, 2000));
  // The ignored reading is queued before the next one, so once the next one
  // is reported the first has been dropped for good.
  ASSERT_TRUE(v2_->Ok("{\"op\": \"volume\", \"state\": 1}"));
  ASSERT_EQ(Orva_GetVolume(kV2Station), 0);
  ASSERT_TRUE(WaitFor([] { return !Readings().empty(); }, 2000));
  WaitFor([] { return Readings().size() > 1; }, 300);
  ASSERT_EQ(Readings().size(), 1u);
  EXPECT_EQ(Readings()[0].volumes, std::vector<int>({19, 0, -1, 14, -1, -1, -1, -1}));
}

TEST_F(Volume, BadArgumentsSendNothing) {
  int good[8] = {1, 1, 1, 1, -1, -1, -1, -1};
  struct Case {
    int deviceId;
    std::vector<int> volumes;  // empty: a null array
    int expected;
    const char* why;
  } cases[] = {
      {kV2Station, {}, -2, "null array"},
      {kV2Station, {20, 1, 1, 1, 1, 1, 1, 1}, -2, "volume above 19"},
      {kV3Station, {1, 1, 1, 1, 1, 1, 1, -2}, -2, "volume below -1, last entry"},
      {kV2Station, {1, 1, 1, 1, 1, 1, 1, 20}, -2, "type 0 still checks entries 5 to 8"},
      {99, {1, 1, 1, 1, 1, 1, 1, 1}, -1, "unregistered"},
  };
  for (const Case& c : cases) {
    std::vector<int> v = c.volumes;
    EXPECT_EQ(Orva_SetVolume(c.deviceId, v.empty() ? nullptr : v.data()), c.expected) << c.why;
  }
  EXPECT_EQ(Orva_GetVolume(99), -1);
  // A paging station is no zone control station.
  ASSERT_EQ(Orva_AddDevice(5000, 2, orva::lab::HostIp(2).c_str()), -1);  // address taken
  ASSERT_EQ(Orva_AddDevice(5000, 2, "10.213.0.9"), 0);
  EXPECT_EQ(Orva_SetVolume(5000, good), -1);
  EXPECT_EQ(Orva_GetVolume(5000), -1);
  // A later valid request shows that nothing came before it.
  ASSERT_EQ(Orva_SetVolume(kV2Station, good), 0);
  ASSERT_TRUE(WaitFor([&] { return v2_->Count(0x0127) == 4; }, 3000));
  EXPECT_EQ(v2_->Count(0x0109), 4);
  EXPECT_EQ(v3_->Count(0x0301), 0);
}

}  // namespace
