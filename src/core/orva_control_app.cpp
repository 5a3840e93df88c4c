#include "core/orva_control_app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/events.h"
#include "kit/zr_log_sink.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"

namespace {

void KitLogToSdkLog(unsigned char level, const std::string& message) {
  g_app.log.PushLog("", level, message);
}

}  // namespace

COrvaControlApp& g_app = *new COrvaControlApp();

namespace {

// At process exit the application object stays alive; its workers are only
// told to stop, so none of them starts new work while the process ends.
struct ExitNotice {
  ~ExitNotice() {
    if (g_app.initialized.load() != 1) return;
    g_app.stopFlag = 1;
    for (int i = 0; i < 64; ++i) g_app.sleepSem.UnLock();
  }
} g_exitNotice;

}  // namespace

COrvaControlApp::COrvaControlApp()
    : pZodStatus(nullptr),
      pVumaStatus(nullptr),
      pZoneStatus(nullptr),
      pZodVolume(nullptr),
      pTaskStatus(nullptr),
      pMonitorZone(nullptr),
      pTrainMessage(nullptr),
      pTrainAudio(nullptr),
      pVumaPttAudio(nullptr),
      pIntercomMessage(nullptr),
      pIntercomAudio(nullptr),
      stopFlag(0),
      initialized(0),
      nodeId(0),
      mcastCoding(0),
      streamFormat(0),
      maxRunningTasks(0),
      multicastPort(0),
      callbackLogEnabled(0) {
  SetKitLogSink(&KitLogToSdkLog);
}

COrvaControlApp::~COrvaControlApp() { initialized = 0; }

std::string COrvaControlApp::GetWorkDir() {
  CZRSemLocker lock(&settingsLock_);
  return workDir_;
}

std::string COrvaControlApp::GetFirstMulticastIp() {
  CZRSemLocker lock(&settingsLock_);
  return firstMulticastIp_;
}

std::string COrvaControlApp::GetNicIp() {
  CZRSemLocker lock(&settingsLock_);
  return nicIp_;
}

void COrvaControlApp::SetWorkDir(const std::string& dir) {
  CZRSemLocker lock(&settingsLock_);
  workDir_ = dir;
}

void COrvaControlApp::SetFirstMulticastIp(const std::string& ip) {
  CZRSemLocker lock(&settingsLock_);
  firstMulticastIp_ = ip;
}

void COrvaControlApp::SetNicIp(const std::string& ip) {
  CZRSemLocker lock(&settingsLock_);
  nicIp_ = ip;
}

void COrvaControlApp::ClearCallbacks() {
  pZodStatus = nullptr;
  pVumaStatus = nullptr;
  pZoneStatus = nullptr;
  pZodVolume = nullptr;
  pTaskStatus = nullptr;
  pMonitorZone = nullptr;
  pTrainMessage = nullptr;
  pTrainAudio = nullptr;
  pVumaPttAudio = nullptr;
  pIntercomMessage = nullptr;
  pIntercomAudio = nullptr;
}

bool COrvaControlApp::EnsureStarted() {
  if (initialized.load() != 1) Initialize();
  return initialized.load() == 1;
}

int COrvaControlApp::Initialize() {
  signal(SIGPIPE, SIG_IGN);
  SetSystemLimit();
  if (initialized.load() != 0) return -1;

  log.PushLog("", 0, "\n\n");
  stopFlag = 0;

  char cwd[1024] = {0};
  if (getcwd(cwd, sizeof(cwd) - 1) == nullptr) cwd[0] = '\0';
  SetWorkDir(cwd);
  mkdir((std::string(cwd) + "/orvalog").c_str(), 0755);

  ClearCallbacks();
  nodeId = 9500;
  mcastCoding = 0;
  streamFormat = 0;
  maxRunningTasks = 200;
  SetFirstMulticastIp("225.0.0.1");
  multicastPort = 28100;
  SetNicIp("");
  callbackLogEnabled = 0;

  sleepSem.Lock();

  device.Initialization(this);
  zod.Initialization(this);
  player.Initialization(this);
  monitor.Initialization(this);
  log.Initialization(this);
  vuma.Initialization(this);
  train.Initialization(this);
  talker.Initialization(this);

  StartEventThreads(this);

  communication.Initialization(this);

  initialized = 1;
  usTimer(50);
  log.PushLog("", 0, std::string("SDK version ") + ORVA_SDK_VERSION);
  log.PushLog("", 0, "-------Orva_Initialize()");
  return 0;
}

int COrvaControlApp::Deinitialize() {
  stopFlag = 1;
  communication.CloseListeningSockets();
  talker.CloseListeningSockets();
  communication.WakeSender();
  talker.WakeDelivery();
  sleepSem.UnLock();

  // A private semaphore, so that wake-ups meant for workers do not cut this
  // wait short.
  CZRSem waitSem;
  waitSem.Lock();
  CZRTime watch;
  watch.TimeStart();
  while (GetRunningThreadCount() > 0) {
    if (watch.TimeEnd() > 4999) break;
    waitSem.TryLock_ms(5);
    // Each unit wakes one sleeper, which then sees the stop flag; giving one
    // per poll ends every worker promptly instead of after its full period.
    sleepSem.UnLock();
  }
  ResetRunningThreadCount();
  sleepSem.UnLock();
  // The writer may have ended before the last workers queued their lines,
  // such as the log line of a callback the host has already seen.
  log.SaveSDKLog();
  log.SaveCallbackLog();
  log.PushLog("", 0, "-------Orva_Deinitialize()");
  return 0;
}
