#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvasdk.h"

// The command packet: every control message, request or answer, is one
// datagram of exactly this size.
#pragma pack(push, 1)
struct _vox_cmd_packet_t {
  uint16_t magic;
  uint8_t version;
  uint8_t reserved[3];
  uint32_t sourceId;
  uint32_t targetId;
  uint16_t command;
  uint16_t payloadLength;
  unsigned char payload[514];
};
#pragma pack(pop)

static_assert(sizeof(_vox_cmd_packet_t) == 532, "command packet size");
static_assert(offsetof(_vox_cmd_packet_t, magic) == 0, "magic offset");
static_assert(offsetof(_vox_cmd_packet_t, version) == 2, "version offset");
static_assert(offsetof(_vox_cmd_packet_t, reserved) == 3, "reserved offset");
static_assert(offsetof(_vox_cmd_packet_t, sourceId) == 6, "sourceId offset");
static_assert(offsetof(_vox_cmd_packet_t, targetId) == 10, "targetId offset");
static_assert(offsetof(_vox_cmd_packet_t, command) == 14, "command offset");
static_assert(offsetof(_vox_cmd_packet_t, payloadLength) == 16, "payloadLength offset");
static_assert(offsetof(_vox_cmd_packet_t, payload) == 18, "payload offset");

const uint16_t kVoxMagic = 0x4A79;
const uint8_t kVoxVersion = 3;
const size_t kCmdPacketSize = sizeof(_vox_cmd_packet_t);
const size_t kCmdPayloadSize = sizeof(((_vox_cmd_packet_t*)nullptr)->payload);

// Zeroes the whole packet and writes the header; the caller adds the payload.
ORVA_EXPORT void FillOrvaPackageHeader(_vox_cmd_packet_t& packet, unsigned int sourceId,
                                       unsigned int targetId, unsigned short command,
                                       unsigned short payloadLength);

// Wire image of a packet (always all 532 bytes), header fields little-endian.
ORVA_EXPORT void EncodeCmdPacket(const _vox_cmd_packet_t& packet,
                                 unsigned char (&wire)[kCmdPacketSize]);
// Reads a received datagram. Missing bytes of a short datagram read as zero;
// bytes beyond the packet size are ignored.
ORVA_EXPORT void DecodeCmdPacket(const unsigned char* data, size_t length,
                                 _vox_cmd_packet_t& packet);
