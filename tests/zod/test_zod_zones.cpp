// Zone commands, versions and zone groups against a fake station in the lab.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/orva_control_app.h"
#include "fakes/fake_device.h"
#include "support/lab.h"
#include "zod/zod.h"

namespace {

using orva::fakes::FakeDevice;
using orva::fakes::JsonStrings;
using orva::lab::WaitFor;
using Clock = std::chrono::steady_clock;

// Asks the fake for up to 50 packets it received with this command and turns each hex string into
// bytes, in the order of the reply. The command goes out in decimal, as JSON has no hexadecimal
// numbers.
std::vector<std::vector<unsigned char>> Received(FakeDevice& fake, int command) {
  std::vector<std::vector<unsigned char>> out;
  for (const std::string& hex :
       JsonStrings(fake.Request("{\"op\": \"received\", \"limit\": 50, \"command\": " +
                                std::to_string(command) + "}"),
                   "hex")) {
    std::vector<unsigned char> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(b);
  }
  return out;
}

// Reads four bytes, lowest first; the caller must make sure that at + 4 does not pass the end. The
// top byte is cast before the shift because a value of 0x80 or more would not fit a signed int.
unsigned Le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<unsigned>(b[at + 3]) << 24);
}

class ZodZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Orva_Initialize(), 0);
    station.reset(new FakeDevice(1, {"playstation", "--id", "33"}));
    // The fake must be up before its address is registered, and a failed assertion here leaves the
    // rest of the setup undone.
    ASSERT_TRUE(station->WaitReady());
    ASSERT_EQ(Orva_AddDevice(33, 1, station->ip().c_str()), 0);
  }
  std::unique_ptr<FakeDevice> station;
};

TEST_F(ZodZonesTest, CloseZonesSendsOneRequestPerItem) {
  ASSERT_EQ(Orva_AddDevice(34, 0, orva::lab::HostIp(2).c_str()), 0);
  EXPECT_EQ(Orva_CloseZones(nullptr), -1);
  EXPECT_EQ(Orva_CloseZones("002100"), -1) << "mask 00 spoils the whole string";
  // The first four hex digits are the station and the last two the zone mask: 002103 is station 33
  // (0x0021) with mask 03, and 0022FF is station 34. Outer blanks and a trailing semicolon are
  // accepted.
  EXPECT_EQ(Orva_CloseZones(" 002103;0022FF; "), 0);
  EXPECT_EQ(Orva_CloseZones("FFFFFF"), 0) << "every zone of every station";
  // Station 33 gets one request from the list and one from FFFFFF. Those for station 34 go to
  // another address and are not counted here.
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0102) == 2; }, 2000));
  const auto sent = Received(*station, 0x0102);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][2], 3) << "version";
  EXPECT_EQ(sent[0][16], 12) << "payload length";
  // The payload starts at byte 18 with the zone mask at its head. In the header, the source is at
  // byte 6, the destination at 10 and the payload length at 16.
  EXPECT_EQ(Le32(sent[0], 18), 3u);
  EXPECT_EQ(Le32(sent[1], 18), 255u);
  EXPECT_EQ(Le32(sent[0], 6), 9500u);
  EXPECT_EQ(Le32(sent[0], 10), 33u);
}

TEST_F(ZodZonesTest, VoiceAlarmModeCarriesTheWirePriority) {
  struct Case {
    int zodId, priority, result;
    const char* why;
  } cases[] = {
      {33, 0, -1, "priority 0"},
      {33, 256, -1, "priority 256"},
      {0, 100, -1, "station id 0"},
      {35, 100, -1, "unregistered station"},
      {33, 1, 0, "priority 1 goes as 255"},
  };
  // The last row alone is accepted, which is why exactly one enter packet is expected below.
  for (const Case& c : cases) EXPECT_EQ(Orva_EnterVAMode(c.zodId, c.priority), c.result) << c.why;
  EXPECT_EQ(Orva_ExitVAMode(33, 255), 0);
  // The exit request is sent last, so its arrival is the sign to read both lists.
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0124) == 1; }, 2000));
  const auto enter = Received(*station, 0x0123);
  const auto leave = Received(*station, 0x0124);
  ASSERT_EQ(enter.size(), 1u);
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(enter[0][16], 6);
  EXPECT_EQ(Le32(enter[0], 18), 9500u);
  // The priority travels as 256 minus the given value, in two bytes with the low one first: 1
  // becomes 255 here, and 255 becomes 1 in the exit packet.
  EXPECT_EQ(enter[0][22] | (enter[0][23] << 8), 255);
  EXPECT_EQ(leave[0][22] | (leave[0][23] << 8), 1);
}

TEST_F(ZodZonesTest, DeviceVersionTextsAndTruncation) {
  ASSERT_EQ(Orva_AddDevice(900, 9, ""), 0);
  char buffer[64];
  EXPECT_EQ(Orva_GetDeviceVersion(900, buffer, sizeof(buffer)),
            static_cast<int>(sizeof("APP:" ORVA_TEST_VERSION) - 1));
  EXPECT_STREQ(buffer, "APP:" ORVA_TEST_VERSION);
  EXPECT_EQ(Orva_GetDeviceVersion(77, buffer, sizeof(buffer)), -1) << "unregistered";
  const std::string full = "APP:ZOD-2.3.1, MCU:MCU-1.7, Kernel:4.9.88";
  EXPECT_EQ(Orva_GetDeviceVersion(33, buffer, sizeof(buffer)), static_cast<int>(full.size()));
  EXPECT_EQ(std::string(buffer), full);
  char small[10];
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(Orva_GetDeviceVersion(33, small, sizeof(small)), static_cast<int>(full.size()));
  EXPECT_EQ(std::string(small), full.substr(0, 9));
  EXPECT_EQ(Orva_GetDeviceVersion(33, nullptr, 0), static_cast<int>(full.size()));
  EXPECT_EQ(station->Count(0x0132), 3);
}

TEST_F(ZodZonesTest, SilentDeviceGivesMinusTwoAfterFourSecondsAndZoneQueryTimesOut) {
  ASSERT_TRUE(station->Ok("{\"op\": \"version\", \"texts\": null}"));
  ASSERT_TRUE(station->Ok("{\"op\": \"mode\", \"mode\": \"accept\"}"));
  char buffer[32];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_GetDeviceVersion(33, buffer, sizeof(buffer)), -2);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // The bounds leave some slack around the four-second wait for timer and scheduling jitter.
  EXPECT_GE(took, 3.9);
  EXPECT_LT(took, 4.6);
  EXPECT_STREQ(buffer, "");
  // An unregistered station: nothing sent, no error code.
  tagQUERY_ZONE_MCAST_IP_RSP out;
  // Starting from 5 shows that the call really writes the error value.
  int error = 5;
  EXPECT_FALSE(g_app.zod.ZOD_Request_GetZoneMCastIP(35, &out, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(uint32_t{out.zodId}, 35u);
  EXPECT_FALSE(g_app.zod.ZOD_Request_GetZoneMCastIP(33, nullptr, error));
  EXPECT_EQ(error, -3);
}

TEST_F(ZodZonesTest, ZoneGroupsAreReportedPerZone) {
  // Eight pairs of group and port, one per zone. Zone 1 fills streams 0 and 1, and zone 8 fills 14
  // and 15.
  ASSERT_TRUE(station->Ok(
      "{\"op\": \"zones\", \"zones\": [[\"225.0.0.1\", 28100], [0, 0], [0, 0], [0, 0], [0, 0], "
      "[0, 0], [0, 0], [\"239.1.2.3\", 28102]]}"));
  tagQUERY_ZONE_MCAST_IP_RSP out;
  int error = 5;
  ASSERT_TRUE(g_app.zod.ZOD_Request_GetZoneMCastIP(33, &out, error));
  EXPECT_EQ(error, 0);
  // Packed record: compare copies, never references to its fields.
  const uint32_t zodId = out.zodId;
  const int state = out.state;
  uint32_t streams[16];
  memcpy(streams, out.zoneStreams, sizeof(streams));
  EXPECT_EQ(zodId, 33u);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(streams[0], 0xE1000001u);
  EXPECT_EQ(streams[1], 28100u);
  EXPECT_EQ(streams[2], 0u);
  EXPECT_EQ(streams[14], 0xEF010203u);
  EXPECT_EQ(streams[15], 28102u);
}

}  // namespace
