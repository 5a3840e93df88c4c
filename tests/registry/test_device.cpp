#include "registry/device.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/orva_control_app.h"
#include "support/lab.h"

namespace {

// Reads the whole log anew, from a path relative to the working directory. If the file cannot be
// opened the result is empty, which counts as no occurrences.
std::string SdkLog() {
  std::ifstream in("orvalog/orvasdk.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs action and waits until the SDK log holds one more line with `line`.
bool LogsOnce(const std::string& line, const std::function<void()>& action) {
  // Counting before the action keeps equal lines from earlier cases from satisfying the check. The
  // wait allows for a line that reaches the file after the call has returned, and asking for
  // exactly one more means a duplicated line does not pass.
  const size_t before = Occurrences(SdkLog(), line);
  action();
  return orva::lab::WaitFor([&] { return Occurrences(SdkLog(), line) == before + 1; }, 2000, 20);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Orva_Initialize(); }
  void TearDown() override {
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
};

struct RefusalCase {
  const char* comment;
  int id, type;
  const char* ip;
  const char* message;
};

TEST_F(DeviceTest, AddDeviceRefusals) {
  const RefusalCase cases[] = {
      {"type below 0", 33, -1, "10.213.0.50", "Device type is error."},
      {"type above 10", 33, 11, "10.213.0.50", "Device type is error."},
      {"station id 0", 0, 1, "10.213.0.50", "Device ID is outoff range 1~999."},
      {"station id 1000", 1000, 0, "10.213.0.50", "Device ID is outoff range 1~999."},
      {"virtual station id 1000", 1000, 9, "", "Device ID is outoff range 1~999."},
      {"paging station id 4999", 4999, 2, "10.213.0.50", "Device ID is outoff range 5000~5999."},
      {"intercom id 6000", 6000, 10, "", "Device ID is outoff range 5000~5999."},
      {"AUX id 6999", 6999, 3, "10.213.0.50", "Device ID is outoff range 7000~7999."},
      {"loopback", 33, 1, "127.0.0.1", "Device IP is error."},
      {"multicast", 33, 1, "224.1.1.1", "Device IP is error."},
      {"first octet 300", 33, 1, "300.1.1.1", "Device IP is error."},
      {"four characters", 33, 1, "1.2.", "Device IP is error."},
      {"last octet 256", 33, 1, "10.213.0.256", "Device IP is error."},
      {"five octets", 33, 1, "10.213.0.2.5", "Device IP is error."},
      {"three octets", 33, 1, "10.213.0", "Device IP is error."},
      {"a leading zero", 33, 1, "10.213.0.02", "Device IP is error."},
      {"trailing text", 33, 1, "10.213.0.2x", "Device IP is error."},
      {"null address for a real device", 33, 1, nullptr, "Device IP is error."},
  };
  for (const RefusalCase& c : cases) {
    int result = 0;
    EXPECT_TRUE(LogsOnce(std::string("\t*****") + c.message,
                         [&] { result = Orva_AddDevice(c.id, c.type, c.ip); }))
        << c.comment;
    EXPECT_EQ(result, -1) << c.comment;
  }
  EXPECT_EQ(Orva_GetDeviceList(nullptr, 0), 0);
  // The call itself is logged before any check.
  EXPECT_NE(SdkLog().find("\tOrva_AddDevice(0, 1, '10.213.0.50')"), std::string::npos);
  // Types 4 to 8 carry no id range.
  EXPECT_EQ(Orva_AddDevice(1000, 5, "10.213.0.50"), 0);
}

TEST_F(DeviceTest, DuplicatesAndPlayedDevices) {
  ASSERT_EQ(Orva_AddDevice(33, 1, "10.213.0.51"), 0);
  EXPECT_TRUE(LogsOnce("\t*****Device ID is already exists.",
                       [] { EXPECT_EQ(Orva_AddDevice(33, 0, "10.213.0.52"), -1); }));
  EXPECT_TRUE(LogsOnce("\t*****Device IP is already exists.",
                       [] { EXPECT_EQ(Orva_AddDevice(34, 1, "10.213.0.51"), -1); }));
  // Played devices are stored at 127.0.0.1 without a socket.
  ASSERT_EQ(Orva_AddDevice(900, 9, ""), 0);
  EXPECT_EQ(g_app.device.GetDeviceIP(900), "127.0.0.1");
  EXPECT_EQ(g_app.device.GetDeviceUDP(900), nullptr);
  EXPECT_NE(g_app.device.GetDeviceUDP(33), nullptr);
  EXPECT_TRUE(LogsOnce("\t*****Device IP is already exists.",
                       [] { EXPECT_EQ(Orva_AddDevice(901, 9, "127.0.0.1"), -1); }));
  EXPECT_EQ(Orva_AddDevice(902, 9, ""), 0);
  EXPECT_EQ(Orva_AddDevice(5500, 10, nullptr), 0);
  EXPECT_EQ(g_app.device.GetDeviceType(5500), 10);
}

TEST_F(DeviceTest, FullRegistry) {
  for (int i = 0; i < 500; ++i) {
    const std::string ip = "10.100." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    ASSERT_EQ(g_app.device.AddDevice(10000 + i, 5, ip.c_str()), 0) << i;
  }
  EXPECT_TRUE(LogsOnce("\t*****Device qty. is up to 500",
                       [] { EXPECT_EQ(Orva_AddDevice(20000, 5, "10.101.0.1"), -1); }));
  EXPECT_EQ(g_app.device.IsDeviceIDValid(20000), -1);
  // Removing one device frees its place, so the id refused a moment ago now fits.
  EXPECT_EQ(Orva_RemoveDevice(10000), 0);
  EXPECT_EQ(Orva_AddDevice(20000, 5, "10.101.0.1"), 0);
}

TEST_F(DeviceTest, ListIsSortedForGoodAndCopiedLikeSnprintf) {
  ASSERT_EQ(Orva_AddDevice(40, 1, "10.213.0.60"), 0);
  ASSERT_EQ(Orva_AddDevice(7, 1, "10.213.0.61"), 0);
  ASSERT_EQ(Orva_AddDevice(5000, 2, "10.213.0.62"), 0);
  // Before the first listing, zones follow the order of adding, so 40 (0x28) precedes 7. The
  // paging station 5000 has no zones and is left out.
  EXPECT_EQ(g_app.device.GetAllZones(), "0028FF;0007FF;");
  const std::string expected = "7   1 10.213.0.61;40   1 10.213.0.60;5000   2 10.213.0.62;";
  char buffer[128];
  EXPECT_EQ(Orva_GetDeviceList(buffer, sizeof(buffer)), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer), expected);
  // The sort stays: every later zone list names 7 first.
  EXPECT_EQ(g_app.device.GetAllZones(), "0007FF;0028FF;");

  char small[10];
  memset(small, 'x', sizeof(small));
  // The result is the full length of 58 whatever the buffer holds. Ten bytes receive nine
  // characters and the terminating zero.
  EXPECT_EQ(Orva_GetDeviceList(small, sizeof(small)), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(small), expected.substr(0, 9));
  EXPECT_EQ(Orva_GetDeviceList(nullptr, 0), static_cast<int>(expected.size()));
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(Orva_GetDeviceList(small, 0), static_cast<int>(expected.size()));
  EXPECT_EQ(small[0], 'x') << "size 0 writes nothing";
}

struct ZoneCase {
  const char* comment;
  const char* in;
  int valid;
  const char* out;
};

// An entry is four hex digits of station id and two of zone mask, so 0021FF is station 33 with
// mask 0xFF. A list is valid when its entries are well formed with a nonzero mask and at least one
// names a registered station; one malformed entry spoils it.
TEST_F(DeviceTest, ZoneStrings) {
  ASSERT_EQ(Orva_AddDevice(33, 1, "10.213.0.70"), 0);
  ASSERT_EQ(Orva_AddDevice(900, 9, ""), 0);
  ASSERT_EQ(Orva_AddDevice(5000, 2, "10.213.0.71"), 0);
  const ZoneCase cases[] = {
      {"one station, all zones", "0021FF", 1, "0021FF"},
      {"trailing separator", "0021FF;", 1, "0021FF;"},
      {"an unregistered station beside a registered one", "0021FF;0022FF", 1, "0021FF;0022FF"},
      {"only unregistered stations", "0022FF;0023FF", 0, "0022FF;0023FF"},
      {"a virtual station counts as a station", "038401", 1, "038401"},
      {"a paging station is no zone control station", "138801", 0, "138801"},
      {"mask 0", "002100", 0, "002100"},
      {"mask 0 after a good entry", "0021FF;002100", 0, "0021FF;002100"},
      {"entry too short", "21FF", 0, "21FF"},
      {"entry too long", "0021FF0", 0, "0021FF0"},
      {"empty entry", "0021FF;;0022FF", 0, "0021FF;;0022FF"},
      {"spaces around are stripped", "  0021FF ", 1, "0021FF"},
      {"a tab is no space", "\t0021FF", 0, "\t0021FF"},
      {"hex stops at a bad digit: id 0x21 and mask 0 from 'G1'", "0021G1", 0, "0021G1"},
      {"lower-case hex", "0021ff", 1, "0021ff"},
      {"every zone of every station, in list order", "FFFFFF", 1, "0021FF;0384FF;"},
      {"every zone, with a separator", " FFFFFF; ", 1, "0021FF;0384FF;"},
      {"empty", "", 0, ""},
      {"only spaces", "   ", 0, ""},
  };
  for (const ZoneCase& c : cases) {
    // The check rewrites its argument, stripping spaces and expanding FFFFFF into the registered
    // stations, so a case works on a copy and compares that as well.
    std::string zones = c.in;
    EXPECT_EQ(g_app.device.IsZoneStringValid(zones), c.valid) << c.comment;
    EXPECT_EQ(zones, c.out) << c.comment;
  }
  // Rounds up to whole entries: 14628 * 7 + 7 is 102403, just over the limit of 102400. Being well
  // formed throughout, the string can only be refused for its length.
  std::string tooLong(102401 / 7 * 7 + 7, ' ');
  for (size_t i = 0; i + 7 <= tooLong.size(); i += 7) tooLong.replace(i, 7, "0021FF;");
  ASSERT_GT(tooLong.size(), 102400u);
  EXPECT_EQ(g_app.device.IsZoneStringValid(tooLong), 0);
  // Ends at 14628 entries or 102396 bytes, the longest run of whole entries within the limit.
  std::string exact;
  while (exact.size() + 7 <= 102400) exact += "0021FF;";
  EXPECT_EQ(g_app.device.IsZoneStringValid(exact), 1);

  Orva_RemoveDevice(33);
  Orva_RemoveDevice(900);
  // Paging station 5000 is still registered but has no zones, so FFFFFF expands to nothing.
  std::string all = "FFFFFF";
  EXPECT_EQ(g_app.device.IsZoneStringValid(all), 0) << "no station left";
}

TEST_F(DeviceTest, RemoveDevice) {
  EXPECT_EQ(Orva_RemoveDevice(33), -1);
  ASSERT_EQ(Orva_AddDevice(33, 1, "10.213.0.80"), 0);
  // The station's status entry exists once the offline record is merged.
  tagZOD_QUERYSTATUS2 status;
  // The entry appears some time after AddDevice returns, so the test waits. Removing the device
  // before then would leave the erasure below unproven.
  ASSERT_TRUE(orva::lab::WaitFor([&] { return g_app.zod.GetZODStatus(33, status) == 0; }, 1000));
  EXPECT_EQ(status.status[0], 0xFF);
  EXPECT_TRUE(LogsOnce("\tOrva_RemoveDevice(33)", [] { EXPECT_EQ(Orva_RemoveDevice(33), 0); }));
  // Checked without waiting: the entry must be gone by the time Orva_RemoveDevice returns.
  EXPECT_EQ(g_app.zod.GetZODStatus(33, status), -1) << "status entry erased with the device";
  EXPECT_EQ(g_app.device.IsDeviceIDValid(33), -1);
  EXPECT_EQ(g_app.device.GetDeviceIP(33), "");
  EXPECT_EQ(Orva_RemoveDevice(33), -1);
  // The address is free again.
  EXPECT_EQ(Orva_AddDevice(34, 1, "10.213.0.80"), 0);
}

// A host removing a device while library threads send on its socket: the
// socket must outlive every send that fetched it (run under TSan and ASan).
TEST_F(DeviceTest, RemoveWhileSending) {
  const std::string ip = orva::lab::HostIp(1);
  std::atomic<bool> stop{false};
  std::atomic<long> sends{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&] {
      // The bound ends a sender even if stop is set late. The calls hit station 33 both while it
      // is registered and while it is not, and both must be harmless.
      for (int i = 0; i < 20000 && !stop; ++i) {
        g_app.zod.ZOD_Request_HeartBeat(33);
        ++sends;
      }
    });
  int cycles = 0;
  for (; cycles < 300; ++cycles) {
    ASSERT_EQ(g_app.device.AddDevice(33, 1, ip.c_str()), 0);
    // Gives the senders a chance to fetch the socket between adding and removing, which is the
    // overlap under test.
    std::this_thread::yield();
    ASSERT_EQ(g_app.device.RemoveDevice(33), 0);
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(cycles, 300);
  EXPECT_GT(sends.load(), 0);
}

}  // namespace
