#pragma once

#include <stddef.h>
#include <stdint.h>

// Records of the paging-station client, copied by value in and out of the
// lists of CVUMA.
#pragma pack(push, 1)
// Status of one station: the nine bytes of its 0x8700 answer in wire order.
struct tagVUMA_QUERYSTATUS {
  int32_t deviceId;
  uint8_t state;      // 255 offline (written by the library only)
  uint8_t talkState;  // 0 ringing, 1 in a call, 2 idle
  uint8_t reserved[2];
  uint16_t statusWord1;
  uint16_t statusWord2;
  uint8_t statusByte;
  int64_t lastUpdate;  // calendar seconds
};

struct tagVUMA_TASK_RESULT {
  int32_t deviceId;
  uint32_t payloadWord;
  uint16_t result;  // 1 accepted
  int64_t receivedAt;
};

struct tagMONITOR_RESPONSE {
  int32_t deviceId;
  int16_t result;  // 1 accepted
  int64_t receivedAt;
};

// Present while the station's push-to-talk receiving thread runs.
struct tagVUMA_MONITOR_PTT {
  int32_t deviceId;
  int64_t createdAt;
};

// The zone a station was last told to monitor, so that a stop names it.
struct tagVUMA_MONITOR_ZONE {
  int32_t deviceId;
  int32_t zodId;
  int32_t zone;
  int64_t createdAt;
};
#pragma pack(pop)

static_assert(sizeof(tagVUMA_QUERYSTATUS) == 21, "status record size");
static_assert(offsetof(tagVUMA_QUERYSTATUS, state) == 4, "state offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, talkState) == 5, "talkState offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, reserved) == 6, "reserved offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, statusWord1) == 8, "statusWord1 offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, statusWord2) == 10, "statusWord2 offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, statusByte) == 12, "statusByte offset");
static_assert(offsetof(tagVUMA_QUERYSTATUS, lastUpdate) == 13, "lastUpdate offset");
static_assert(sizeof(tagVUMA_TASK_RESULT) == 18, "task result size");
static_assert(offsetof(tagVUMA_TASK_RESULT, payloadWord) == 4, "payloadWord offset");
static_assert(offsetof(tagVUMA_TASK_RESULT, result) == 8, "result offset");
static_assert(offsetof(tagVUMA_TASK_RESULT, receivedAt) == 10, "receivedAt offset");
static_assert(sizeof(tagMONITOR_RESPONSE) == 14, "monitor response size");
static_assert(offsetof(tagMONITOR_RESPONSE, result) == 4, "monitor result offset");
static_assert(offsetof(tagMONITOR_RESPONSE, receivedAt) == 6, "monitor receivedAt offset");
static_assert(sizeof(tagVUMA_MONITOR_PTT) == 12, "ptt flag size");
static_assert(offsetof(tagVUMA_MONITOR_PTT, createdAt) == 4, "ptt createdAt offset");
static_assert(sizeof(tagVUMA_MONITOR_ZONE) == 20, "monitor zone size");
static_assert(offsetof(tagVUMA_MONITOR_ZONE, zodId) == 4, "zodId offset");
static_assert(offsetof(tagVUMA_MONITOR_ZONE, zone) == 8, "zone offset");
static_assert(offsetof(tagVUMA_MONITOR_ZONE, createdAt) == 12, "monitor createdAt offset");

// Payload of the status answer 0x8700.
const size_t kVumaStatusBytes = 9;
const uint8_t kVumaStateOffline = 255;
const uint8_t kVumaTalkIdle = 2;
