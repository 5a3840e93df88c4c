/*
 * Defines the byte-packed records that carry volume requests, queued read-backs and received
 * readings, plus the conversion from a raw level to a host volume. Packing removes all padding,
 * and the assertions below pin the resulting sizes and offsets, so a changed field stops the build
 * instead of silently moving the others.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// Volume records. Host volumes run 0 to 19; the wire carries levels
// (19 - volume), and level 255 means "no value" or "leave unchanged".
#pragma pack(push, 1)
struct tagADJUST_DEVICE_VOLUME_REQ_V2 {
  uint32_t deviceId;
  uint8_t channel;  // 0 to 3
  uint8_t level;    // 0 to 19
};

struct tagADJUST_DEVICE_VOLUME_REQ_V3 {
  uint32_t deviceId;
  // One entry more than the ten levels that a V3 reading holds.
  uint8_t levels[11];
};

// A read-back queued by an acknowledgement; selector 0 reads V2, 1 reads V3.
struct tagGETVOLUME_PARAM {
  uint32_t deviceId;
  uint8_t selector;
  // Holds the same whole second as queuedAtSec; the check for a due entry uses the Sec and Usec
  // pair.
  int64_t queuedAt;
  int64_t queuedAtSec;
  int64_t queuedAtUsec;
};

struct tagZOD_GETVOLUME_V2 {
  uint8_t state;
  uint8_t levels[4];
  uint8_t unused[2];
  uint32_t deviceId;
  // Comes from SteadySeconds, so compare it only with values of that clock.
  int64_t receivedAt;
};

struct tagZOD_GETVOLUME_V3 {
  uint8_t state;
  uint8_t levels[10];
  uint8_t unused;
  uint32_t deviceId;
  int64_t receivedAt;
};
#pragma pack(pop)

// 4 + 1 + 1 bytes; without packing, the alignment of deviceId would usually round this up to 8.
static_assert(sizeof(tagADJUST_DEVICE_VOLUME_REQ_V2) == 6, "V2 request size");
static_assert(offsetof(tagADJUST_DEVICE_VOLUME_REQ_V2, channel) == 4, "V2 channel offset");
static_assert(offsetof(tagADJUST_DEVICE_VOLUME_REQ_V2, level) == 5, "V2 level offset");
static_assert(sizeof(tagADJUST_DEVICE_VOLUME_REQ_V3) == 15, "V3 request size");
static_assert(offsetof(tagADJUST_DEVICE_VOLUME_REQ_V3, levels) == 4, "V3 levels offset");
// 4 + 1 + 3 * 8 bytes. The 64-bit fields start at odd offsets such as 5, so read them through the
// struct and not through a plain int64_t pointer.
static_assert(sizeof(tagGETVOLUME_PARAM) == 29, "read-back entry size");
static_assert(offsetof(tagGETVOLUME_PARAM, selector) == 4, "selector offset");
static_assert(offsetof(tagGETVOLUME_PARAM, queuedAt) == 5, "queuedAt offset");
static_assert(offsetof(tagGETVOLUME_PARAM, queuedAtSec) == 13, "queuedAtSec offset");
static_assert(offsetof(tagGETVOLUME_PARAM, queuedAtUsec) == 21, "queuedAtUsec offset");
static_assert(sizeof(tagZOD_GETVOLUME_V2) == 19, "V2 reading size");
static_assert(offsetof(tagZOD_GETVOLUME_V2, levels) == 1, "V2 levels offset");
static_assert(offsetof(tagZOD_GETVOLUME_V2, unused) == 5, "V2 unused offset");
static_assert(offsetof(tagZOD_GETVOLUME_V2, deviceId) == 7, "V2 deviceId offset");
static_assert(offsetof(tagZOD_GETVOLUME_V2, receivedAt) == 11, "V2 receivedAt offset");
// 1 + 10 + 1 + 4 + 8 bytes.
static_assert(sizeof(tagZOD_GETVOLUME_V3) == 24, "V3 reading size");
static_assert(offsetof(tagZOD_GETVOLUME_V3, levels) == 1, "V3 levels offset");
static_assert(offsetof(tagZOD_GETVOLUME_V3, unused) == 11, "V3 unused offset");
static_assert(offsetof(tagZOD_GETVOLUME_V3, deviceId) == 12, "V3 deviceId offset");
static_assert(offsetof(tagZOD_GETVOLUME_V3, receivedAt) == 16, "V3 receivedAt offset");

// Host volume of one raw level: 19 - level, or -1 for 255.
inline int VolumeFromLevel(uint8_t level) { return level == 255 ? -1 : 19 - level; }
