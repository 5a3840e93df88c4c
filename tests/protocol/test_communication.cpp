/*
 * Checks both directions of the datagram transport. Incoming packets go straight into
 * ProcessResponse, which compares magic, command, source id and sender address with the device
 * registry before a status report reaches the station client's queue. Outgoing entries go through
 * a bounded send queue. Two tests use a CCommunication that is attached but not started, so
 * nothing drains its queue, while the last runs the whole library against a fake station. Registry
 * and report queue belong to the shared g_app, so devices are removed after a test.
 */
#include "protocol/communication.h"

#include <gtest/gtest.h>
#include <string.h>

#include "core/orva_control_app.h"
#include "fakes/fake_device.h"
#include "kit/le.h"
#include "protocol/command_codes.h"
#include "support/lab.h"

namespace {

using orva::fakes::FakeDevice;

class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_app.device.Initialization(&g_app);
    transport.Attach(&g_app);
  }
  void TearDown() override {
    for (const tagDEVICE_INFO& d : g_app.device.CopyDevices()) g_app.device.RemoveDevice(d.deviceId);
  }
  CCommunication transport;
};

struct DispatchCase {
  const char* comment;
  uint16_t magic;
  uint16_t command;
  uint32_t source;
  const char* sender;
  size_t queued;  // reports that reach the station client's queue
};

TEST_F(CommunicationTest, ReportsPassOnlyFromTheirDevicesAddress) {
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.213.0.2"), 0);
  ASSERT_EQ(g_app.device.AddDevice(40, 9, ""), 0);
  const DispatchCase cases[] = {
      {"registered station from its address", 0x4A79, 0x8126, 33, "10.213.0.2", 1},
      {"registered station from a foreign address", 0x4A79, 0x8126, 33, "10.213.0.3", 0},
      {"unregistered id: left to the merge", 0x4A79, 0x8126, 34, "10.213.0.3", 1},
      {"the library's own virtual station from the network", 0x4A79, 0x8126, 40, "10.213.0.2", 0},
      {"id 0 is no station", 0x4A79, 0x8126, 0, "10.213.0.2", 0},
      {"id 1000 is no station", 0x4A79, 0x8126, 1000, "10.213.0.2", 0},
      {"wrong magic", 0x4A78, 0x8126, 33, "10.213.0.2", 0},
      {"magic with its bytes swapped", 0x794A, 0x8126, 33, "10.213.0.2", 0},
      {"a real station's heartbeat answer is ignored", 0x4A79, 0x8125, 33, "10.213.0.2", 0},
      {"code 0", 0x4A79, 0x0000, 33, "10.213.0.2", 0},
      {"a code outside the table", 0x4A79, 0x8999, 33, "10.213.0.2", 0},
  };
  for (const DispatchCase& c : cases) {
    _vox_cmd_packet_t packet;
    // The header is filled first because filling writes the correct magic, which the case then
    // replaces with its own.
    FillOrvaPackageHeader(packet, c.source, 9500, c.command, 85);
    packet.magic = c.magic;
    packet.payload[0] = 1;
    // Reports from earlier cases may still be queued, so a case is judged by how much the queue
    // grows.
    const size_t before = g_app.zod.QueuedStatusReports();
    transport.ProcessResponse(&packet, c.sender);
    EXPECT_EQ(g_app.zod.QueuedStatusReports() - before, c.queued) << c.comment;
  }
}

TEST_F(CommunicationTest, SendQueueRefusesTheEntryAfterTheLimit) {
  tagSEND_BUFFER entry;
  memset(&entry, 0, sizeof(entry));
  entry.deviceId = 33;
  entry.sendLength = 4;
  for (size_t i = 0; i < CCommunication::kMaxSendQueue; ++i) transport.AddSendBuffer(entry);
  EXPECT_EQ(transport.QueuedSends(), CCommunication::kMaxSendQueue);
  // The entry beyond the limit is dropped and the queue keeps its length; the call neither blocks
  // nor pushes out an older entry.
  transport.AddSendBuffer(entry);
  EXPECT_EQ(transport.QueuedSends(), CCommunication::kMaxSendQueue);
}

// The running sender delivers queued datagrams in order and skips the ones
// it cannot or must not send.
TEST_F(CommunicationTest, SenderDeliversQueuedDatagrams) {
  FakeDevice station(1, {"station", "--id", "33"});
  // A datagram sent before the station listens would be lost, so its readiness comes first.
  ASSERT_TRUE(station.WaitReady());
  ASSERT_EQ(Orva_Initialize(), 0);
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_EQ(Orva_AddDevice(900, 9, ""), 0);

  // Fills the data with one byte value, so the two command bytes at offset 14 repeat it: fill 0x42
  // arrives as command 0x4242. That is how the station's records are told apart below.
  auto entry = [](int deviceId, unsigned char fill, uint16_t length) {
    tagSEND_BUFFER e;
    memset(&e, fill, sizeof(e.data));
    e.deviceId = deviceId;
    e.sendLength = length;
    return e;
  };
  g_app.communication.AddSendBuffer(entry(33, 0x41, 20));    // sent
  g_app.communication.AddSendBuffer(entry(34, 0x43, 20));    // unregistered: dropped
  g_app.communication.AddSendBuffer(entry(900, 0x44, 20));   // virtual, no socket: dropped
  g_app.communication.AddSendBuffer(entry(33, 0x45, 0));     // empty: skipped
  g_app.communication.AddSendBuffer(entry(33, 0x42, 2048));  // sent, whole buffer

  // The queue is served in order and this entry was queued last, so once it arrives the others
  // have been dealt with. The zero counts below therefore mean dropped, not merely late.
  ASSERT_TRUE(orva::lab::WaitFor([&] { return station.Count(0x4242) == 1; }, 3000, 20));
  const std::string reply = station.Request("{\"op\": \"received\", \"limit\": 50}");
  std::vector<std::string> hex = orva::fakes::JsonStrings(reply, "hex");
  std::vector<std::string> queued;
  // The library may send datagrams of its own to the station, so only those starting with the two
  // fills are compared.
  for (const std::string& h : hex)
    if (h.compare(0, 4, "4141") == 0 || h.compare(0, 4, "4242") == 0) queued.push_back(h);
  ASSERT_EQ(queued.size(), 2u) << reply;
  EXPECT_EQ(queued[0], orva::fakes::Hex(std::vector<unsigned char>(20, 0x41)));
  EXPECT_EQ(orva::fakes::JsonNumber(
                station.Request("{\"op\": \"received\", \"command\": " + std::to_string(0x4242) + "}"),
                "size"),
            2048);
  EXPECT_EQ(station.Count(0x4343) + station.Count(0x4444) + station.Count(0x4545), 0);
  EXPECT_EQ(g_app.communication.QueuedSends(), 0u);
  Orva_Deinitialize();
}

}  // namespace
