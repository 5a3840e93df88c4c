#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/zr_sem.h"
#include "kit/zr_udp.h"
#include "orvasdk.h"

class COrvaControlApp;

// One registered device. The socket is shared: a sender that fetched it
// keeps it alive while the device is being removed.
struct tagDEVICE_INFO {
  int32_t deviceId;
  int32_t deviceType;
  char ipAddress[50];
  char pttMulticastIp[50];
  std::shared_ptr<CZRUDP> udpSocket;

  bool operator==(int id) const { return deviceId == id; }
};

// Family of an id by range alone: 1 ZOD, 2 VUMA, 3 QEL, -1 none.
ORVA_EXPORT int GetDevTypeFromDevID(int deviceId);

// The device registry: ids, types, addresses and command sockets of the
// devices the host declared, and the zone-string format.
class ORVA_EXPORT CDevice {
 public:
  static constexpr size_t kMaxDevices = 500;
  static constexpr size_t kMaxZoneStringLength = 102400;

  CDevice();
  virtual ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  void Initialization(COrvaControlApp* app);

  int AddDevice(int deviceId, int deviceType, const char* ip);
  int RemoveDevice(int deviceId);
  // "id   type address;" per device, after sorting the list by id for good.
  std::string GetDeviceList();
  std::vector<tagDEVICE_INFO> CopyDevices();

  std::string GetDeviceIP(int deviceId);
  // 1 if registered, else -1.
  int IsDeviceIDValid(int deviceId);
  int GetDeviceType(int deviceId);
  // The device's socket, or null (unregistered, or a device the library
  // plays itself). Callers send on it under sendLock.
  std::shared_ptr<CZRUDP> GetDeviceUDP(int deviceId);
  // False when deviceId names a registered device whose address is not
  // senderIp: such a datagram impersonates the device.
  bool IsSenderAccepted(uint32_t deviceId, const std::string& senderIp);

  std::string GetAllZones();
  // 1 if valid, else 0; strips spaces and expands "FFFFFF" in place.
  int IsZoneStringValid(std::string& zones);

  std::vector<tagDEVICE_INFO> GetAllVUMADevices();
  void UpdateVUMAMulticastIP(int deviceId, const std::string& ip);
  std::string GetVUMAPTTMulticastIP(int deviceId);
  // Hands a paging station's push-to-talk reception to a new group (device_ptt.cpp).
  int SetVUMAPTTMulticastIP(int stationId, std::string& address);

  static bool IsZodType(int deviceType) {
    return deviceType == 0 || deviceType == 1 || deviceType == 9;
  }

 private:
  COrvaControlApp* app_;
  CZRSem lock_;
  std::vector<tagDEVICE_INFO> devices_;
  // Serialises push-to-talk hand-overs: at most one receiving thread per station.
  CZRSem pttHandOverLock_;
};
