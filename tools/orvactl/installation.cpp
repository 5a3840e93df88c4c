/*
 * Turns command-line and config-file text into an Installation, and zone arguments into zone
 * strings checked against it. Device flags and config lines both go through ParseDeviceEntry, so
 * they obey the same checks. ParseZones needs the device list filled beforehand, because it looks
 * up each station it is given with IsZoneStation. Functions that take an error pointer return
 * false with a one-line reason in it, and a device or installation being filled may be partly
 * written by then.
 */
#include "installation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvactl {

namespace {

// The index in this table is the type number, so the order matters: ParseType and TypeName both
// rely on it, and their upper bound of 10 must follow the table's length.
const char* const kTypeNames[] = {"zod2", "zod3", "vuma", "qel", "type4", "type5",
                                  "type6", "type7", "type8", "virtual", "intercom"};

bool ParseType(const std::string& text, int* out) {
  for (int i = 0; i <= 10; ++i)
    if (text == kTypeNames[i]) {
      *out = i;
      return true;
    }
  return ParseInt(text, 0, 10, out);
}

// Keeps empty items. getline yields nothing after a trailing separator, so that last item is added
// by hand: "40:virtual:" gives three fields, the last one empty. Empty text gives no items at all.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

bool IsHex(const std::string& s) {
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

}  // namespace

// The pointer goes into the devices vector, so adding a device may invalidate it. With duplicate
// ids the first entry wins.
const DeviceEntry* Installation::Find(int id) const {
  for (const DeviceEntry& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

bool Installation::IsZoneStation(int id) const {
  const DeviceEntry* d = Find(id);
  return d && (d->type == 0 || d->type == 1 || d->type == 9);
}

std::string TypeName(int type) {
  return type >= 0 && type <= 10 ? kTypeNames[type] : std::to_string(type);
}

// Accepts the text only if strtol consumes it to the end and the value lies in lo to hi; otherwise
// *out is untouched. Empty text is refused first, since strtol would read it as 0. errno is
// cleared because strtol sets it on overflow but does not reset it on success. Both bounds must
// fit an int.
bool ParseInt(const std::string& text, long lo, long hi, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseDeviceEntry(const std::string& text, DeviceEntry* out, std::string* error) {
  std::vector<std::string> f = Split(text, ':');
  // A missing address becomes an empty third field, so the address rule further down can decide by
  // type.
  if (f.size() == 2) f.push_back("");
  if (f.size() != 3) {
    *error = "bad device '" + text + "' (expected ID:TYPE:IP)";
    return false;
  }
  if (!ParseInt(f[0], 1, 99999, &out->id)) {
    *error = "bad device id '" + f[0] + "' in '" + text + "'";
    return false;
  }
  if (!ParseType(f[1], &out->type)) {
    *error = "bad device type '" + f[1] +
             "' (0 to 10 or zod2, zod3, vuma, qel, virtual, intercom)";
    return false;
  }
  out->ip = f[2];
  // Types 9 and 10 (virtual, intercom) may go without an address. For the others only its presence
  // is checked, not its form.
  if (out->ip.empty() && out->type != 9 && out->type != 10) {
    *error = "device " + f[0] + " needs an address (ID:TYPE:IP)";
    return false;
  }
  return true;
}

// Devices are appended to *out, while a repeated node, multicast or nic line replaces the earlier
// value.
bool LoadConfig(const std::string& path, Installation* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open the configuration file";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
      // key=value fields belong to other readers of the file (the simulator).
      if (words.size() >= 4 && w.find('=') != std::string::npos) continue;
      words.push_back(w);
    }
    if (words.empty()) continue;
    // Padding to four words keeps the reads below in range and turns a missing field into an empty
    // string, which the branches test.
    words.resize(std::max<size_t>(words.size(), 4));
    const std::string key = words[0], a = words[1], b = words[2], c = words[3];
    const std::string extra = words.size() > 4 ? words[4] : "";
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (key == "device") {
      DeviceEntry d;
      // Rejoining the words gives the form of the --device flag: "device 40 virtual" becomes
      // "40:virtual:", whose empty address is fine for type 9.
      if (!ParseDeviceEntry(a + ":" + b + ":" + c, &d, error) || !extra.empty()) {
        *error = where + (extra.empty() ? *error : "too many fields");
        return false;
      }
      out->devices.push_back(d);
    } else if (key == "node" && !a.empty() && b.empty()) {
      if (!ParseInt(a, 9500, 9999, &out->nodeId)) {
        *error = where + "node id must be 9500 to 9999";
        return false;
      }
    } else if (key == "multicast" && !a.empty() && b.empty()) {
      out->firstMulticast = a;
    } else if (key == "nic" && !a.empty() && b.empty()) {
      out->nic = a;
    } else {
      *error = where + "unknown line '" + key + "' (device, node, multicast, nic)";
      return false;
    }
  }
  return true;
}

bool ParseZones(const std::string& text, const Installation& inst, std::string* zones,
                std::string* error) {
  std::string t = text;
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.empty()) {
    *error = "empty zone list";
    return false;
  }
  if (t == "all" || t == "FFFFFF" || t == "FFFFFF;") {
    bool any = false;
    for (const DeviceEntry& d : inst.devices) any = any || inst.IsZoneStation(d.id);
    if (!any) {
      *error = "zones 'all': the installation has no zone control station";
      return false;
    }
    *zones = "FFFFFF";
    return true;
  }
  std::string out;
  // Six hex digits without a semicolon also count as a ready entry, so "0021FF" is read as station
  // 33 with mask 0xFF and not as a decimal station number.
  const bool raw = t.find(';') != std::string::npos || (t.size() == 6 && IsHex(t));
  std::vector<std::string> entries = Split(t, raw ? ';' : '+');
  if (raw && entries.size() > 1 && entries.back().empty()) entries.pop_back();  // final ";"
  for (const std::string& entry : entries) {
    int station = 0;
    unsigned mask = 0;
    if (raw) {
      if (entry.size() != 6 || !IsHex(entry)) {
        *error = "bad zone entry '" + entry + "' (6 hex digits: station id and zone mask)";
        return false;
      }
      station = static_cast<int>(strtol(entry.substr(0, 4).c_str(), nullptr, 16));
      mask = static_cast<unsigned>(strtol(entry.substr(4).c_str(), nullptr, 16));
      if (mask == 0) {
        *error = "bad zone entry '" + entry + "' (the zone mask is 0)";
        return false;
      }
    } else {
      const size_t colon = entry.find(':');
      if (!ParseInt(entry.substr(0, colon), 1, 999, &station)) {
        *error = "bad station '" + entry.substr(0, colon) + "' in zones (1 to 999)";
        return false;
      }
      if (colon == std::string::npos || entry.substr(colon + 1) == "all") {
        mask = 0xFF;
      } else {
        for (const std::string& part : Split(entry.substr(colon + 1), ',')) {
          const size_t dash = part.find('-');
          int from = 0, to = 0;
          // A single zone is treated as a range of one; the comma expression copies it to the
          // upper end and yields true.
          const bool ok = dash == std::string::npos
                              ? ParseInt(part, 1, 8, &from) && (to = from, true)
                              : ParseInt(part.substr(0, dash), 1, 8, &from) &&
                                    ParseInt(part.substr(dash + 1), 1, 8, &to) && from <= to;
          if (!ok) {
            *error = "bad zone '" + part + "' for station " + std::to_string(station) +
                     " (zones 1 to 8, e.g. 1,3-5)";
            return false;
          }
          // Zone z is bit z-1, and the parts are combined: "33:1-3,5" sets bits 0, 1, 2 and 4,
          // mask 0x17, which is written as "002117;".
          for (int z = from; z <= to; ++z) mask |= 1u << (z - 1);
        }
      }
    }
    // Both forms pass this check, so a ready string cannot name a station the installation lacks.
    if (!inst.IsZoneStation(station)) {
      *error = "unknown device " + std::to_string(station) +
               " in zones (not a zone control station of the installation)";
      return false;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%04X%02X;", static_cast<unsigned>(station), mask);
    out += buf;
  }
  if (out.empty()) {
    *error = "empty zone list";
    return false;
  }
  *zones = out;
  return true;
}

}  // namespace orvactl
