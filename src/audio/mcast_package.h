#pragma once

#include <stddef.h>
#include <stdint.h>

#include "audio/adpcm.h"
#include "orvasdk.h"

constexpr uint16_t kMCastMagic = 0x4A79;
constexpr int kMCastHeaderBytes = 18;
constexpr int kMCastTrailerBytes = 10;
constexpr int kMCastAdpcmPayloadBytes = 1024;
constexpr int kMCastMaxPacketBytes = 4124;
constexpr int kMCastMaxPcmBytes = 4096;

constexpr uint16_t kMCastTypeAdpcm0 = 341;
constexpr uint16_t kMCastTypeAdpcm1 = 343;
constexpr uint16_t kMCastTypeAdpcm1Short = 345;
constexpr uint16_t kMCastTypeExit = 33042;

// The multicast audio datagram in its 1052-byte form (1024 payload bytes);
// other packet types differ only in the payload size, so the trailer of a
// received packet is found from its type, never from this layout. Multi-byte
// fields are little-endian on the wire and go through the le.h helpers.
#pragma pack(push, 1)
struct _vox_data_packet_t_mcast {
  uint16_t magic;
  uint8_t reserved[4];
  uint32_t sourceId;
  uint32_t targetId;
  uint16_t packetType;
  uint16_t dataLength;
  uint8_t data[kMCastAdpcmPayloadBytes];
  int16_t endPredictorA;
  int16_t endPredictorB;
  uint8_t endStepIndexA;
  uint8_t endStepIndexB;
  uint8_t tail[4];
};
#pragma pack(pop)

static_assert(sizeof(_vox_data_packet_t_mcast) == 1052, "1052-byte audio packet");
static_assert(offsetof(_vox_data_packet_t_mcast, magic) == 0, "magic");
static_assert(offsetof(_vox_data_packet_t_mcast, reserved) == 2, "reserved");
static_assert(offsetof(_vox_data_packet_t_mcast, sourceId) == 6, "sourceId");
static_assert(offsetof(_vox_data_packet_t_mcast, targetId) == 10, "targetId");
static_assert(offsetof(_vox_data_packet_t_mcast, packetType) == 14, "packetType");
static_assert(offsetof(_vox_data_packet_t_mcast, dataLength) == 16, "dataLength");
static_assert(offsetof(_vox_data_packet_t_mcast, data) == kMCastHeaderBytes, "payload");
static_assert(offsetof(_vox_data_packet_t_mcast, endPredictorA) == 18 + 1024, "endPredictorA");
static_assert(offsetof(_vox_data_packet_t_mcast, endPredictorB) == 20 + 1024, "endPredictorB");
static_assert(offsetof(_vox_data_packet_t_mcast, endStepIndexA) == 22 + 1024, "endStepIndexA");
static_assert(offsetof(_vox_data_packet_t_mcast, endStepIndexB) == 23 + 1024, "endStepIndexB");
static_assert(offsetof(_vox_data_packet_t_mcast, tail) == 24 + 1024, "tail");

// What a packet type carries.
enum class MCastPayloadKind { kNone, kAdpcm0, kAdpcm1, kPcm, kExit };

struct MCastTypeInfo {
  MCastPayloadKind kind;
  int payloadBytes;  // 0 for kNone; the 1052-byte form for kExit
};

// The accepted packet types with their payload sizes; any other type is
// not audio.
ORVA_EXPORT MCastTypeInfo GetMCastTypeInfo(int packetType);

// Writes magic, ids, type and length; the caller zero-fills the packet.
// coding 1 gives type 343, 2 gives 345, anything else 341.
ORVA_EXPORT void SetMCastPackageHeader(_vox_data_packet_t_mcast& packet, char coding,
                                       int sourceId, int targetId);

// Copies a coder's end state into the trailer of a 1052-byte packet.
ORVA_EXPORT void SetMCastPackageEndState(_vox_data_packet_t_mcast& packet,
                                         const adpcm_state& state);

// Decodes one received datagram (at least kMCastMaxPacketBytes readable,
// cleared beyond the datagram) into pcm (at least kMCastMaxPcmBytes).
// Returns the PCM bytes written, 0 for a type without audio, -2 for an
// exit-multicast packet.
ORVA_EXPORT int DecodeRecivePackage(unsigned char* packet, adpcm_state& state, short* pcm);
