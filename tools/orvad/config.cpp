/*
 * Reads the site's TOML file into a Config and checks it as it goes, so that one run reports as
 * many problems as it can. LoadConfig reads the file and hands the text to ParseConfigText, which
 * walks the sections with a Checker; the Checker appends each problem to the caller's list.
 * Sections are read in order of dependence: devices, then zones, groups, messages and schedules,
 * since later ones are looked up in the Config built so far. The caller's Config is replaced only
 * if the problem list is empty at the end. ResolveZones and ZoneString turn written zone items
 * into station and zone pairs, and those into the hexadecimal zone string.
 */
#include "config.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "schedule.h"

namespace orvad {

namespace {

// Collects problems with the file name and line of the node they are about.
class Checker {
 public:
  // Keeps only a pointer to the problem list, so the list must outlive the checker.
  Checker(std::string name, std::vector<std::string>* problems)
      : name_(std::move(name)), problems_(problems) {}

  void Problem(const toml::node* node, const std::string& what) {
    Problem(node ? static_cast<int>(node->source().begin.line) : 0, what);
  }
  void Problem(int line, const std::string& what) {
    problems_->push_back(name_ + ":" + std::to_string(line) + ": " + what);
  }
  // Looks at the whole list, not just at what this checker added: a list that already holds
  // entries when parsing starts makes the parse fail.
  bool ok() const { return problems_->empty(); }

  // Reports keys of `table` that are not in `known`.
  void Known(const toml::table& table, const std::string& where,
             std::initializer_list<const char*> known) {
    // Goes through all keys without stopping, so two misspelt keys in one table give two problems.
    for (const auto& [key, value] : table) {
      bool found = false;
      for (const char* k : known)
        if (key.str() == k) found = true;
      if (!found) Problem(&value, "unknown key '" + std::string(key.str()) + "' in " + where);
    }
  }

  // The readers from here to Strings share one contract. True means the key was present and valid
  // and `out` was set. False means either a problem was reported or an optional key is absent,
  // which is no problem. This one and the scalar readers leave `out` alone on false, so the
  // default in the config struct stays in force.
  bool String(const toml::table& t, const char* key, const std::string& where, std::string* out,
              bool required = false) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) Problem(&t, where + " needs '" + key + "'");
      return false;
    }
    if (!n->is_string()) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be a string");
      return false;
    }
    *out = n->as_string()->get();
    return true;
  }

  bool Int(const toml::table& t, const char* key, const std::string& where, long lo, long hi,
           int* out, bool required = false) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) Problem(&t, where + " needs '" + key + "'");
      return false;
    }
    if (!n->is_integer()) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be an integer");
      return false;
    }
    // The range is checked on the 64-bit value, before narrowing, so that a huge number can't wrap
    // round into the allowed range.
    const int64_t v = n->as_integer()->get();
    if (v < lo || v > hi) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be " + std::to_string(lo) +
                     " to " + std::to_string(hi));
      return false;
    }
    *out = static_cast<int>(v);
    return true;
  }

  bool Number(const toml::table& t, const char* key, const std::string& where, double lo,
              double hi, double* out) {
    const toml::node* n = t.get(key);
    if (!n) return false;
    if (!n->is_number()) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be a number");
      return false;
    }
    // An integer is accepted too, so `rate_limit = 5` works as well as `5.0`.
    const double v = n->is_integer() ? static_cast<double>(n->as_integer()->get())
                                     : n->as_floating_point()->get();
    // Written as a negated "inside" test because TOML allows nan: each comparison with nan is
    // false, so this form refuses it, while `v < lo || v > hi` would let it through.
    if (!(v >= lo && v <= hi)) {
      Problem(n, "'" + std::string(key) + "' in " + where + " is out of range");
      return false;
    }
    *out = v;
    return true;
  }

  bool Bool(const toml::table& t, const char* key, const std::string& where, bool* out) {
    const toml::node* n = t.get(key);
    if (!n) return false;
    if (!n->is_boolean()) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be true or false");
      return false;
    }
    *out = n->as_boolean()->get();
    return true;
  }

  // Unlike the scalar readers, this clears `out` once the value is known to be a list, and a wrong
  // item leaves the items before it in `out`. Use the list only when the result is true. An empty
  // list is valid here; callers that need items check for that themselves.
  bool Strings(const toml::table& t, const char* key, const std::string& where,
               std::vector<std::string>* out, bool required = false) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) Problem(&t, where + " needs '" + key + "'");
      return false;
    }
    const toml::array* a = n->as_array();
    if (!a) {
      Problem(n, "'" + std::string(key) + "' in " + where + " must be a list of strings");
      return false;
    }
    out->clear();
    for (const toml::node& item : *a) {
      if (!item.is_string()) {
        Problem(&item, "'" + std::string(key) + "' in " + where + " must be a list of strings");
        return false;
      }
      out->push_back(item.as_string()->get());
    }
    return true;
  }

  // Every item of an array of tables.
  template <class F>
  void Tables(const toml::table& root, const char* key, F&& each) {
    const toml::node* n = root.get(key);
    if (!n) return;
    const toml::array* a = n->as_array();
    // A section written with single brackets, [device] for [[device]], is a table and not an
    // array, and ends up here.
    if (!a) {
      Problem(n, "'" + std::string(key) + "' must be written [[" + key + "]]");
      return;
    }
    // Counts from 1 and includes items that are refused, so "device 2" in a message is the second
    // one in the file even if the first was bad.
    int index = 0;
    for (const toml::node& item : *a) {
      ++index;
      if (!item.is_table()) {
        Problem(&item, "each '" + std::string(key) + "' must be a table");
        continue;
      }
      each(*item.as_table(), std::string(key) + " " + std::to_string(index));
    }
  }

 private:
  std::string name_;
  std::vector<std::string>* problems_;
};

// Null stands for both an absent section and one of the wrong kind; only the second is reported.
// The caller skips the section in either case and its defaults remain.
const toml::table* Section(Checker& c, const toml::table& root, const char* key) {
  const toml::node* n = root.get(key);
  if (!n) return nullptr;
  if (!n->is_table()) {
    c.Problem(n, "'" + std::string(key) + "' must be a table [" + key + "]");
    return nullptr;
  }
  return n->as_table();
}

// Accepts dotted addresses only. Host names are refused, as nothing is looked up.
bool IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Gives -1 for an unknown name, which the device reader turns into a problem. The numbers are
// compared directly in IdFitsType, ParseZoneItem and ResolveZones, so a new type has to be
// considered in each of them.
int LibraryType(const std::string& type) {
  static const std::map<std::string, int> types = {{"zod2", 0}, {"zod3", 1},   {"vuma", 2},
                                                   {"qel", 3},  {"virtual", 9}, {"intercom", 10}};
  auto it = types.find(type);
  return it == types.end() ? -1 : it->second;
}

// The allowed id ranges don't overlap between the groups of types, so an id such as 5001 can
// belong to a vuma or an intercom but not to a zod2.
bool IdFitsType(int id, int type) {
  switch (type) {
    case 0: case 1: case 9: return id >= 1 && id <= 999;
    case 2: case 10: return id >= 5000 && id <= 5999;
    case 3: return id >= 7000 && id <= 7999;
    default: return false;
  }
}

// The empty string is not hexadecimal. The cast matters because isxdigit is undefined for negative
// values, which a plain char can hold for non-ASCII bytes.
bool IsHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return isxdigit(static_cast<unsigned char>(ch)); });
}

}  // namespace

// This and the other Find methods search linearly and return a pointer into the config's own
// vector, or null. The pointer is good only until that vector grows or the config is replaced.
const DeviceConfig* Config::FindDevice(int id) const {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}
const NamedZone* Config::FindZone(const std::string& name) const {
  for (const auto& z : zones)
    if (z.name == name) return &z;
  return nullptr;
}
const ZoneGroup* Config::FindGroup(const std::string& name) const {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}
const Message* Config::FindMessage(const std::string& name) const {
  for (const auto& m : messages)
    if (m.name == name) return &m;
  return nullptr;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Writes the high half of each byte first, in lower case: byte 0x3F becomes "3f". The 32 bytes
  // give 64 characters, the same form in which the user section stores token_sha256.
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Takes a station alone ("12" is its zones 1 to 8) or with a list of zones and ranges ("12:1-3,5"
// is 1, 2, 3 and 5). Results are appended to `out` in the order written and may repeat, so callers
// sort and deduplicate. On failure `out` can already hold some zones: "12:1,9" adds zone 1 before
// 9 is refused.
bool ParseZoneItem(const std::string& item, const Config& config, std::vector<ZoneRef>* out,
                   std::string* error) {
  const size_t colon = item.find(':');
  const std::string station = item.substr(0, colon);
  // At most four digits, which keeps std::stoi below from overflowing or throwing. It also refuses
  // a sign or a space.
  if (station.empty() || station.size() > 4 ||
      !std::all_of(station.begin(), station.end(), ::isdigit)) {
    *error = "unknown zone '" + item + "'";
    return false;
  }
  const int id = std::stoi(station);
  const DeviceConfig* d = config.FindDevice(id);
  // Only types 0, 1 and 9 have zones here. The device must already be in `config`, so devices have
  // to be read before anything that names a zone.
  if (!d || (d->libraryType != 0 && d->libraryType != 1 && d->libraryType != 9)) {
    *error = "'" + item + "': " + station + " is not a zone control station of the site";
    return false;
  }
  if (colon == std::string::npos) {
    for (int z = 1; z <= 8; ++z) out->push_back({id, z});
    return true;
  }
  std::string rest = item.substr(colon + 1);
  std::stringstream parts(rest);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, ',')) {
    int a = 0, b = 0;
    char dash = 0, extra = 0;
    // The count tells the forms apart: "3" gives 1, "1-3" gives 3, and "1-3x" gives 4 because
    // `extra` catches the trailing character. An empty part, as in "12:1,,2", matches neither
    // accepted form and is refused.
    const int n = sscanf(part.c_str(), "%d%c%d%c", &a, &dash, &b, &extra);
    // The digit test refuses signs and blanks that sscanf would skip or accept. A single zone then
    // becomes a range of one.
    if (n == 1 && part.find_first_not_of("0123456789") == std::string::npos) {
      b = a;
    } else if (!(n == 3 && dash == '-')) {
      *error = "bad zone '" + part + "' in '" + item + "'";
      return false;
    }
    // With a <= b required, checking the low end of `a` and the high end of `b` bounds both. "5-2"
    // fails here too.
    if (a < 1 || b > 8 || a > b) {
      *error = "zones are 1 to 8 in '" + item + "'";
      return false;
    }
    for (int z = a; z <= b; ++z) out->push_back({id, z});
    any = true;
  }
  // "12:" has nothing after the colon, so the loop never ran; without this check it would succeed
  // with no zones.
  if (!any) {
    *error = "bad zone '" + item + "'";
    return false;
  }
  return true;
}

bool ResolveZones(const std::vector<std::string>& items, const Config& config,
                  std::vector<ZoneRef>* out, std::string* error) {
  // The set puts the result in order and drops zones named by more than one item, for example by a
  // group and by a station in it.
  std::set<ZoneRef> set;
  for (const std::string& item : items) {
    std::vector<ZoneRef> refs;
    // Names are tried first, so a configured zone called "12" or "all" takes precedence over the
    // station number or the keyword.
    if (const NamedZone* z = config.FindZone(item)) {
      refs = z->members;
    } else if (const ZoneGroup* g = config.FindGroup(item)) {
      refs = g->members;
    } else if (item == "all") {
      // "all" covers types 0 and 1 only. Virtual stations, type 9, must be named, although
      // ParseZoneItem accepts them.
      for (const auto& d : config.devices)
        if (d.libraryType == 0 || d.libraryType == 1)
          for (int zn = 1; zn <= 8; ++zn) refs.push_back({d.id, zn});
    } else if (item.size() >= 7 && item.back() == ';') {
      // A ready zone string: "002103;0022FF;".
      std::stringstream parts(item);
      std::string entry;
      while (std::getline(parts, entry, ';')) {
        // Six digits make one entry: four for the station id and two for the zone mask. In
        // "002103;" the id is 0x0021, station 33, and the mask 03 is zones 1 and 2.
        if (entry.size() != 6 || !IsHex(entry)) {
          *error = "bad zone string entry '" + entry + "'";
          return false;
        }
        const int id = std::stoi(entry.substr(0, 4), nullptr, 16);
        const int mask = std::stoi(entry.substr(4), nullptr, 16);
        // Called with the bare station number just to check that it exists and has zones. The
        // eight zones it puts in `one` are dropped; the mask decides which are used.
        std::vector<ZoneRef> one;
        if (!ParseZoneItem(std::to_string(id), config, &one, error)) return false;
        for (int zn = 1; zn <= 8; ++zn)
          if (mask & (1 << (zn - 1))) refs.push_back({id, zn});
      }
    } else if (!ParseZoneItem(item, config, &refs, error)) {
      return false;
    }
    set.insert(refs.begin(), refs.end());
  }
  // Reached with an empty list of items, but also with a zone string whose masks are all 00.
  if (set.empty()) {
    *error = "no zones";
    return false;
  }
  // `out` is assigned only here, so a failed call leaves it as it was. What it held before is
  // replaced, not added to.
  out->assign(set.begin(), set.end());
  return true;
}

// The reverse of the zone string form in ResolveZones: zones 1 and 2 of station 33 and all eight
// of station 34 give "002103;0022FF;". Zones must be 1 to 8 for the mask to fit two digits.
// Entries come out in order of station id, and repeated zones do no harm because the bits are
// combined with "or".
std::string ZoneString(const std::vector<ZoneRef>& zones) {
  std::map<int, int> masks;
  for (const ZoneRef& z : zones) masks[z.device] |= 1 << (z.zone - 1);
  std::string out;
  char entry[16];
  for (const auto& [id, mask] : masks) {
    snprintf(entry, sizeof entry, "%04X%02X;", id, mask);
    out += entry;
  }
  return out;
}

// The parsed Cron is thrown away; only the verdict and the error text are wanted.
bool CheckCron(const std::string& cron, std::string* error) {
  Cron c;
  return c.Parse(cron, error);
}

// `problems` should be empty on entry, as any entry makes the result false. On false, `out` is
// unchanged, so a caller can go on using the config it has.
bool ParseConfigText(const std::string& text, const std::string& name, Config* out,
                     std::vector<std::string>* problems) {
  Checker c(name, problems);
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // A syntax error leaves no tree to check, so this is the one problem that ends the parse at
    // once.
    c.Problem(static_cast<int>(e.source().begin.line), std::string(e.description()));
    return false;
  }
  Config cfg;
  cfg.path = name;
  c.Known(root, "the file",
          {"site", "api", "log", "safety", "device", "zone", "group", "message", "schedule",
           "user"});

  if (const toml::table* site = Section(c, root, "site")) {
    c.Known(*site, "[site]", {"name", "node_id", "interface", "first_multicast"});
    c.String(*site, "name", "[site]", &cfg.siteName);
    c.Int(*site, "node_id", "[site]", 9500, 9999, &cfg.nodeId);
    // The address is checked only if String returned true, so an absent key raises no second
    // complaint. The same pattern is used for the other checked strings below.
    if (c.String(*site, "interface", "[site]", &cfg.interface) && !IsIPv4(cfg.interface))
      c.Problem(site->get("interface"), "'interface' in [site] must be an IPv4 address");
    if (c.String(*site, "first_multicast", "[site]", &cfg.firstMulticast)) {
      in_addr a;
      // Multicast addresses start with the bits 1110, which is 14. ntohl puts the first byte on
      // top: 239.x.x.x is 0xEF......, and shifted by 28 that is 0xE. 192.x.x.x gives 12 and is
      // refused.
      if (inet_pton(AF_INET, cfg.firstMulticast.c_str(), &a) != 1 ||
          (ntohl(a.s_addr) >> 28) != 14)
        c.Problem(site->get("first_multicast"),
                  "'first_multicast' in [site] must be a multicast address 224.0.0.0 to "
                  "239.255.255.255");
    }
  }
  if (const toml::table* api = Section(c, root, "api")) {
    c.Known(*api, "[api]",
            {"listen", "port", "static_dir", "media_dir", "tls_cert", "tls_key", "max_body",
             "max_header", "rate_limit", "rate_burst", "max_connections"});
    if (c.String(*api, "listen", "[api]", &cfg.listen) && !IsIPv4(cfg.listen))
      c.Problem(api->get("listen"), "'listen' in [api] must be an IPv4 address");
    c.Int(*api, "port", "[api]", 0, 65535, &cfg.port);
    c.String(*api, "static_dir", "[api]", &cfg.staticDir);
    c.String(*api, "media_dir", "[api]", &cfg.mediaDir);
    c.String(*api, "tls_cert", "[api]", &cfg.tlsCert);
    c.String(*api, "tls_key", "[api]", &cfg.tlsKey);
    // Compares the values after reading, so giving just one of the two is a problem, while giving
    // neither is fine.
    if (cfg.tlsCert.empty() != cfg.tlsKey.empty())
      c.Problem(api, "[api] needs both 'tls_cert' and 'tls_key', or neither");
    c.Int(*api, "max_body", "[api]", 1024, 16 << 20, &cfg.maxBody);
    c.Int(*api, "max_header", "[api]", 1024, 1 << 20, &cfg.maxHeader);
    c.Number(*api, "rate_limit", "[api]", 0.1, 1e6, &cfg.rateLimit);
    c.Number(*api, "rate_burst", "[api]", 1, 1e6, &cfg.rateBurst);
    c.Int(*api, "max_connections", "[api]", 1, 100000, &cfg.maxConnections);
  }
  if (const toml::table* log = Section(c, root, "log")) {
    c.Known(*log, "[log]", {"database", "retention_days"});
    c.String(*log, "database", "[log]", &cfg.database);
    c.Number(*log, "retention_days", "[log]", 0.0001, 36500, &cfg.retentionDays);
  }
  if (const toml::table* safety = Section(c, root, "safety")) {
    c.Known(*safety, "[safety]",
            {"multicast_check", "multicast_listen_ms", "confirm_seconds", "va_zone_state"});
    if (c.String(*safety, "multicast_check", "[safety]", &cfg.multicastCheck) &&
        cfg.multicastCheck != "refuse" && cfg.multicastCheck != "warn" &&
        cfg.multicastCheck != "off")
      c.Problem(safety->get("multicast_check"),
                "'multicast_check' in [safety] must be \"refuse\", \"warn\" or \"off\"");
    c.Int(*safety, "multicast_listen_ms", "[safety]", 0, 60000, &cfg.multicastListenMs);
    c.Number(*safety, "confirm_seconds", "[safety]", 0.1, 600, &cfg.confirmSeconds);
    c.Int(*safety, "va_zone_state", "[safety]", 0, 255, &cfg.vaZoneState);
  }

  // Collects addresses across all devices; the lambda runs once per device and sees those before
  // it.
  std::set<std::string> addresses;
  c.Tables(root, "device", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where, {"id", "type", "address", "name"});
    DeviceConfig d;
    // The result is kept instead of returning at once, so that a bad type in the same device is
    // reported in the same run.
    const bool hasId = c.Int(t, "id", where, 1, 9999, &d.id, true);
    if (c.String(t, "type", where, &d.type, true)) {
      d.libraryType = LibraryType(d.type);
      if (d.libraryType < 0) {
        c.Problem(t.get("type"), "unknown device type '" + d.type +
                                     "' (zod2, zod3, vuma, qel, virtual, intercom)");
        return;
      }
    } else {
      return;
    }
    if (!hasId) return;
    if (!IdFitsType(d.id, d.libraryType)) {
      c.Problem(t.get("id"), "device id " + std::to_string(d.id) + " does not fit type " + d.type);
      return;
    }
    // Virtual stations and intercoms may leave out the address. If one is given, it still has to
    // be valid and not used by another device.
    const bool played = d.libraryType == 9 || d.libraryType == 10;
    if (c.String(t, "address", where, &d.address, !played)) {
      if (!IsIPv4(d.address)) {
        // Address problems don't drop the device. It is still added below, so zones that refer to
        // it don't produce further, misleading problems.
        c.Problem(t.get("address"), "'address' of device " + std::to_string(d.id) +
                                        " must be an IPv4 address");
      } else if (!addresses.insert(d.address).second) {
        c.Problem(t.get("address"), "address " + d.address + " is given twice");
      }
    }
    c.String(t, "name", where, &d.name);
    // A device without a name gets one from its type and id, such as "zod2 12".
    if (d.name.empty()) d.name = d.type + " " + std::to_string(d.id);
    if (cfg.FindDevice(d.id)) {
      c.Problem(&t, "device id " + std::to_string(d.id) + " is given twice");
      return;
    }
    cfg.devices.push_back(d);
  });

  // Zones and groups share one set of names because ResolveZones looks an item up in both; with
  // the same name twice, the group could never be reached.
  std::set<std::string> names;
  c.Tables(root, "zone", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where, {"name", "members"});
    NamedZone z;
    std::vector<std::string> members;
    if (!c.String(t, "name", where, &z.name, true)) return;
    if (!names.insert(z.name).second) {
      c.Problem(t.get("name"), "zone name '" + z.name + "' is given twice");
      return;
    }
    if (!c.Strings(t, "members", where, &members, true)) return;
    if (members.empty()) c.Problem(t.get("members"), "zone '" + z.name + "' has no members");
    // A bad member is reported and the rest are still read. Members are station items only: a zone
    // can't name another zone.
    for (const std::string& m : members) {
      std::string error;
      if (!ParseZoneItem(m, cfg, &z.members, &error))
        c.Problem(t.get("members"), "zone '" + z.name + "': " + error);
    }
    // std::unique removes only neighbouring equals, so the sort has to come first. "12:1-3" with
    // "12:2" leaves zone 2 once.
    std::sort(z.members.begin(), z.members.end());
    z.members.erase(std::unique(z.members.begin(), z.members.end()), z.members.end());
    cfg.zones.push_back(z);
  });
  c.Tables(root, "group", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where, {"name", "zones"});
    ZoneGroup g;
    if (!c.String(t, "name", where, &g.name, true)) return;
    if (!names.insert(g.name).second) {
      c.Problem(t.get("name"), "zone or group name '" + g.name + "' is given twice");
      return;
    }
    if (!c.Strings(t, "zones", where, &g.zones, true)) return;
    std::set<ZoneRef> set;
    for (const std::string& item : g.zones) {
      // A group takes named zones and station items, but not other groups or "all"; those fall
      // through to ParseZoneItem, which refuses them. Zones must therefore be read before groups.
      if (const NamedZone* z = cfg.FindZone(item)) {
        set.insert(z->members.begin(), z->members.end());
        continue;
      }
      std::vector<ZoneRef> refs;
      std::string error;
      if (!ParseZoneItem(item, cfg, &refs, &error)) {
        c.Problem(t.get("zones"), "group '" + g.name + "': " + error);
        continue;
      }
      set.insert(refs.begin(), refs.end());
    }
    if (g.zones.empty()) c.Problem(t.get("zones"), "group '" + g.name + "' has no zones");
    // Stored already resolved, so ResolveZones can copy the members without looking at the written
    // items again.
    g.members.assign(set.begin(), set.end());
    cfg.groups.push_back(g);
  });

  c.Tables(root, "message", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where, {"name", "elements"});
    Message m;
    if (!c.String(t, "name", where, &m.name, true)) return;
    // Message names are checked against messages only, so a message may have the same name as a
    // zone.
    if (cfg.FindMessage(m.name)) {
      c.Problem(t.get("name"), "message '" + m.name + "' is given twice");
      return;
    }
    const toml::node* n = t.get("elements");
    const toml::array* a = n ? n->as_array() : nullptr;
    if (!a || a->empty()) {
      c.Problem(n ? n : &t, "message '" + m.name + "' needs a non-empty list 'elements'");
      return;
    }
    for (const toml::node& item : *a) {
      const toml::table* e = item.as_table();
      if (!e) {
        c.Problem(&item, "each element of message '" + m.name + "' must be a table");
        continue;
      }
      const std::string ew = "an element of message '" + m.name + "'";
      c.Known(*e, ew, {"chime", "tone", "seconds", "file", "text", "silence"});
      Element el;
      // Counts how many kinds the element names. `text` and `value` are shared between kinds, so
      // with two of them the later would overwrite the earlier; the check below drops such an
      // element. {tone = 440, seconds = 2} counts 1, since `seconds` is not a kind, and {file =
      // "a", text = "b"} counts 2.
      int kinds = 0;
      if (c.String(*e, "chime", ew, &el.text)) {
        el.kind = "chime";
        ++kinds;
        if (el.text != "ding" && el.text != "dingdong" && el.text != "triple")
          c.Problem(e->get("chime"), "unknown chime '" + el.text + "' (ding, dingdong, triple)");
      }
      if (c.Number(*e, "tone", ew, 20, 20000, &el.value)) el.kind = "tone", ++kinds;
      if (c.String(*e, "file", ew, &el.text)) el.kind = "file", ++kinds;
      if (c.String(*e, "text", ew, &el.text)) el.kind = "text", ++kinds;
      if (c.Number(*e, "silence", ew, 0, 60, &el.value)) el.kind = "silence", ++kinds;
      c.Number(*e, "seconds", ew, 0.01, 600, &el.seconds);
      if (kinds != 1) {
        c.Problem(e, ew + " needs exactly one of chime, tone, file, text, silence");
        continue;
      }
      m.elements.push_back(el);
    }
    // Stored even if some elements were refused, so schedules that use the message don't report it
    // as unknown as well.
    cfg.messages.push_back(m);
  });

  c.Tables(root, "schedule", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where,
            {"name", "cron", "timezone", "message", "zones", "priority", "volume", "enabled"});
    ScheduleConfig s;
    if (!c.String(t, "name", where, &s.name, true)) return;
    // A repeated name is reported but the rest of the schedule is still checked. A schedule that
    // isn't enabled goes through the same checks.
    for (const auto& other : cfg.schedules)
      if (other.name == s.name) c.Problem(t.get("name"), "schedule '" + s.name + "' is given twice");
    std::string error;
    if (c.String(t, "cron", where, &s.cron, true) && !CheckCron(s.cron, &error))
      c.Problem(t.get("cron"), "schedule '" + s.name + "': " + error);
    if (c.String(t, "timezone", where, &s.timezone) && !TimeZoneExists(s.timezone))
      c.Problem(t.get("timezone"), "schedule '" + s.name + "': unknown time zone '" +
                                       s.timezone + "'");
    if (c.String(t, "message", where, &s.message, true) && !cfg.FindMessage(s.message))
      c.Problem(t.get("message"), "schedule '" + s.name + "': unknown message '" + s.message + "'");
    if (c.Strings(t, "zones", where, &s.zones, true)) {
      // Resolved only to find mistakes now. The schedule keeps the items as written, and `refs` is
      // dropped.
      std::vector<ZoneRef> refs;
      if (!ResolveZones(s.zones, cfg, &refs, &error))
        c.Problem(t.get("zones"), "schedule '" + s.name + "': " + error);
    }
    c.Int(t, "priority", where, 56, 255, &s.priority);
    c.Int(t, "volume", where, 0, 100, &s.volume);
    c.Bool(t, "enabled", where, &s.enabled);
    cfg.schedules.push_back(s);
  });

  c.Tables(root, "user", [&](const toml::table& t, const std::string& where) {
    c.Known(t, where, {"name", "role", "token_sha256"});
    UserConfig u;
    if (!c.String(t, "name", where, &u.name, true)) return;
    if (c.String(t, "role", where, &u.role, true) && u.role != "viewer" &&
        u.role != "operator" && u.role != "admin")
      c.Problem(t.get("role"), "user '" + u.name + "': role must be viewer, operator or admin");
    if (c.String(t, "token_sha256", where, &u.tokenSha256, true)) {
      // Lower case first, so the stored hash can be compared as plain text with the output of
      // Sha256Hex, whichever case the file uses.
      std::transform(u.tokenSha256.begin(), u.tokenSha256.end(), u.tokenSha256.begin(),
                     ::tolower);
      if (u.tokenSha256.size() != 64 || !IsHex(u.tokenSha256))
        c.Problem(t.get("token_sha256"),
                  "user '" + u.name + "': token_sha256 must be 64 hexadecimal digits "
                  "(orvad --hash-token prints it)");
    }
    for (const auto& other : cfg.users)
      if (other.name == u.name) c.Problem(t.get("name"), "user '" + u.name + "' is given twice");
    cfg.users.push_back(u);
  });
  if (cfg.users.empty()) c.Problem(1, "no [[user]]: nobody could use the API");

  // The one gate for everything reported above: a single problem anywhere discards the whole of
  // `cfg`.
  if (!c.ok()) return false;
  *out = std::move(cfg);
  return true;
}

// `path` also becomes the name shown in problems and the `path` of the config. An empty file opens
// and parses, and then fails for having no user.
bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems->push_back(path + ": cannot open the file");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseConfigText(text.str(), path, out, problems);
}

}  // namespace orvad
