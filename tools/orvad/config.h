#pragma once
// The site configuration of orvad: one TOML file.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvad {

struct DeviceConfig {
  int id = 0;
  std::string type;  // zod2, zod3, vuma, qel, virtual, intercom
  int libraryType = 0;
  std::string address;
  std::string name;
};

// One station zone: station id and zone 1 to 8.
struct ZoneRef {
  int device = 0;
  int zone = 0;
  bool operator<(const ZoneRef& o) const {
    return device != o.device ? device < o.device : zone < o.zone;
  }
  bool operator==(const ZoneRef& o) const { return device == o.device && zone == o.zone; }
};

struct NamedZone {
  std::string name;
  std::vector<ZoneRef> members;
};

struct ZoneGroup {
  std::string name;
  std::vector<std::string> zones;  // names of zones (or "33:1" items)
  std::vector<ZoneRef> members;    // resolved
};

// One element of a message: exactly one of chime, tone, file, text, silence.
struct Element {
  std::string kind;  // chime, tone, file, text, silence
  std::string text;  // chime name, file path, text to speak
  double value = 0;  // tone frequency or silence seconds
  double seconds = 1.0;
};

struct Message {
  std::string name;
  std::vector<Element> elements;
};

struct ScheduleConfig {
  std::string name;
  std::string cron;
  std::string timezone = "UTC";
  std::string message;
  std::vector<std::string> zones;
  int priority = 100;
  int volume = 100;
  bool enabled = true;
};

struct UserConfig {
  std::string name;
  std::string role;         // viewer, operator, admin
  std::string tokenSha256;  // lower-case hex
};

struct Config {
  std::string path;
  // [site]
  std::string siteName;
  int nodeId = 9500;
  std::string interface;  // empty: the system's choice
  std::string firstMulticast = "225.0.0.1";
  // [api]
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string staticDir;
  std::string mediaDir;
  std::string tlsCert, tlsKey;
  int maxBody = 65536;
  int maxHeader = 8192;
  double rateLimit = 200;  // requests per second per client address
  double rateBurst = 400;
  int maxConnections = 512;
  // [log]
  std::string database = "orvad-events.db";
  double retentionDays = 90;
  // [safety]
  std::string multicastCheck = "refuse";  // refuse, warn, off
  int multicastListenMs = 1500;
  double confirmSeconds = 5;
  int vaZoneState = 8;
  // The rest.
  std::vector<DeviceConfig> devices;
  std::vector<NamedZone> zones;
  std::vector<ZoneGroup> groups;
  std::vector<Message> messages;
  std::vector<ScheduleConfig> schedules;
  std::vector<UserConfig> users;

  const DeviceConfig* FindDevice(int id) const;
  const NamedZone* FindZone(const std::string& name) const;
  const ZoneGroup* FindGroup(const std::string& name) const;
  const Message* FindMessage(const std::string& name) const;
};

// Reads and checks a configuration. On failure `problems` holds one line per
// problem, "FILE:LINE: what".
bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* problems);
bool ParseConfigText(const std::string& text, const std::string& name, Config* out,
                     std::vector<std::string>* problems);

// Parses one zone item ("33:1", "33:1-3", "33") against the devices.
bool ParseZoneItem(const std::string& item, const Config& config, std::vector<ZoneRef>* out,
                   std::string* error);

// Resolves a list of zone names, groups, station items, zone strings or "all"
// into station zones (sorted, unique).
bool ResolveZones(const std::vector<std::string>& items, const Config& config,
                  std::vector<ZoneRef>* out, std::string* error);

// The library's zone string for a set of station zones: "002103;..." .
std::string ZoneString(const std::vector<ZoneRef>& zones);

// Five or six cron fields; false with a reason otherwise.
bool CheckCron(const std::string& cron, std::string* error);

std::string Sha256Hex(const std::string& data);

}  // namespace orvad
