/*
 * Sends zone, audio, emergency and query commands to devices, and offers part of this to C callers
 * through the Orva_ functions. Close and emergency commands return right after the send. The
 * version and multicast queries instead send and then poll a list that the matching response
 * handler fills, until an answer turns up, the time runs out or the app stops. Both lists are
 * guarded by responseLock, which the pollers release between looks so that the handlers can
 * append.
 */
#include <string.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/export_frame.h"
#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_string.h"
#include "kit/zr_time.h"
#include "protocol/command_codes.h"
#include "registry/device.h"
#include "zod/zod.h"

namespace {

bool IsStationId(long long id) { return id >= 1 && id <= 999; }

// Stale from exactly 120 seconds on: an age of 119 is kept, 120 is not. Both times must come from
// SteadySeconds.
bool IsStale(int64_t receivedAt, int64_t now) {
  return std::difftime(static_cast<time_t>(now), static_cast<time_t>(receivedAt)) >= 120.0;
}

// The caller must hold the lock that guards the list. erase returns the next element, so the
// iterator advances only when nothing was removed.
template <typename List>
void PurgeStale(List& list) {
  const int64_t now = SteadySeconds();
  for (auto it = list.begin(); it != list.end();) {
    if (IsStale(it->receivedAt, now))
      it = list.erase(it);
    else
      ++it;
  }
  // Swapping with a fresh list lets go of storage that an emptied container may keep.
  if (list.empty()) List().swap(list);
}

// Text of a zero-terminated field of fixed width.
std::string FieldText(const unsigned char* field, int width) {
  // A field filled to its full width needs no terminator; the width then ends the text.
  size_t n = 0;
  while (n < static_cast<size_t>(width) && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

// Returns 1 when the packet was handed to the socket object and 0 when there is no app or no UDP
// object. Note that SendVolumeCommand and SendEmergency use 0 for success instead.
int CZOD::SendToDevice(int deviceId, const unsigned char* wire, size_t length) {
  if (app_ == nullptr) return 0;
  std::shared_ptr<CZRUDP> udp = app_->device.GetDeviceUDP(deviceId);
  if (!udp) return 0;
  CZRSemLocker locker(&app_->sendLock);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(length));
  return 1;
}

// The mask must have a bit set within its low eight, so 1 to 255 pass. Returns 1 if sent, 0 if
// refused or not sent.
int CZOD::ZOD_Request_CloseZones(int zodId, unsigned short zoneMask) {
  if (!IsStationId(zodId) || zoneMask == 0 || zoneMask > 255 || app_ == nullptr) return 0;
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app_->nodeId.load(), static_cast<unsigned int>(zodId),
                        orva::kCmdCloseZones, 12);
  PutLE32(packet.payload, zoneMask);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  return SendToDevice(zodId, wire, sizeof(wire));
}

int CZOD::ZOD_Request_CloseAudio(int zodId, unsigned int taskId) {
  if (!IsStationId(zodId) || app_ == nullptr) return 0;
  // Assembled field by field: stations expect version 0 in this one.
  _vox_cmd_packet_t packet;
  // Clears the fields that are not assigned below, which is what makes the version 0.
  memset(&packet, 0, sizeof(packet));
  packet.magic = kVoxMagic;
  packet.sourceId = app_->nodeId.load();
  packet.targetId = static_cast<uint32_t>(zodId);
  packet.command = orva::kCmdCloseAudio;
  // Two 32-bit words: the task id at offset 0 and the constant at offset 4.
  packet.payloadLength = 8;
  PutLE32(packet.payload, taskId);
  PutLE32(packet.payload + 4, 3);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  return SendToDevice(zodId, wire, sizeof(wire));
}

namespace {

// Shared by enter and exit, which differ only in the command code. Returns 0 when sent and -1
// otherwise; priority is checked as an int before it is narrowed for ConvertPriority.
int SendEmergency(COrvaControlApp* app, int zodId, int priority, uint16_t command) {
  if (app == nullptr || !IsStationId(zodId) || priority < 1 || priority > 255) return -1;
  std::shared_ptr<CZRUDP> udp = app->device.GetDeviceUDP(zodId);
  if (!udp) return -1;
  // Read once, so the header and the payload carry the same id even if the atomic changes
  // meanwhile.
  const uint32_t nodeId = app->nodeId.load();
  _vox_cmd_packet_t packet;
  // Six payload bytes: the node id in 0 to 3, the converted priority in 4 and 5.
  FillOrvaPackageHeader(packet, nodeId, static_cast<unsigned int>(zodId), command, 6);
  PutLE32(packet.payload, nodeId);
  PutLE16(packet.payload + 4, CZOD::ConvertPriority(static_cast<unsigned short>(priority)));
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  CZRSemLocker locker(&app->sendLock);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));
  return 0;
}

}  // namespace

int CZOD::ZOD_Request_EnterEmergency(int zodId, int priority) {
  return SendEmergency(app_, zodId, priority, orva::kCmdEnterEmergency);
}

int CZOD::ZOD_Request_ExitEmergency(int zodId, int priority) {
  return SendEmergency(app_, zodId, priority, orva::kCmdExitEmergency);
}

void CZOD::DEV_Response_GetVersion(_vox_cmd_packet_t* packet) {
  if (packet == nullptr) return;
  const uint32_t source = packet->sourceId;
  // Accepts ids 1 to 999, 5000 to 5999 and 7000 to 7999; an answer from 6000, say, is dropped.
  const bool known = IsStationId(source) || (source >= 5000 && source <= 5999) ||
                     (source >= 7000 && source <= 7999);
  if (!known) return;
  tagQUERY_DEVICE_VERSION_RSP record;
  memset(&record, 0, sizeof(record));
  // Stored as raw bytes; Orva_GetDeviceVersion cuts out the text fields later.
  memcpy(record.versionData, packet->payload, kVersionPayloadBytes);
  record.deviceId = source;
  record.receivedAt = SteadySeconds();
  CZRSemLocker locker(&responseLock);
  // At kMaxAnswers entries the oldest gives way, so answers nobody collects cannot pile up.
  if (versionResponses.size() > kMaxAnswers - 1) versionResponses.pop_front();
  versionResponses.push_back(record);
}

// Blocks the calling thread while it polls. Returns 0 with the answer, -3 if the request could not
// be sent, and -2 if time ran out or the app is stopping. out may be null, in which case the
// answer is still removed from the list.
int CZOD::GetDeviceVersion(int deviceId, tagQUERY_DEVICE_VERSION_RSP* out) {
  if (app_ == nullptr) return -3;
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app_->nodeId.load(), static_cast<unsigned int>(deviceId),
                        orva::kCmdGetVersion, 4);
  PutLE32(packet.payload, static_cast<uint32_t>(deviceId));
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  if (SendToDevice(deviceId, wire, sizeof(wire)) == 0) return -3;
  {
    CZRSemLocker locker(&responseLock);
    // Runs after the send, yet cannot lose a quick reply, because only entries at least 120
    // seconds old go.
    PurgeStale(versionResponses);
  }
  CZRTime watch;
  watch.TimeStart();
  for (;;) {
    {
      CZRSemLocker locker(&responseLock);
      // Searches from the back, so the newest answer of this device wins.
      for (auto it = versionResponses.rbegin(); it != versionResponses.rend(); ++it) {
        if (it->deviceId != static_cast<uint32_t>(deviceId)) continue;
        if (out != nullptr) *out = *it;
        // A reverse iterator's base() lies one past its element. With three entries, the newest
        // has index 2 and base() gives 3, so stepping on once gives 2, the one to erase. The copy
        // above must come first.
        versionResponses.erase(std::next(it).base());
        return 0;
      }
    }
    // Checked after the search, so the list is looked at least once even when the app is already
    // stopping.
    if (watch.TimeEnd() > 3999 || app_->Stopping()) return -2;
    app_->sleepSem.TryLock_ms(10);
  }
}

void CZOD::ZOD_Response_GetZoneMCastIP(_vox_cmd_packet_t* packet) {
  if (packet == nullptr) return;
  tagQUERY_ZONE_MCAST_IP_RSP record;
  memset(&record, 0, sizeof(record));
  record.state = packet->payload[0];
  // Sixteen little-endian words follow the state byte, so they are unaligned: word 0 is at bytes 1
  // to 4, word 15 at bytes 61 to 64.
  for (int i = 0; i < 16; ++i) record.zoneStreams[i] = GetLE32(packet->payload + 1 + 4 * i);
  record.zodId = packet->sourceId;
  record.receivedAt = SteadySeconds();
  record.used = 0;
  CZRSemLocker locker(&responseLock);
  if (zoneMcastResponses.size() > kMaxAnswers - 1) zoneMcastResponses.pop_front();
  zoneMcastResponses.push_back(record);
}

// Blocks like GetDeviceVersion but reports through error: -3 for a null out, -9 when time ran out
// or the app is stopping. If the app is absent or the send fails, it returns false with error
// still 0, so test the return value and not only error.
bool CZOD::ZOD_Request_GetZoneMCastIP(int zodId, tagQUERY_ZONE_MCAST_IP_RSP* out, int& error) {
  error = 0;
  if (out == nullptr) {
    error = -3;
    return false;
  }
  // On failure the caller is left with a zeroed record that carries just the requested id.
  memset(out, 0, sizeof(*out));
  out->zodId = static_cast<uint32_t>(zodId);
  if (app_ == nullptr) return false;
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app_->nodeId.load(), static_cast<unsigned int>(zodId),
                        orva::kCmdGetZoneMcastIp, 0);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  {
    CZRSemLocker locker(&responseLock);
    PurgeStale(zoneMcastResponses);
  }
  if (SendToDevice(zodId, wire, sizeof(wire)) == 0) return false;
  CZRTime watch;
  watch.TimeStart();
  for (;;) {
    {
      CZRSemLocker locker(&responseLock);
      for (auto it = zoneMcastResponses.rbegin(); it != zoneMcastResponses.rend(); ++it) {
        // Entries are stored with used at 0; any other value makes the search pass over them.
        if (it->zodId != static_cast<uint32_t>(zodId) || it->used != 0) continue;
        *out = *it;
        zoneMcastResponses.erase(std::next(it).base());
        return true;
      }
    }
    if (watch.TimeEnd() > 3999 || app_->Stopping()) {
      error = -9;
      return false;
    }
    app_->sleepSem.TryLock_ms(10);
  }
}

extern "C" {

// Takes items separated by ";", each six characters: four for the device id, two for the zone
// mask. "001205" splits into "0012" and "05". Returns 0 once the string is accepted; the results
// of the single sends are not gathered. Exceptions end in the catch, so none crosses the C
// interface.
ORVA_EXPORT int Orva_CloseZones(const char* zones) {
  try {
    ORVA_FRAME();
    if (zones == nullptr) return -1;
    std::string text = zones;
    if (g_app.device.IsZoneStringValid(text) != 1) return -1;
    std::vector<std::string> items;
    zrstring().SplitStringToVector(text, ";", items);
    for (const std::string& item : items) {
      // Skips pieces of any other length, such as an empty one.
      if (item.size() != 6) continue;
      const unsigned int id = HSTR2DWORD(item.substr(0, 4));
      const unsigned int mask = HSTR2DWORD(item.substr(4, 2));
      if (mask >= 1 && mask <= 255)
        g_app.zod.ZOD_Request_CloseZones(static_cast<int>(id), static_cast<unsigned short>(mask));
    }
    g_app.log.PushLogF("", 0, "Orva_CloseZones('%s')", text.c_str());
    return 0;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_EnterVAMode(int zodId, int priority) {
  try {
    ORVA_FRAME();
    return g_app.zod.ZOD_Request_EnterEmergency(zodId, priority);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_ExitVAMode(int zodId, int priority) {
  try {
    ORVA_FRAME();
    return g_app.zod.ZOD_Request_ExitEmergency(zodId, priority);
  } catch (...) {
    return -1;
  }
}

// Returns the length of the full text, even if the buffer held less or was null. Negative results
// are -1 for an unknown device or an exception, and -2 or -3 passed on from the query.
ORVA_EXPORT int Orva_GetDeviceVersion(int deviceId, char* buffer, int bufferSize) {
  try {
    ORVA_FRAME();
    // Cleared before anything can fail, so an error leaves an empty string in the buffer.
    if (buffer != nullptr && bufferSize > 0) memset(buffer, 0, static_cast<size_t>(bufferSize));
    const int type = g_app.device.GetDeviceType(deviceId);
    if (type == -1) return -1;
    std::string text;
    // These two types are answered from the SDK's own version, without asking a device.
    if (type == 9 || type == 10) {
      text = std::string("APP:") + ORVA_SDK_VERSION;
    } else {
      tagQUERY_DEVICE_VERSION_RSP record;
      const int r = g_app.zod.GetDeviceVersion(deviceId, &record);
      if (r < 0) return r;
      const std::string kernel =
          FieldText(record.versionData + kVersionKernelOffset, kVersionKernelBytes);
      const std::string app = FieldText(record.versionData + kVersionAppOffset, kVersionAppBytes);
      const std::string mcu = FieldText(record.versionData + kVersionMcuOffset, kVersionMcuBytes);
      // Types 0, 1 and 3 report an MCU part and type 2 does not; another type that answers gives
      // an empty text and the result 0.
      if (type == 0 || type == 1 || type == 3)
        text = "APP:" + app + ", MCU:" + mcu + ", Kernel:" + kernel;
      else if (type == 2)
        text = "APP:" + app + ", Kernel:" + kernel;
    }
    if (buffer != nullptr && bufferSize >= 1) {
      // Keeps one byte for the terminator: a 20-character text and bufferSize 8 copy 7 characters,
      // put the zero at index 7 and return 20.
      const size_t n = text.size() < static_cast<size_t>(bufferSize - 1)
                           ? text.size()
                           : static_cast<size_t>(bufferSize - 1);
      memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
