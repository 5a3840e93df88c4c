/*
 * Converts command packets between the in-memory struct and their 532-byte wire image. A sender
 * fills the header, adds its payload and encodes; a receiver decodes first and checks the magic
 * itself, as decoding accepts any bytes.
 */
#include "protocol/vox_cmd_packet.h"

#include <string.h>

#include "kit/le.h"

void FillOrvaPackageHeader(_vox_cmd_packet_t& packet, unsigned int sourceId,
                           unsigned int targetId, unsigned short command,
                           unsigned short payloadLength) {
  // Clearing comes first, so that reserved and payload bytes the caller never sets go out as
  // zeros.
  memset(&packet, 0, sizeof(packet));
  packet.magic = kVoxMagic;
  packet.version = kVoxVersion;
  packet.sourceId = sourceId;
  packet.targetId = targetId;
  packet.command = command;
  packet.payloadLength = payloadLength;
}

// Numbers are written byte by byte, so the image does not depend on the host's byte order: the
// magic 0x4A79 leaves as 0x79, 0x4A.
void EncodeCmdPacket(const _vox_cmd_packet_t& packet, unsigned char (&wire)[kCmdPacketSize]) {
  PutLE16(wire + offsetof(_vox_cmd_packet_t, magic), packet.magic);
  wire[offsetof(_vox_cmd_packet_t, version)] = packet.version;
  memcpy(wire + offsetof(_vox_cmd_packet_t, reserved), packet.reserved, sizeof(packet.reserved));
  PutLE32(wire + offsetof(_vox_cmd_packet_t, sourceId), packet.sourceId);
  PutLE32(wire + offsetof(_vox_cmd_packet_t, targetId), packet.targetId);
  PutLE16(wire + offsetof(_vox_cmd_packet_t, command), packet.command);
  PutLE16(wire + offsetof(_vox_cmd_packet_t, payloadLength), packet.payloadLength);
  memcpy(wire + offsetof(_vox_cmd_packet_t, payload), packet.payload, sizeof(packet.payload));
}

void DecodeCmdPacket(const unsigned char* data, size_t length, _vox_cmd_packet_t& packet) {
  // Copying into a zeroed image lets the reads below use fixed offsets at any length. A 16-byte
  // datagram still yields its command from bytes 14 and 15, with payloadLength 0; null data gives
  // an all-zero packet.
  unsigned char wire[kCmdPacketSize] = {0};
  if (data != nullptr) memcpy(wire, data, length < sizeof(wire) ? length : sizeof(wire));
  packet.magic = GetLE16(wire + offsetof(_vox_cmd_packet_t, magic));
  packet.version = wire[offsetof(_vox_cmd_packet_t, version)];
  memcpy(packet.reserved, wire + offsetof(_vox_cmd_packet_t, reserved), sizeof(packet.reserved));
  packet.sourceId = GetLE32(wire + offsetof(_vox_cmd_packet_t, sourceId));
  packet.targetId = GetLE32(wire + offsetof(_vox_cmd_packet_t, targetId));
  packet.command = GetLE16(wire + offsetof(_vox_cmd_packet_t, command));
  packet.payloadLength = GetLE16(wire + offsetof(_vox_cmd_packet_t, payloadLength));
  memcpy(packet.payload, wire + offsetof(_vox_cmd_packet_t, payload), sizeof(packet.payload));
}
