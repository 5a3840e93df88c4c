// orvactl: drives an installation from the shell through liborvasdk.
//
//   orvactl [--device ID:TYPE:IP]... [--config FILE] [--node ID] [--multicast IP]
//           [--nic IP] [--wait S] COMMAND [ARGS]
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "commands.h"
#include "host.h"

using namespace orvactl;

namespace {

const char* const kGlobalHelp =
    "usage: orvactl [global options] COMMAND [ARGS]   (orvactl COMMAND --help)\n"
    "\n"
    "Global options:\n"
    "  --device ID:TYPE:IP   a device of the installation (repeat); TYPE is 0 to 10\n"
    "                        or zod2, zod3, vuma, qel, virtual, intercom\n"
    "  --config FILE         lines 'device ID TYPE IP', 'node ID', 'multicast IP',\n"
    "                        'nic IP'; # starts a comment\n"
    "  --node ID             the library's node id (9500 to 9999)\n"
    "  --multicast IP        first multicast group of the broadcast channels\n"
    "  --nic IP              address of the interface used for multicast\n"
    "  --wait S              seconds to wait for stations to come online (5)\n"
    "  --callback-log        the library logs its callbacks under orvalog/ (all but\n"
    "                        task statuses and volume readings)\n"
    "\n"
    "Zones: 'all', '33' (every zone of 33), '33:1-3,5', stations joined by '+'\n"
    "('33+34:2'), or the library's own form '0021FF;002202;'.\n"
    "\n"
    "Exit codes: 0 done, 1 the library refused a call, 2 bad arguments or unknown\n"
    "device, 3 a missing, truncated, corrupt or unsupported file or an unknown voice,\n"
    "4 no answer or no audio in time, or an audio input that is missing or busy,\n"
    "77 refused to run outside the private network lab (ORVA_REQUIRE_LAB=1),\n"
    "130/143 stopped by SIGINT/SIGTERM (its tasks, calls and monitors ended first).\n"
    "\n"
    "Commands:\n";

// The guard of the private network lab, as in scripts/netlab guard.
bool InLab(std::string* why) {
  // Both variables must be set by whoever starts the process: ORVA_LAB to exactly "1", ORVA_LAB_NS
  // to a name that begins with "orvalab-". The comma in the returns below stores the reason in
  // *why and then yields false.
  const char* lab = getenv("ORVA_LAB");
  const char* ns = getenv("ORVA_LAB_NS");
  if (!lab || strcmp(lab, "1") != 0) return *why = "ORVA_LAB is not set", false;
  if (!ns || strncmp(ns, "orvalab-", 8) != 0)
    return *why = "ORVA_LAB_NS does not name a lab namespace", false;
  // Two paths lead to the same network namespace when inode and device number both match, so a
  // process that merely carries the variables but runs in another namespace is turned away.
  struct stat self, own;
  if (stat("/proc/self/ns/net", &self) != 0 ||
      stat((std::string("/run/netns/") + ns).c_str(), &own) != 0 || self.st_ino != own.st_ino ||
      self.st_dev != own.st_dev)
    return *why = std::string("this process is not in the namespace ") + ns, false;
  // The first getline drops the header row of the kernel's table, so the loop sees route rows
  // alone.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    char iface[64];
    unsigned long dest = 1, gateway = 0, mask = 1;
    // The starred fields (flags, reference count, use, metric) are skipped and not counted, hence
    // 4 for a full match. A row such as "eth0 00000000 0100000A 0003 0 0 0 00000000" gives
    // destination 0 and mask 0, which is a default route, and the guard refuses.
    if (sscanf(line.c_str(), "%63s %lx %lx %*x %*d %*d %*d %lx", iface, &dest, &gateway,
               &mask) == 4 && dest == 0 && mask == 0)
      return *why = "the namespace has a default route", false;
  }
  return true;
}

void PrintUsage(FILE* out) {
  fputs(kGlobalHelp, out);
  for (const Command& c : Commands()) fprintf(out, "  %s\n", c.synopsis);
}

// The result points into the list that Commands() returns, so that list has to outlive the
// command's run; nullptr means an unknown name.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& x : list)
    if (x == s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Installation inst;
  std::vector<std::string> rest;
  std::string error, config;
  // -1 marks --wait as not given, because 0 is a valid wait.
  int waitSeconds = -1;
  // Global options are picked out wherever they stand, before or after the command; what remains
  // goes to `rest` in order. "COMMAND --wait 3 x" leaves "COMMAND x".
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--callback-log") {
      inst.callbackLog = true;
      continue;
    }
    const bool global = a == "--device" || a == "--config" || a == "--node" ||
                        a == "--multicast" || a == "--nic" || a == "--wait";
    if (!global) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return Fail(kUsage, a + " needs a value");
    // The next argument is consumed as the value whatever it looks like, even if it starts with
    // dashes.
    const std::string v = argv[++i];
    if (a == "--device") {
      DeviceEntry d;
      if (!ParseDeviceEntry(v, &d, &error)) return Fail(kUsage, error);
      inst.devices.push_back(d);
    } else if (a == "--config") {
      config = v;
    } else if (a == "--node") {
      if (!ParseInt(v, 9500, 9999, &inst.nodeId)) return Fail(kUsage, "bad --node (9500 to 9999)");
    } else if (a == "--multicast") {
      inst.firstMulticast = v;
    } else if (a == "--nic") {
      inst.nic = v;
    } else if (!ParseInt(v, 0, 600, &waitSeconds)) {
      return Fail(kUsage, "bad --wait '" + v + "' (0 to 600 s)");
    }
  }
  // The file is read after the whole command line, so flags win over it regardless of their
  // position. If --config is repeated, the last one is loaded.
  if (!config.empty()) {
    Installation fromFile;
    if (!LoadConfig(config, &fromFile, &error)) return Fail(kFile, error);
    // Devices from both sources add up, while a single setting from a flag replaces the file's; 0
    // or an empty string means the flag was absent.
    fromFile.devices.insert(fromFile.devices.end(), inst.devices.begin(), inst.devices.end());
    if (inst.nodeId) fromFile.nodeId = inst.nodeId;
    if (!inst.firstMulticast.empty()) fromFile.firstMulticast = inst.firstMulticast;
    if (!inst.nic.empty()) fromFile.nic = inst.nic;
    fromFile.callbackLog = inst.callbackLog;
    inst = fromFile;
  }
  // This runs on the merged list, so an id that appears in both the file and a --device flag is
  // refused, not overridden.
  for (size_t i = 0; i < inst.devices.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (inst.devices[i].id == inst.devices[j].id)
        return Fail(kUsage, "device " + std::to_string(inst.devices[i].id) + " given twice");

  if (rest.empty()) {
    PrintUsage(stderr);
    return kUsage;
  }
  if (rest[0] == "--help" || rest[0] == "-h" || rest[0] == "help") {
    PrintUsage(stdout);
    return kOk;
  }
  const Command* cmd = FindCommand(rest[0]);
  if (!cmd) return Fail(kUsage, "unknown command '" + rest[0] + "' (orvactl --help)");

  Args args;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--help" || a == "-h") {
      printf("usage: orvactl [global options] %s\n\n%s\n", cmd->synopsis, cmd->help);
      return kOk;
    }
    // A lone "--" and values with one dash, such as "-1", fall through to the positional
    // arguments.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      if (Contains(cmd->flags, a)) {
        args.options[a] = "";
      } else if (Contains(cmd->options, a)) {
        // `options` keeps the last value of a repeated option, while `ordered` keeps each one in
        // the order typed.
        if (i + 1 >= rest.size()) return Fail(kUsage, a + " needs a value");
        args.options[a] = rest[++i];
        args.ordered.emplace_back(a, rest[i]);
      } else {
        return Fail(kUsage, "unknown option " + a + " for " + cmd->name + " (orvactl " +
                                cmd->name + " --help)");
      }
    } else {
      args.positional.push_back(a);
    }
  }
  if (waitSeconds >= 0) args.options["--wait"] = std::to_string(waitSeconds);
  if (args.positional.size() < cmd->minPositional || args.positional.size() > cmd->maxPositional)
    return Fail(kUsage, std::string("usage: orvactl ") + cmd->synopsis);

  // This command runs ahead of the lab guard and of the signal watcher, so SIGINT and SIGTERM keep
  // their usual effect on it.
  if (std::string(cmd->name) == "wav-info") return cmd->run(inst, args);
  const char* require = getenv("ORVA_REQUIRE_LAB");
  if (require && strcmp(require, "1") == 0 && !InLab(&error))
    return Fail(kNotLab, "refusing to run outside the private network lab (" + error + ")");
  CatchStopSignals();
  const int rc = cmd->run(inst, args);
  // A stop signal overrides the command's own result: SIGINT (2) gives 130 and SIGTERM (15) gives
  // 143.
  if (const int sig = StopSignal()) {
    fprintf(stderr, "orvactl: stopped by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + sig;
  }
  return rc;
}
