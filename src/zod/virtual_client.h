#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "protocol/vox_cmd_packet.h"

// Payload of the play request 0x0205 as a virtual station reads it. Filled
// from the received bytes with the le.h helpers (DecodePlayTaskRequest).
#pragma pack(push, 1)
struct _vox_play_task_req_t_V2 {
  uint16_t taskSequence;
  uint16_t reserved2;
  uint16_t priority;
  uint8_t dryContact;
  uint8_t dryContact2;
  uint8_t dryContactMask;
  uint32_t echo9;
  uint32_t echo13;
  uint32_t taskId;
  uint32_t echo21;
  uint8_t recovery;
  uint8_t reserved26;
  uint16_t reserved27;
  uint16_t reserved29;
  uint16_t reserved31;
  uint32_t reserved33;
  uint8_t reserved37;
  uint32_t zoneMask;
  uint8_t reserved42[8];
  uint32_t reserved50;
  uint32_t mcastIp;
  uint32_t mcastPort;
  uint32_t sourceId;
};
#pragma pack(pop)

static_assert(sizeof(_vox_play_task_req_t_V2) == 66, "play request size");
static_assert(offsetof(_vox_play_task_req_t_V2, taskSequence) == 0, "taskSequence");
static_assert(offsetof(_vox_play_task_req_t_V2, priority) == 4, "priority");
static_assert(offsetof(_vox_play_task_req_t_V2, dryContact) == 6, "dryContact");
static_assert(offsetof(_vox_play_task_req_t_V2, dryContactMask) == 8, "dryContactMask");
static_assert(offsetof(_vox_play_task_req_t_V2, echo9) == 9, "echo9");
static_assert(offsetof(_vox_play_task_req_t_V2, echo13) == 13, "echo13");
static_assert(offsetof(_vox_play_task_req_t_V2, taskId) == 17, "taskId");
static_assert(offsetof(_vox_play_task_req_t_V2, echo21) == 21, "echo21");
static_assert(offsetof(_vox_play_task_req_t_V2, recovery) == 25, "recovery");
static_assert(offsetof(_vox_play_task_req_t_V2, reserved29) == 29, "reserved29");
static_assert(offsetof(_vox_play_task_req_t_V2, zoneMask) == 38, "zoneMask");
static_assert(offsetof(_vox_play_task_req_t_V2, reserved50) == 50, "reserved50");
static_assert(offsetof(_vox_play_task_req_t_V2, mcastIp) == 54, "mcastIp");
static_assert(offsetof(_vox_play_task_req_t_V2, mcastPort) == 58, "mcastPort");
static_assert(offsetof(_vox_play_task_req_t_V2, sourceId) == 62, "sourceId");

const size_t kPlayTaskRequestSize = sizeof(_vox_play_task_req_t_V2);

// Reads the first 66 payload bytes of a play request.
void DecodePlayTaskRequest(const unsigned char* payload, _vox_play_task_req_t_V2& out);
// Wire image of the same 66 bytes.
void EncodePlayTaskRequest(const _vox_play_task_req_t_V2& request,
                           unsigned char (&wire)[kPlayTaskRequestSize]);

// A controller that sends heartbeats to one of the virtual stations.
#pragma pack(push, 1)
struct tagVIRTUAL_ZOD_CLIENT_SOCKET {
  uint32_t virtualZodId;
  uint32_t clientId;
  int64_t lastSeen;  // calendar seconds
  char clientIp[50];
};
#pragma pack(pop)

static_assert(sizeof(tagVIRTUAL_ZOD_CLIENT_SOCKET) == 66, "client record size");
static_assert(offsetof(tagVIRTUAL_ZOD_CLIENT_SOCKET, lastSeen) == 8, "lastSeen offset");
static_assert(offsetof(tagVIRTUAL_ZOD_CLIENT_SOCKET, clientIp) == 16, "clientIp offset");

// One virtual station that plays a task.
struct tagDEVICE_ZONE {
  uint32_t deviceId;
  uint32_t reserved;
  uint32_t zoneMask;
  bool operator==(int id) const { return static_cast<int>(deviceId) == id; }
};

// A task that plays on virtual stations, with the request that started it.
struct tagVIRTUAL_TASK_ZONES {
  uint32_t taskId;
  uint32_t sourceId;
  std::vector<tagDEVICE_ZONE> zones;
  unsigned char request[64];
  uint16_t requestTail;
  int64_t createdAt;  // calendar seconds
};

// Payload of 0x0313 and 0x0314.
#pragma pack(push, 1)
struct tagPLAY_TASK_EXTEND {
  uint32_t extendKey1;
  uint32_t extendKey2;
  unsigned char extendData[20];
};
#pragma pack(pop)

static_assert(sizeof(tagPLAY_TASK_EXTEND) == 28, "task extension size");
static_assert(offsetof(tagPLAY_TASK_EXTEND, extendKey2) == 4, "extendKey2 offset");
static_assert(offsetof(tagPLAY_TASK_EXTEND, extendData) == 8, "extendData offset");

// What a play request hands to its answer thread and then to its reception
// thread: the packet and the sender's address text. Owned by the thread.
#pragma pack(push, 1)
struct tagVIRTUAL_PLAY_BLOCK {
  _vox_cmd_packet_t packet;
  char senderIp[50];
};
#pragma pack(pop)

static_assert(sizeof(tagVIRTUAL_PLAY_BLOCK) == 582, "play block size");
static_assert(offsetof(tagVIRTUAL_PLAY_BLOCK, senderIp) == 532, "senderIp offset");

class CZRUDP;

// What a reception thread starts from: the play request and the socket that
// joined the task's group before the join answer went out, so that the
// audio sent right after that answer waits in the socket. Owned by the
// thread, socket included.
struct tagVIRTUAL_RECEPTION {
  tagVIRTUAL_PLAY_BLOCK block;
  CZRUDP* udp;
  uint32_t serial;  // of the station's receptions, see CZOD::ReceptionCurrent
};
