#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/orva_control_app.h"
#include "support/lab.h"

namespace orva {
namespace fuzz {

// The first entries are the registered devices' addresses.
const char* const SenderTable::kAddresses[] = {
    "10.213.0.2", "10.213.0.3", "10.213.0.12", "10.213.0.13", "10.213.0.4",
    "10.213.0.250", "127.0.0.1", "0.0.0.0",
};
const size_t SenderTable::kCount = sizeof(kAddresses) / sizeof(kAddresses[0]);

const char* SenderFromByte(uint8_t selector) {
  return SenderTable::kAddresses[selector % SenderTable::kCount];
}

void DrainLog() {
  g_app.log.SaveSDKLog();
  g_app.log.SaveCallbackLog();
}

void SetUpApplication() {
  orva::lab::RequireLab();
  COrvaControlApp& app = g_app;
  char cwd[1024] = {0};
  if (getcwd(cwd, sizeof(cwd) - 1) != nullptr) app.SetWorkDir(cwd);
  mkdir((std::string(cwd) + "/orvalog").c_str(), 0755);
  app.nodeId = 9500;
  app.maxRunningTasks = 200;
  app.multicastPort = 28100;
  app.SetFirstMulticastIp("225.0.0.1");
  app.device.Initialization(&app);
  app.communication.Attach(&app);
  app.zod.Attach(&app);
  app.player.Initialization(&app);
  app.monitor.Initialization(&app);
  app.vuma.Initialization(&app);
  app.train.Initialization(&app);
  // The registry's announcements send one heartbeat to each station: to lab
  // addresses only.
  app.device.AddDevice(kStation, 1, "10.213.0.2");
  app.device.AddDevice(kStationB, 0, "10.213.0.3");
  app.device.AddDevice(kVirtualStation, 9, "");
  app.device.AddDevice(kPagingStation, 2, "10.213.0.12");
  app.device.AddDevice(kTerminal, 10, "");
  app.device.AddDevice(kAuxInterface, 3, "10.213.0.13");
}

}  // namespace fuzz
}  // namespace orva
