#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "intercom/talker.h"
#include "kit/zr_sem.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "orvasdk.h"
#include "player/player.h"
#include "protocol/communication.h"
#include "registry/device.h"
#include "vuma/vuma.h"
#include "zod/train.h"
#include "zod/zod.h"

// The library's one application object: the host's callbacks, the flags that
// start and stop every worker thread, the settings, and one member object per
// subsystem. Members reach one another only through it.
class ORVA_EXPORT COrvaControlApp {
 public:
  COrvaControlApp();
  virtual ~COrvaControlApp();
  COrvaControlApp(const COrvaControlApp&) = delete;
  COrvaControlApp& operator=(const COrvaControlApp&) = delete;

  // The host's callbacks. Written by the registration exports, read by
  // library threads; atomic so that a change is seen whole.
  std::atomic<PZODSTATUS> pZodStatus;
  std::atomic<PVUMASTATUS> pVumaStatus;
  std::atomic<PZONESTATUS> pZoneStatus;
  std::atomic<PZODVOLUME> pZodVolume;
  std::atomic<PTASKSTATUS> pTaskStatus;
  std::atomic<PMONITORZONE> pMonitorZone;
  std::atomic<PTRAINMESSAGE> pTrainMessage;
  std::atomic<PTRAINAUDIO> pTrainAudio;
  std::atomic<PVUMAPTTAUDIO> pVumaPttAudio;
  std::atomic<PINTERCOMMESSAGE> pIntercomMessage;
  std::atomic<PINTERCOMAUDIO> pIntercomAudio;

  // Every worker thread sleeps on it with TryLock_ms; held while running.
  CZRSem sleepSem;
  std::atomic<uint8_t> stopFlag;
  // Serialises sends on the devices' sockets; the innermost lock.
  CZRSem sendLock;
  std::atomic<uint8_t> initialized;

  std::atomic<uint32_t> nodeId;
  std::atomic<int32_t> mcastCoding;
  std::atomic<int32_t> streamFormat;
  std::atomic<int32_t> maxRunningTasks;
  std::atomic<int32_t> multicastPort;
  std::atomic<int32_t> callbackLogEnabled;

  // The string settings are read by worker threads while a host thread may
  // set them, so they are kept behind a lock and handed out as copies.
  std::string GetWorkDir();
  std::string GetFirstMulticastIp();
  std::string GetNicIp();
  void SetWorkDir(const std::string& dir);
  void SetFirstMulticastIp(const std::string& ip);
  void SetNicIp(const std::string& ip);

  bool Stopping() const { return stopFlag.load(std::memory_order_relaxed) == 1; }
  bool CallbackLogOn() const { return callbackLogEnabled.load(std::memory_order_relaxed) == 1; }
  // The common frame of the exports: starts the library on first use.
  bool EnsureStarted();

  int Initialize();
  int Deinitialize();

  CDevice device;
  CCommunication communication;
  CZOD zod;
  CVUMA vuma;
  CPlayer player;
  CMonitor monitor;
  CLog log;
  CTRAIN train;
  CTALKER talker;

 private:
  void ClearCallbacks();

  CZRSem settingsLock_;
  std::string workDir_;
  std::string firstMulticastIp_;
  std::string nicIp_;
};

// Immortal: worker threads may still run while the process exits, so the
// object is never destroyed (its members stay valid until the very end).
ORVA_EXPORT extern COrvaControlApp& g_app;

// The SDK version text: the project's version, which the build passes in
// from CMakeLists.txt, the one place it is written.
#ifdef ORVA_VERSION_TEXT
#define ORVA_SDK_VERSION ORVA_VERSION_TEXT
#endif
