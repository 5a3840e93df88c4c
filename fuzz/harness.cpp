#include "harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/orva_control_app.h"
#include "kit/zr_thread.h"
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

namespace {

// Members that can start threads offer Attach, which only records the
// application object; the others record it in Initialization.
template <typename Member>
auto Wire(Member& member, COrvaControlApp* app, int) -> decltype(member.Attach(app), void()) {
  member.Attach(app);
}
template <typename Member>
void Wire(Member& member, COrvaControlApp* app, long) {
  member.Initialization(app);
}

long ThreadCount() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long threads = -1;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, "Threads:", 8) == 0) threads = atol(line + 8);
  fclose(f);
  return threads;
}

// Threads that handlers start (one per play request to a virtual station,
// for one) are told to stop before the exit, so the leak check at exit sees
// only what nobody owns.
void StopHandlerThreads() {
  g_app.stopFlag = 1;
  g_app.sleepSem.UnLock();
  for (int i = 0; i < 100 && GetRunningThreadCount() > 0; ++i) usleep(50000);
}

}  // namespace

void CheckAudio(const unsigned char* audio, int length, int bufferBytes) {
  if (audio == nullptr || length < 1 || length > bufferBytes) __builtin_trap();
  unsigned sum = 0;
  for (int i = 0; i < length; ++i) sum += audio[i];
  // Keeps the loop from being dropped.
  __asm__ volatile("" : : "r"(sum));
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
  // Held while the library runs: every worker's TryLock_ms is a full sleep.
  app.stopFlag = 0;
  app.sleepSem.Lock();
  app.nodeId = 9500;
  app.maxRunningTasks = 200;
  app.multicastPort = 28100;
  app.SetFirstMulticastIp("225.0.0.1");
  Wire(app.device, &app, 0);
  Wire(app.communication, &app, 0);
  Wire(app.zod, &app, 0);
  Wire(app.player, &app, 0);
  Wire(app.monitor, &app, 0);
  Wire(app.vuma, &app, 0);
  Wire(app.train, &app, 0);
  Wire(app.talker, &app, 0);
  // The fuzzer drives the dispatch itself: no worker thread may run.
  if (ThreadCount() != 1) {
    fprintf(stderr, "harness: a member started threads while being wired\n");
    abort();
  }
  atexit(StopHandlerThreads);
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
