#pragma once

#include <stddef.h>
#include <stdint.h>

// Records of the ZOD client's answer lists and of the trigger handshake.
// They never go on the wire as they stand: handlers fill them field by field
// from the received payload.
#pragma pack(push, 1)

// Start record of one trigger thread; the engine fills it zeroed, the thread
// owns and deletes it.
struct tagZOD_PARAM {
  uint32_t playerTaskId;
  uint16_t taskSequence;
  uint32_t zodId;
  uint32_t taskId;
  uint16_t priority;
  uint16_t recovery;
  uint32_t zoneMask;
  uint32_t mcastIp;
  uint16_t mcastPort;
  uint16_t dryContactOutput;
  uint32_t reserved;
  uint32_t auxDeviceId;
  uint16_t auxPort;
  uint32_t sourceId;
};

// One 0x8205 answer.
struct tagZOD_TRIGGERTASK {
  uint8_t willJoin;
  uint16_t result;
  uint16_t taskSequence;
  uint32_t requesterId;
  uint32_t taskId;
  uint32_t echo13;
  uint32_t echo17;
  uint32_t echo25;
  uint32_t taskIdLow;
  int64_t receivedAt;
  uint32_t zodId;
  uint16_t used;
};

// One 0x8206 answer.
struct tagZOD_JOINMCAST {
  uint32_t requesterId;
  uint32_t taskId;
  uint16_t result;
  uint32_t echo10;
  uint32_t echo14;
  uint32_t echo22;
  uint32_t echo18;
  int64_t receivedAt;
  uint32_t zodId;
  uint16_t used;
};

// One 0x8132 answer: the 118 payload bytes, then zeros.
struct tagQUERY_DEVICE_VERSION_RSP {
  unsigned char versionData[1148];
  uint32_t deviceId;
  int64_t receivedAt;
};

// One 0x8303 answer: state, then group and port of zones 1 to 8.
struct tagQUERY_ZONE_MCAST_IP_RSP {
  uint8_t state;
  uint32_t zoneStreams[16];
  uint32_t zodId;
  int64_t receivedAt;
  uint16_t used;
};

#pragma pack(pop)

static_assert(sizeof(tagZOD_PARAM) == 44, "tagZOD_PARAM size");
static_assert(offsetof(tagZOD_PARAM, taskSequence) == 4, "taskSequence");
static_assert(offsetof(tagZOD_PARAM, zodId) == 6, "zodId");
static_assert(offsetof(tagZOD_PARAM, taskId) == 10, "taskId");
static_assert(offsetof(tagZOD_PARAM, priority) == 14, "priority");
static_assert(offsetof(tagZOD_PARAM, recovery) == 16, "recovery");
static_assert(offsetof(tagZOD_PARAM, zoneMask) == 18, "zoneMask");
static_assert(offsetof(tagZOD_PARAM, mcastIp) == 22, "mcastIp");
static_assert(offsetof(tagZOD_PARAM, mcastPort) == 26, "mcastPort");
static_assert(offsetof(tagZOD_PARAM, dryContactOutput) == 28, "dryContactOutput");
static_assert(offsetof(tagZOD_PARAM, reserved) == 30, "reserved");
static_assert(offsetof(tagZOD_PARAM, auxDeviceId) == 34, "auxDeviceId");
static_assert(offsetof(tagZOD_PARAM, auxPort) == 38, "auxPort");
static_assert(offsetof(tagZOD_PARAM, sourceId) == 40, "sourceId");
static_assert(sizeof(tagZOD_TRIGGERTASK) == 43, "tagZOD_TRIGGERTASK size");
static_assert(sizeof(tagZOD_JOINMCAST) == 40, "tagZOD_JOINMCAST size");
static_assert(sizeof(tagQUERY_DEVICE_VERSION_RSP) == 1160, "version record size");
static_assert(offsetof(tagQUERY_ZONE_MCAST_IP_RSP, zoneStreams) == 1, "zoneStreams");
static_assert(offsetof(tagQUERY_ZONE_MCAST_IP_RSP, zodId) == 65, "zodId");
static_assert(sizeof(tagQUERY_ZONE_MCAST_IP_RSP) == 79, "zone group record size");

// Payload offsets of the version answer 0x8132.
constexpr int kVersionKernelOffset = 24;
constexpr int kVersionKernelBytes = 12;
constexpr int kVersionAppOffset = 36;
constexpr int kVersionAppBytes = 48;
constexpr int kVersionMcuOffset = 84;
constexpr int kVersionMcuBytes = 32;
constexpr int kVersionPayloadBytes = 118;
constexpr int kZoneMcastPayloadBytes = 65;
