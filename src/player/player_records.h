#pragma once

#include <stdint.h>

// One task of the status table; entries are found by task id.
struct tagTASK_STATUS {
  int32_t taskId;
  int16_t status;
  int16_t channelId;
  char mcastIp[50];
  int32_t priority;
  int32_t dryContactOutput;
  int32_t taskSequence;
  uint16_t recovery;
  uint16_t audioSource;
  int32_t auxDeviceId;
  int32_t auxPort;
  // Which start of this id the entry belongs to: a task thread that outlives
  // a stop must not touch the entry of a later start of the same id.
  uint32_t run;

  bool operator==(int id) const { return taskId == id; }
};

// Start record of one task, handed to its thread, which owns and frees it.
struct tagTASK_QUEUE {
  int32_t taskId;
  uint16_t taskSequence;
  uint16_t taskType;
  char* zones;
  uint16_t priority;
  uint16_t recovery;
  uint16_t dryContactOutput;
  uint16_t volume;
  int32_t auxDeviceId;
  int32_t auxPort;
  char mcastIp[50];
  // The status-table run of this start (see tagTASK_STATUS::run).
  uint32_t run;
};

// One of the 200 multicast channels; a taskId below 1 means free.
struct tagPLAY_CHANNEL {
  uint16_t channelId;
  int32_t taskId;
  char mcastIp[50];
};

constexpr uint16_t kTaskTypeNetAux = 2;
constexpr uint16_t kTaskTypeStream = 3;
constexpr uint16_t kAudioSourceStream = 1;
constexpr uint16_t kAudioSourceNetAux = 2;
constexpr int kZoneTextBytes = 102410;
