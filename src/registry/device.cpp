/*
 * Keeps the list of registered devices and answers lookups on it. AddDevice validates a device,
 * creates its command socket and stores it; RemoveDevice takes it out again, and both then inform
 * the status trackers of the application. One lock guards the list: it is taken for each access
 * below and released before calls into the application, and callers get copies or shared sockets,
 * not references into the list. Without an application object devices are still kept, but nothing
 * is logged, greeted or tracked.
 */
#include "registry/device.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "protocol/command_codes.h"

// Looks at the number alone, registered or not, whereas GetDeviceType returns the stored type. A
// type 9 device with id 12 therefore gives 1 here and 9 there.
int GetDevTypeFromDevID(int deviceId) {
  if (deviceId >= 1 && deviceId <= 999) return 1;
  if (deviceId >= 5000 && deviceId <= 5999) return 2;
  if (deviceId >= 7000 && deviceId <= 7999) return 3;
  return -1;
}

CDevice::CDevice() : app_(nullptr) {}

// Sockets that a sender still holds outlive the list, since clearing drops only the registry's
// share.
CDevice::~CDevice() {
  CZRSemLocker locker(&lock_);
  devices_.clear();
}

void CDevice::Initialization(COrvaControlApp* app) { app_ = app; }

namespace {

// Returns null when the id is acceptable. Types 4 to 8 have no range, so any id passes for them.
const char* RangeMessage(int deviceId, int deviceType) {
  switch (deviceType) {
    case 0:
    case 1:
    case 9:
      return deviceId >= 1 && deviceId <= 999 ? nullptr : "Device ID is outoff range 1~999.";
    case 2:
    case 10:
      return deviceId >= 5000 && deviceId <= 5999 ? nullptr
                                                  : "Device ID is outoff range 5000~5999.";
    case 3:
      return deviceId >= 7000 && deviceId <= 7999 ? nullptr
                                                  : "Device ID is outoff range 7000~7999.";
    default:
      return nullptr;
  }
}

}  // namespace

// Returns 0 on success and -1 on refusal. The call is logged before the checks, so refused
// attempts show up too. A null ip counts as an empty address.
int CDevice::AddDevice(int deviceId, int deviceType, const char* ip) {
  const std::string address = ip != nullptr ? ip : "";
  if (app_ != nullptr)
    app_->log.PushLogF("", 0, "Orva_AddDevice(%d, %d, '%s')", deviceId, deviceType,
                       address.c_str());
  auto refuse = [this](const std::string& message) {
    if (app_ != nullptr) app_->log.PushLog("", 4, message);
    return -1;
  };
  if (deviceType < 0 || deviceType > 10) return refuse("Device type is error.");
  if (const char* message = RangeMessage(deviceId, deviceType)) return refuse(message);
  // Types 9 and 10 are played by the library itself: they need no valid address, are stored with
  // the loopback address and keep a null socket.
  const bool played = deviceType == 9 || deviceType == 10;
  if (!played && !IsIPValid(address)) return refuse("Device IP is error.");

  tagDEVICE_INFO info;
  // The arrays are cleared one by one because a memset over the whole struct would also overwrite
  // the shared_ptr. The copy limit of 49 is one less than the array size.
  memset(info.ipAddress, 0, sizeof(info.ipAddress));
  memset(info.pttMulticastIp, 0, sizeof(info.pttMulticastIp));
  info.deviceId = deviceId;
  info.deviceType = deviceType;
  Xstrcpy(info.ipAddress, played ? std::string("127.0.0.1") : address, 49);
  if (!played) {
    info.udpSocket = std::make_shared<CZRUDP>();
    info.udpSocket->set_udp_host(info.ipAddress, orva::kDevicePort);
  }

  // The reason is collected under the lock and logged after it is released. Limit, duplicate
  // checks and insertion share one locked section, so two simultaneous calls cannot both add the
  // same id.
  std::string refusal;
  {
    CZRSemLocker locker(&lock_);
    if (devices_.size() > kMaxDevices - 1) {
      refusal = "Device qty. is up to " + NUM2STR(static_cast<int>(kMaxDevices));
    } else {
      for (const tagDEVICE_INFO& d : devices_) {
        if (d.deviceId == deviceId) {
          refusal = "Device ID is already exists.";
          break;
        }
        // Compares the address as passed in, not the one stored. Played devices added without an
        // address skip the test, so several of them can share the loopback address.
        if (!address.empty() && address == d.ipAddress) {
          refusal = "Device IP is already exists.";
          break;
        }
      }
    }
    if (refusal.empty()) devices_.push_back(info);
  }
  if (!refusal.empty()) return refuse(refusal);

  // Every station gets a status entry from the start and is greeted at once.
  if (app_ != nullptr && deviceId >= 1 && deviceId <= 999) {
    app_->zod.OffLine_ZOD(deviceId);
    app_->zod.SendHeartBeat(deviceId);
  }
  if (app_ != nullptr && deviceType == 2) {
    app_->vuma.OffLine_VUMA(deviceId);
    app_->zod.SendHeartBeat(deviceId);
  }
  return 0;
}

int CDevice::RemoveDevice(int deviceId) {
  // Read before the erase, because the cleanup below still needs the type. An unknown id gives -1,
  // which matches no cleanup branch.
  const int type = GetDeviceType(deviceId);
  int result = -1;
  // The socket dies with its last holder: a sender that fetched it before
  // the removal finishes its send on a live object.
  std::shared_ptr<CZRUDP> released;
  {
    CZRSemLocker locker(&lock_);
    auto it = std::find(devices_.begin(), devices_.end(), deviceId);
    if (it != devices_.end()) {
      released = std::move(it->udpSocket);
      devices_.erase(it);
      result = 0;
    }
  }
  // If this was the last holder, the socket is destroyed here, outside the lock, so other lookups
  // do not wait for it.
  released.reset();
  if (app_ != nullptr) {
    if (IsZodType(type)) app_->zod.RemoveZODStatus(deviceId);
    if (type == 2) app_->vuma.RemoveMonitorZone(deviceId);
    if (result == 0) app_->log.PushLogF("", 0, "Orva_RemoveDevice(%d)", deviceId);
  }
  return result;
}

// The sort also changes the order in which CopyDevices and GetAllZones return devices later. An
// empty registry gives an empty string.
std::string CDevice::GetDeviceList() {
  std::string text;
  CZRSemLocker locker(&lock_);
  std::sort(devices_.begin(), devices_.end(),
            [](const tagDEVICE_INFO& a, const tagDEVICE_INFO& b) { return a.deviceId < b.deviceId; });
  for (const tagDEVICE_INFO& d : devices_) {
    text += NUM2STR(d.deviceId);
    text += "   ";
    text += NUM2STR(d.deviceType);
    text += " ";
    text += d.ipAddress;
    text += ";";
  }
  return text;
}

// The copies share the sockets, so a caller can go through them without the lock and each socket
// stays alive even if its device is removed meanwhile.
std::vector<tagDEVICE_INFO> CDevice::CopyDevices() {
  CZRSemLocker locker(&lock_);
  return devices_;
}

std::string CDevice::GetDeviceIP(int deviceId) {
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), deviceId);
  return it != devices_.end() ? std::string(it->ipAddress) : std::string();
}

// Both results are nonzero, so callers must compare with 1 instead of testing for truth.
int CDevice::IsDeviceIDValid(int deviceId) {
  CZRSemLocker locker(&lock_);
  return std::find(devices_.begin(), devices_.end(), deviceId) != devices_.end() ? 1 : -1;
}

int CDevice::GetDeviceType(int deviceId) {
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), deviceId);
  return it != devices_.end() ? it->deviceType : -1;
}

std::shared_ptr<CZRUDP> CDevice::GetDeviceUDP(int deviceId) {
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), deviceId);
  return it != devices_.end() ? it->udpSocket : nullptr;
}

// Unregistered ids are accepted. For registered ones the addresses are compared as text, so both
// must be written in the same form.
bool CDevice::IsSenderAccepted(uint32_t deviceId, const std::string& senderIp) {
  if (deviceId > 0x7FFFFFFFu) return true;  // no registered id is that large
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), static_cast<int>(deviceId));
  return it == devices_.end() || senderIp == it->ipAddress;
}

std::string CDevice::GetAllZones() {
  std::string zones;
  char entry[16];
  CZRSemLocker locker(&lock_);
  for (const tagDEVICE_INFO& d : devices_) {
    if (!IsZodType(d.deviceType)) continue;
    // Four hex digits of id, then a mask with all eight bits set: station 12 becomes 000CFF; and
    // station 300 becomes 012CFF;.
    snprintf(entry, sizeof(entry), "%04XFF;", static_cast<unsigned int>(d.deviceId));
    zones += entry;
  }
  return zones;
}

// The string may be changed even when the result is 0. The lock is not held throughout;
// GetAllZones and GetDeviceType each take it themselves.
int CDevice::IsZoneStringValid(std::string& zones) {
  zrstring str;
  zones = str.trimString(zones);
  if (zones == "FFFFFF" || zones == "FFFFFF;") zones = GetAllZones();
  // Also catches the expansion of FFFFFF when no station is registered.
  if (zones.empty() || zones.size() > kMaxZoneStringLength) return 0;
  std::vector<std::string> entries;
  str.SplitStringToVector(zones, ";", entries);
  bool stationFound = false;
  for (const std::string& entry : entries) {
    if (entry.size() != 6) return 0;
    // In 000C01 the id is 12 and the mask 1; 000C00 selects nothing and makes the whole string
    // invalid.
    const unsigned int id = HSTR2DWORD(entry.substr(0, 4));
    const unsigned int mask = HSTR2DWORD(entry.substr(4, 2));
    if (mask == 0) return 0;
    // One registered station is enough, and other entries may name unknown ids. Once it is found
    // the lookups stop, but the format of the remaining entries is still checked.
    if (!stationFound && IsZodType(GetDeviceType(static_cast<int>(id)))) stationFound = true;
  }
  return stationFound ? 1 : 0;
}

// Type 10 is left out, although its ids come from the same range.
std::vector<tagDEVICE_INFO> CDevice::GetAllVUMADevices() {
  std::vector<tagDEVICE_INFO> vumas;
  CZRSemLocker locker(&lock_);
  for (const tagDEVICE_INFO& d : devices_)
    if (d.deviceType == 2) vumas.push_back(d);
  return vumas;
}

// An unknown id is ignored. The type is not checked here, but GetVUMAPTTMulticastIP returns the
// address only for type 2.
void CDevice::UpdateVUMAMulticastIP(int deviceId, const std::string& ip) {
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), deviceId);
  if (it != devices_.end()) Xstrcpy(it->pttMulticastIp, ip, 49);
}

// Empty for an unknown id, for another type, and until an address has been set, since AddDevice
// clears the field.
std::string CDevice::GetVUMAPTTMulticastIP(int deviceId) {
  CZRSemLocker locker(&lock_);
  auto it = std::find(devices_.begin(), devices_.end(), deviceId);
  if (it == devices_.end() || it->deviceType != 2) return std::string();
  return it->pttMulticastIp;
}
