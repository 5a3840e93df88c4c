// The virtual stations' request handlers, fed a run of requests as the
// receiving threads hand them over: each datagram is built, put on the wire
// and read back as a receiver reads it, then dispatched from one of the
// sender addresses. The library plays two virtual stations (900 and 901),
// so requests can move tasks between them. After the run, the status push
// and the client sweep run as their thread would.
//
// Input: records of 4 bytes (sender, request, target, source, each an index
// into the tables below) followed by up to kPayloadBytes of payload; the
// last record takes what is left.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/orva_control_app.h"
#include "harness.h"
#include "protocol/command_codes.h"
#include "protocol/communication.h"
#include "protocol/vox_cmd_packet.h"
#include "zod/zod.h"

namespace {

constexpr int kSecondVirtualStation = 901;
constexpr size_t kPayloadBytes = 72;
// Each request may send an answer: a few per input keep the runs quick.
constexpr size_t kMaxRequests = 8;

const uint16_t kRequests[] = {
    orva::kCmdCloseAudio,      orva::kCmdCloseZones,     orva::kCmdZodHeartBeat,
    orva::kCmdGetVersion,      orva::kCmdPlayTask,       orva::kCmdGetZoneMcastIp,
    orva::kCmdAddTaskExtend,   orva::kCmdDelTaskExtend,
};
const uint32_t kTargets[] = {900, 901, 900, 901, 33, 5500, 9500, 0xFFFFFFFFu};
const uint32_t kSources[] = {9501, 9502, 9501, 33, 5000, 9500, 0, 0xFFFFFFFFu};

template <typename T, size_t N>
T Pick(const T (&table)[N], uint8_t selector) {
  return table[selector % N];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  g_app.device.AddDevice(kSecondVirtualStation, 9, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CZOD& zod = g_app.zod;
  for (size_t n = 0; n < kMaxRequests && size >= 4; ++n) {
    const std::string sender = orva::fuzz::SenderFromByte(data[0]);
    const uint16_t command = Pick(kRequests, data[1]);
    const uint32_t target = Pick(kTargets, data[2]);
    const uint32_t source = Pick(kSources, data[3]);
    data += 4;
    size -= 4;
    const size_t payload = std::min(size, kPayloadBytes);
    _vox_cmd_packet_t packet;
    FillOrvaPackageHeader(packet, source, target, command, static_cast<unsigned short>(payload));
    memcpy(packet.payload, data, payload);
    data += payload;
    size -= payload;
    unsigned char wire[kCmdPacketSize];
    EncodeCmdPacket(packet, wire);
    _vox_cmd_packet_t received;
    DecodeCmdPacket(wire, sizeof(wire), received);
    g_app.communication.ProcessResponse(&received, sender);
  }

  // What the status thread does every 2 s.
  zod.RemoveInvalidVirtualZODClients();
  zod.SendVirtualZODStatus();
  const std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> clients = zod.CopyVirtualClients();
  if (clients.size() > CZOD::kMaxVirtualClients) __builtin_trap();
  for (const tagVIRTUAL_ZOD_CLIENT_SOCKET& c : clients)
    if (memchr(c.clientIp, '\0', sizeof(c.clientIp)) == nullptr) __builtin_trap();
  if (zod.TaskExtendCount() > CZOD::kMaxTaskExtends) __builtin_trap();
  for (int station : {orva::fuzz::kVirtualStation, kSecondVirtualStation}) {
    unsigned short sourceId = 0, taskId = 0;
    unsigned int ip = 0, port = 0;
    zod.GetZoneTask(station, sourceId, taskId, ip, port);
  }
  orva::fuzz::DrainLog();
  return 0;
}
