#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "protocol/vox_cmd_packet.h"

namespace {

std::vector<unsigned char> Wire(const _vox_cmd_packet_t& packet) {
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  return std::vector<unsigned char>(wire, wire + sizeof(wire));
}

struct HeaderCase {
  const char* comment;
  unsigned int source, target;
  unsigned short command, length;
  std::vector<unsigned char> header;  // the first 18 bytes on the wire
};

TEST(VoxCmdPacket, HeaderBytesOnTheWire) {
  const HeaderCase cases[] = {
      // heartbeat from node 9500 to station 33
      {"heartbeat", 9500, 33, 0x0125, 4,
       {0x79, 0x4A, 0x03, 0, 0, 0, 0x1C, 0x25, 0, 0, 0x21, 0, 0, 0, 0x25, 0x01, 0x04, 0}},
      // a report: high bit of the code, 85 payload bytes
      {"status report", 33, 9999, 0x8126, 85,
       {0x79, 0x4A, 0x03, 0, 0, 0, 0x21, 0, 0, 0, 0x0F, 0x27, 0, 0, 0x26, 0x81, 0x55, 0}},
      // every byte of the 32-bit ids is placed, low byte first
      {"wide ids", 0x11223344u, 0xA1B2C3D4u, 0x0702, 0x0102,
       {0x79, 0x4A, 0x03, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x07,
        0x02, 0x01}},
  };
  for (const HeaderCase& c : cases) {
    _vox_cmd_packet_t packet;
    memset(&packet, 0xAB, sizeof(packet));  // the fill must clear everything
    FillOrvaPackageHeader(packet, c.source, c.target, c.command, c.length);
    const std::vector<unsigned char> wire = Wire(packet);
    ASSERT_EQ(wire.size(), 532u) << c.comment;
    EXPECT_EQ(std::vector<unsigned char>(wire.begin(), wire.begin() + 18), c.header) << c.comment;
    EXPECT_EQ(std::vector<unsigned char>(wire.begin() + 18, wire.end()),
              std::vector<unsigned char>(514, 0))
        << c.comment;
  }
}

TEST(VoxCmdPacket, DecodeReadsWhatEncodeWrote) {
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, 7001, 9600, 0x8132, 118);
  for (int i = 0; i < 514; ++i) packet.payload[i] = static_cast<unsigned char>(i * 7);
  const std::vector<unsigned char> wire = Wire(packet);
  _vox_cmd_packet_t back;
  DecodeCmdPacket(wire.data(), wire.size(), back);
  EXPECT_EQ(memcmp(&packet, &back, sizeof(packet)), 0);
}

TEST(VoxCmdPacket, ShortAndLongDatagrams) {
  // A 100-byte report reads as a full packet whose tail is zero.
  std::vector<unsigned char> data(100, 0x5A);
  data[0] = 0x79;
  data[1] = 0x4A;
  data[14] = 0x26;
  data[15] = 0x81;
  _vox_cmd_packet_t packet;
  DecodeCmdPacket(data.data(), data.size(), packet);
  EXPECT_EQ(int{packet.magic}, kVoxMagic);
  EXPECT_EQ(int{packet.command}, 0x8126);
  EXPECT_EQ(packet.payload[100 - 18 - 1], 0x5A);
  for (size_t i = 100 - 18; i < sizeof(packet.payload); ++i) ASSERT_EQ(packet.payload[i], 0) << i;

  // Three bytes: the magic and nothing else, so code 0.
  const unsigned char three[] = {0x79, 0x4A, 0x03};
  DecodeCmdPacket(three, sizeof(three), packet);
  EXPECT_EQ(int{packet.magic}, kVoxMagic);
  EXPECT_EQ(int{packet.command}, 0);
  EXPECT_EQ(uint32_t{packet.sourceId}, 0u);

  // Bytes beyond the packet are ignored.
  std::vector<unsigned char> big(5120, 0xFF);
  DecodeCmdPacket(big.data(), big.size(), packet);
  EXPECT_EQ(packet.payload[513], 0xFF);
  EXPECT_EQ(uint32_t{packet.sourceId}, 0xFFFFFFFFu);

  DecodeCmdPacket(nullptr, 0, packet);
  EXPECT_EQ(int{packet.magic}, 0);
}

}  // namespace
