#pragma once

#include <stdint.h>

// Command codes of the command packet. Requests have the high bit clear;
// responses and reports set kCmdResponseBit. The heartbeat code depends on
// the target's id range (kCmdZodHeartBeat or kCmdVumaHeartBeat).
namespace orva {

const uint16_t kCmdResponseBit = 0x8000;

const uint16_t kCmdCloseAudio = 0x0101;
const uint16_t kCmdCloseZones = 0x0102;
const uint16_t kCmdSetVolumeV2 = 0x0109;
const uint16_t kCmdEnterEmergency = 0x0123;
const uint16_t kCmdExitEmergency = 0x0124;
const uint16_t kCmdZodHeartBeat = 0x0125;
const uint16_t kCmdGetVolumeV2 = 0x0127;
const uint16_t kCmdGetVersion = 0x0132;
const uint16_t kCmdPlayTask = 0x0205;
const uint16_t kCmdSetVolumeV3 = 0x0301;
const uint16_t kCmdGetVolumeV3 = 0x0302;
const uint16_t kCmdGetZoneMcastIp = 0x0303;
const uint16_t kCmdVumaMonitor = 0x030A;
const uint16_t kCmdAddTaskExtend = 0x0313;
const uint16_t kCmdDelTaskExtend = 0x0314;
const uint16_t kCmdVumaHeartBeat = 0x0700;
const uint16_t kCmdIntercomInvite = 0x0701;
const uint16_t kCmdVumaTask = 0x0702;

const uint16_t kRspSetVolumeV2 = 0x8109;
const uint16_t kRspZodHeartBeat = 0x8125;
const uint16_t kRspZodStatus = 0x8126;
const uint16_t kRspGetVolumeV2 = 0x8127;
const uint16_t kRspGetVersion = 0x8132;
const uint16_t kRspPlayTask = 0x8205;
const uint16_t kRspJoinMulticast = 0x8206;
const uint16_t kRspSetVolumeV3 = 0x8301;
const uint16_t kRspGetVolumeV3 = 0x8302;
const uint16_t kRspGetZoneMcastIp = 0x8303;
const uint16_t kRspVumaMonitor = 0x830A;
const uint16_t kRspAddTaskExtend = 0x8313;
const uint16_t kRspDelTaskExtend = 0x8314;
const uint16_t kRspVumaStatus = 0x8700;
const uint16_t kRspIntercom = 0x8701;
const uint16_t kRspVumaTask = 0x8702;

// Every device listens for requests here; every controller for answers.
const int kDevicePort = 28001;
const int kControllerPort = 29001;

}  // namespace orva
