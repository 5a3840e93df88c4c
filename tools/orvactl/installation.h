#pragma once

#include <string>
#include <vector>

namespace orvactl {

// One device of the installation as the host registers it.
struct DeviceEntry {
  int id = 0;
  int type = 0;
  std::string ip;
};

// The installation and the library settings that orvactl applies before a
// command: from --device flags and a --config file.
struct Installation {
  std::vector<DeviceEntry> devices;
  int nodeId = 0;           // 0: the library's default
  std::string firstMulticast;
  std::string nic;
  bool callbackLog = false;  // the library's per-callback log files

  const DeviceEntry* Find(int id) const;
  bool IsZoneStation(int id) const;  // types 0, 1 and 9
};

// "ID:TYPE:IP" (TYPE a number 0 to 10 or a name such as zod3, vuma).
bool ParseDeviceEntry(const std::string& text, DeviceEntry* out, std::string* error);
// Lines "device ID TYPE [IP]", "node ID", "multicast IP", "nic IP"; # comments.
bool LoadConfig(const std::string& path, Installation* out, std::string* error);
std::string TypeName(int type);

// Turns a zone argument into a zone string the library accepts: "all",
// "33" (every zone of 33), "33:1-3,5" (some zones), stations joined by "+",
// or a ready string of 6-hex-digit entries ("0021FF;0022FF;"). Every named
// station must be a zone control station of the installation.
bool ParseZones(const std::string& text, const Installation& inst, std::string* zones,
                std::string* error);

// Strict integer parsing for arguments.
bool ParseInt(const std::string& text, long lo, long hi, int* out);

}  // namespace orvactl
