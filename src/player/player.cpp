#include "player/player.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/export_frame.h"
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"
#include "public/fa_resample/fa_resample.h"
#include "zod/zod.h"

CPlayer::CPlayer() : app_(nullptr), resample_(), taskSequenceCounter(0), runCounter_(0) {}

CPlayer::~CPlayer() {
  for (int i = 0; i < kResampleSlots; ++i) UnInitResample(i);
}

void CPlayer::Initialization(COrvaControlApp* app) {
  app_ = app;
  for (CStreamSender& sender : senders_) sender.Initialization(app, this);
}

int CPlayer::InitResample(int channel, int inFactor, int outFactor, float gain) {
  if (channel < 0 || channel >= kResampleSlots) return -1;
  UnInitResample(channel);
  // The filter takes the output factor before the input factor, the reverse of this method's
  // parameters. Factors in 1 and out 2 double the sample rate; swapping them would halve it.
  const f_uintptr_t h = fa_resample_filter_init(outFactor, inFactor, gain, FA_WIN_BLACKMAN, 160);
  if (h == 0 || h == kFaResampleRefused) return -1;
  resample_[channel] = h;
  return 0;
}

void CPlayer::UnInitResample(int channel) {
  if (channel < 0 || channel >= kResampleSlots) return;
  fa_resample_filter_uninit(resample_[channel]);
  // Zero marks the slot as empty, so a later InitResample or the destructor does not close the
  // same handle twice.
  resample_[channel] = 0;
}

namespace {

bool IsTaskId(long id) { return id >= 1 && id <= 50000; }

// Allocates the zone text that a queue record owns. It comes from new[], so it must go back
// through ReleasePlayParam, which uses delete[]. The limit of one less than the size leaves room
// for the closing zero.
char* NewZoneText(const std::string& text) {
  char* buffer = new char[kZoneTextBytes]();
  Xstrcpy(buffer, text, kZoneTextBytes - 1);
  return buffer;
}

}  // namespace

int CPlayer::AddAudioTaskToTaskQueue(long taskId, long volume, long priority, long recovery,
                                     const char* zones, long dryContactOutput) {
  CLog& log = app_->log;
  if (!IsTaskId(taskId)) {
    log.PushLog("Player", 4, "Task ID is invalid.");
    return -1;
  }
  if (priority < 56 || priority > 255) {
    log.PushLog("Player", 4, "Priority is invalid.");
    return -1;
  }
  std::string zoneText = zrstring().trimString(zones != nullptr ? zones : "");
  if (app_->device.IsZoneStringValid(zoneText) != 1) {
    log.PushLog("Player", 4, "Zones is error.");
    return -1;
  }
  if (volume < 0 || volume > 100) {
    log.PushLog("Player", 4, "Volume is invalid.");
    return -1;
  }
  if (recovery != 0 && recovery != 1) {
    log.PushLog("Player", 4, "Recovery is invalid.");
    return -1;
  }
  if (dryContactOutput != 0 && dryContactOutput != 1) {
    log.PushLog("Player", 4, "DryContactOutput is invalid.");
    return -1;
  }
  const int id = static_cast<int>(taskId);
  const short status = GetTaskStatus(id);
  if (status == 1 || status == 2) {
    log.PushLog("Player", 4, "Task " + std::to_string(id) + " is running.");
    return -2;
  }
  if (GetRunningTaskCounter() >= app_->maxRunningTasks.load()) {
    SetTaskStatus(id, -1, 1);
    log.PushLog("Player", 4, "No free channel.");
    return -3;
  }
  const uint32_t run = BeginTaskStatus(id, 1);
  tagTASK_QUEUE record;
  memset(&record, 0, sizeof(record));
  record.taskId = id;
  record.run = run;
  record.taskType = kTaskTypeStream;
  record.zones = NewZoneText(zoneText);
  record.priority = static_cast<uint16_t>(priority);
  record.recovery = static_cast<uint16_t>(recovery);
  record.dryContactOutput = static_cast<uint16_t>(dryContactOutput);
  record.volume = static_cast<uint16_t>(volume);
  record.taskSequence = GetZODTaskSequence();
  {
    CZRSemLocker locker(&queueLock);
    taskQueue.push_back(record);
  }
  StartNewTask();
  return 0;
}

int CPlayer::AddNetTaskToTaskQueue(long taskId, long auxDeviceId, long auxPort,
                                   const char* mcastIp, long priority, long recovery,
                                   const char* zones, long dryContactOutput) {
  CLog& log = app_->log;
  if (!IsTaskId(taskId)) {
    log.PushLog("Player", 4, "Task ID is error.");
    return -1;
  }
  if (priority < 56 || priority > 255) {
    log.PushLog("Player", 4, "Priority is error.");
    return -1;
  }
  if (auxDeviceId >= 7000 && auxDeviceId <= 7999) {
    if (auxPort < 0 || auxPort > 4) {
      log.PushLog("Player", 4, "QEL AUX Port is error.");
      return -1;
    }
  } else if (auxDeviceId >= 1 && auxDeviceId <= 999) {
    if (auxPort < 0 || auxPort > 2) {
      log.PushLog("Player", 4, "ZOD AUX Port is error.");
      return -1;
    }
  } else {
    log.PushLog("Player", 4, "Device ID is error.");
    return -1;
  }
  if (mcastIp == nullptr || mcastIp[0] == '\0') {
    log.PushLog("Player", 4, "Multicast IP can not be null.");
    return -1;
  }
  std::string zoneText = zrstring().trimString(zones != nullptr ? zones : "");
  if (app_->device.IsZoneStringValid(zoneText) != 1) {
    log.PushLog("Player", 4, "Zones is error.");
    return -1;
  }
  if (recovery != 0 && recovery != 1) {
    log.PushLog("Player", 4, "Recovery is error.");
    return -1;
  }
  if (dryContactOutput != 0 && dryContactOutput != 1) {
    log.PushLog("Player", 4, "DryContactOutput is error.");
    return -1;
  }
  const int id = static_cast<int>(taskId);
  const short status = GetTaskStatus(id);
  if (status == 1 || status == 2) {
    log.PushLog("Player", 4,
                "Failed to Orva_StartNetAUXTask(), task " + std::to_string(id) +
                    " status is broadcasting(2).");
    return -2;
  }
  const uint32_t run = BeginTaskStatus(id, 1);
  tagTASK_QUEUE record;
  memset(&record, 0, sizeof(record));
  record.taskId = id;
  record.run = run;
  record.taskType = kTaskTypeNetAux;
  record.zones = NewZoneText(zoneText);
  record.priority = static_cast<uint16_t>(priority);
  record.recovery = static_cast<uint16_t>(recovery);
  record.dryContactOutput = static_cast<uint16_t>(dryContactOutput);
  record.taskSequence = GetZODTaskSequence();
  record.auxDeviceId = static_cast<int32_t>(auxDeviceId);
  record.auxPort = static_cast<int32_t>(auxPort);
  Xstrcpy(record.mcastIp, mcastIp, 49);
  {
    CZRSemLocker locker(&queueLock);
    taskQueue.push_back(record);
  }
  StartNewTask();
  return 0;
}

// Takes the oldest record off the queue and starts its thread. Each call handles at most one
// record, which matches the one call made after each push. The thread is created outside the queue
// lock.
void CPlayer::StartNewTask() {
  tagTASK_QUEUE* copy = nullptr;
  {
    CZRSemLocker locker(&queueLock);
    if (taskQueue.empty()) {
      // Swapping with a new vector gives the queue's memory back, which clear() would not do.
      std::vector<tagTASK_QUEUE>().swap(taskQueue);
      return;
    }
    copy = new tagTASK_QUEUE(taskQueue.front());
    // The copy takes over the text buffer.
    taskQueue.erase(taskQueue.begin());
  }
  unsigned long id = 0;
  ORVA_THREAD_FN body =
      copy->taskType == kTaskTypeStream ? ThreadPlayAudioStreamTask : ThreadPlayNetAUXTask;
  // The choice above gives every type other than stream the net AUX body, so unknown types have to
  // be dropped here before a thread starts.
  if (copy->taskType != kTaskTypeStream && copy->taskType != kTaskTypeNetAux) {
    ReleasePlayParam(copy);
    return;
  }
  // Both values are read out now because the record belongs to the thread once it starts, and the
  // failure path frees it before it reports the status.
  const int taskId = copy->taskId;
  const uint32_t run = copy->run;
  if (createThread(id, body, copy, 1) != 0) {
    // No thread: nobody would ever end the task, so fail it here.
    ReleasePlayParam(copy);
    SetRunStatus(taskId, run, -1, 1);
  }
}

short CPlayer::GetTaskStatus(int taskId) {
  CZRReadLocker locker(&statusLock);
  for (const tagTASK_STATUS& e : statusList)
    if (e == taskId) return e.status;
  return 0;
}

int CPlayer::GetTaskStatus(int taskId, tagTASK_STATUS& entry) {
  CZRReadLocker locker(&statusLock);
  for (const tagTASK_STATUS& e : statusList) {
    if (e == taskId) {
      entry = e;
      return 0;
    }
  }
  memset(&entry, 0, sizeof(entry));
  return -1;
}

void CPlayer::SetTaskStatus(int taskId, short status, char notify) {
  tagTASK_STATUS entry;
  memset(&entry, 0, sizeof(entry));
  entry.taskId = taskId;
  entry.status = status;
  {
    CZRWriteLocker locker(&statusLock);
    bool found = false;
    for (auto it = statusList.begin(); it != statusList.end(); ++it) {
      if (!(*it == taskId)) continue;
      found = true;
      if (status == 0)
        statusList.erase(it);
      else
        it->status = status;
      break;
    }
    if (!found && status != 0) statusList.push_back(entry);
  }
  PTASKSTATUS callback = app_ != nullptr ? app_->pTaskStatus.load() : nullptr;
  if (notify == 1 && callback != nullptr) callback(taskId, status);
}

void CPlayer::SetTaskStatus(int taskId, tagTASK_STATUS entry, char notify) {
  const short status = entry.status;
  {
    CZRWriteLocker locker(&statusLock);
    bool found = false;
    for (auto it = statusList.begin(); it != statusList.end(); ++it) {
      if (!(*it == taskId)) continue;
      found = true;
      if (status == 0)
        statusList.erase(it);
      else
        *it = entry;
      break;
    }
    if (!found && status != 0) statusList.push_back(entry);
  }
  PTASKSTATUS callback = app_ != nullptr ? app_->pTaskStatus.load() : nullptr;
  if (notify == 1 && callback != nullptr) callback(taskId, status);
}

uint32_t CPlayer::BeginTaskStatus(int taskId, char notify) {
  uint32_t run = 0;
  {
    CZRWriteLocker locker(&statusLock);
    run = ++runCounter_;
    tagTASK_STATUS* found = nullptr;
    for (tagTASK_STATUS& e : statusList)
      if (e == taskId) found = &e;
    if (found == nullptr) {
      tagTASK_STATUS entry;
      memset(&entry, 0, sizeof(entry));
      entry.taskId = taskId;
      statusList.push_back(entry);
      found = &statusList.back();
    }
    found->status = 1;
    found->run = run;
  }
  PTASKSTATUS callback = app_ != nullptr ? app_->pTaskStatus.load() : nullptr;
  if (notify == 1 && callback != nullptr) callback(taskId, 1);
  return run;
}

void CPlayer::SetRunStatus(int taskId, uint32_t run, short status, char notify) {
  {
    CZRWriteLocker locker(&statusLock);
    auto it = statusList.begin();
    while (it != statusList.end() && !(*it == taskId)) ++it;
    if (it != statusList.end() && it->run != run) return;  // a later start owns the id
    // No entry: the host stopped the task meanwhile. A failure found by the
    // thread afterwards must not bring the entry back.
    if (it == statusList.end() && status != 0) return;
    if (it != statusList.end()) {
      if (status == 0)
        statusList.erase(it);
      else
        it->status = status;
    }
  }
  PTASKSTATUS callback = app_ != nullptr ? app_->pTaskStatus.load() : nullptr;
  if (notify == 1 && callback != nullptr) callback(taskId, status);
}

short CPlayer::GetRunStatus(int taskId, uint32_t run) {
  CZRReadLocker locker(&statusLock);
  for (const tagTASK_STATUS& e : statusList)
    if (e == taskId) return e.run == run ? e.status : 0;
  return 0;
}

bool CPlayer::ReplaceTaskStatus(const tagTASK_STATUS& entry) {
  CZRWriteLocker locker(&statusLock);
  for (tagTASK_STATUS& e : statusList) {
    if (!(e == entry.taskId)) continue;
    if (e.status < 1 || e.run != entry.run) return false;
    e = entry;
    return true;
  }
  return false;
}

void CPlayer::PublishBroadcasting(const tagTASK_STATUS& entry) {
  // No entry of this run means the task was stopped meanwhile: the thread
  // sees that at its next poll and ends, so nothing is published.
  if (!ReplaceTaskStatus(entry)) return;
  PTASKSTATUS callback = app_ != nullptr ? app_->pTaskStatus.load() : nullptr;
  if (callback != nullptr) callback(entry.taskId, 2);
}

uint16_t CPlayer::GetRunningTaskCounter() {
  CZRReadLocker locker(&statusLock);
  uint16_t n = 0;
  for (const tagTASK_STATUS& e : statusList)
    if (e.status == 1 || e.status == 2) ++n;
  return n;
}

// Both 0 and the failure status -1 count as stopped. The test goes by id alone, so a thread that
// must notice a restart of its id needs GetRunStatus instead.
bool CPlayer::IsTaskStoped(int taskId, short) { return GetTaskStatus(taskId) < 1; }

bool CPlayer::IsTaskStopedByClient(int taskId, int) { return GetTaskStatus(taskId) < 1; }

// Only removes the entry and does not wait for the thread, which finds out when it next polls its
// status. No callback is made here, because the run's thread can still report 0 through
// SetRunStatus.
int CPlayer::StopTask(int taskId) {
  SetTaskStatus(taskId, 0, 0);
  return 0;
}

uint16_t CPlayer::GetZODTaskSequence() {
  CZRSemLocker locker(&sequenceLock);
  ++taskSequenceCounter;
  // The sequence runs from 1 to 255 and skips 0 when it wraps: 254, 255, 1.
  if (taskSequenceCounter > 255) taskSequenceCounter = 1;
  return taskSequenceCounter;
}

// Fills the channel table with consecutive group addresses. The caller must hold the channel lock.
void CPlayer::BuildChannelsLocked() {
  // The address is converted to host order so that adding the index carries correctly between its
  // numbers: a last number of 250 plus index 10 becomes 4 and raises the third number by one.
  const uint32_t first = ntohl(inet_addr(app_->GetFirstMulticastIp().c_str()));
  channels.resize(kChannelCount);
  for (int i = 0; i < kChannelCount; ++i) {
    tagPLAY_CHANNEL& c = channels[static_cast<size_t>(i)];
    memset(&c, 0, sizeof(c));
    c.channelId = static_cast<uint16_t>(i);
    c.taskId = -1;
    in_addr a;
    a.s_addr = htonl(first + static_cast<uint32_t>(i));
    Xstrcpy(c.mcastIp, inet_ntoa(a), 40);
  }
}

uint16_t CPlayer::NewChannel(int taskId, std::string& mcastIp) {
  if (taskId < 1) return 0xFFFF;
  CZRWriteLocker locker(&channelLock);
  if (channels.empty()) BuildChannelsLocked();
  for (tagPLAY_CHANNEL& c : channels) {
    if (c.taskId >= 1) continue;
    c.taskId = taskId;
    mcastIp = c.mcastIp;
    return c.channelId;
  }
  return 0xFFFF;
}

void CPlayer::ReleaseChannel(short channelId) {
  if (channelId < 0) return;
  CZRWriteLocker locker(&channelLock);
  for (tagPLAY_CHANNEL& c : channels)
    if (c.channelId == channelId) c.taskId = -1;
}

short CPlayer::GetChannelID(int taskId) {
  if (taskId < 0) return -1;
  CZRReadLocker locker(&channelLock);
  for (const tagPLAY_CHANNEL& c : channels)
    if (c.taskId == taskId) return static_cast<short>(c.channelId);
  return -1;
}

// Frees the zone text before the record that points to it, and clears the caller's pointer through
// the reference, so a second call does nothing.
void CPlayer::ReleasePlayParam(tagTASK_QUEUE*& record) {
  if (record == nullptr) return;
  delete[] record->zones;
  delete record;
  record = nullptr;
}

int CPlayer::GetRunningTasks(int* taskIds, int maxCount) {
  CZRReadLocker locker(&statusLock);
  if (taskIds == nullptr || maxCount < 1) return -1;
  int written = 0;
  for (const tagTASK_STATUS& e : statusList) {
    if ((e.status == 1 || e.status == 2) && written < maxCount) taskIds[written++] = e.taskId;
  }
  return static_cast<int>(statusList.size());
}

int CPlayer::AddZones(int taskId, std::string zones) {
  if (app_->device.IsZoneStringValid(zones) != 1) return -1;
  std::vector<std::string> entries;
  zrstring().SplitStringToVector(zones, ";", entries);
  tagTASK_STATUS entry;
  GetTaskStatus(taskId, entry);
  // Only status 2 will do: PublishBroadcasting writes it together with the group address and audio
  // source, which are needed below. A task still at status 1 may not have them yet.
  if (entry.status != 2) {
    app_->log.PushLog(
        "Player", 4,
        "Faile to add zones, task " + std::to_string(taskId) + " status is not broadcasting(2).");
    return -2;
  }
  if (entry.audioSource != kAudioSourceStream && entry.audioSource != kAudioSourceNetAux) {
    app_->log.PushLog(
        "Player", 4,
        "Faile to add zones, task " + std::to_string(taskId) + " audiosource is error.");
    return -2;
  }
  app_->zod.ClearOutDateJoinMCastResponse();
  const bool aux = entry.audioSource == kAudioSourceNetAux;
  for (const std::string& item : entries) {
    tagZOD_PARAM* param = new tagZOD_PARAM();
    param->playerTaskId = static_cast<uint32_t>(taskId);
    param->taskId = static_cast<uint32_t>(taskId);
    // Each entry is a four-character station id followed by a two-character zone mask, so "00120F"
    // splits into "0012" and "0F".
    param->zodId = HSTR2DWORD(item.substr(0, 4));
    const unsigned int mask = HSTR2DWORD(item.size() > 4 ? item.substr(4, 2) : "");
    param->zoneMask = mask > 255 ? 255 : mask;
    param->mcastIp = ConvertIPToDWORD(entry.mcastIp);
    param->mcastPort = static_cast<uint16_t>(app_->multicastPort.load());
    param->priority = static_cast<uint16_t>(entry.priority);
    param->dryContactOutput = static_cast<uint16_t>(entry.dryContactOutput);
    param->taskSequence = static_cast<uint16_t>(entry.taskSequence);
    param->recovery = entry.recovery;
    param->sourceId = app_->nodeId.load();
    if (aux) {
      param->auxDeviceId = static_cast<uint32_t>(entry.auxDeviceId);
      param->auxPort = static_cast<uint16_t>(entry.auxPort);
    }
    // The threads are detached and have no result slot, so the 0 returned below does not tell
    // whether a station has joined.
    StartTriggerThread(param, aux, 1, nullptr);
  }
  return 0;
}

extern "C" {

ORVA_EXPORT int Orva_StopTask(int taskId) {
  try {
    ORVA_FRAME();
    if (taskId < 1 || taskId > 50000) return -1;
    // The status must be read before StopTask erases the entry, or it would be 0 for running tasks
    // too. The callback below is made only for tasks that were not running; for a running one, the
    // report is left to its thread.
    const short status = g_app.player.GetTaskStatus(taskId);
    g_app.player.StopTask(taskId);
    PTASKSTATUS callback = g_app.pTaskStatus.load();
    if (status != 1 && status != 2 && callback != nullptr) callback(taskId, 0);
    g_app.log.PushLogF("", 0, "Orva_StopTask(%d)", taskId);
    return 0;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_GetTaskStatus(int taskId) {
  try {
    ORVA_FRAME();
    if (taskId < 1 || taskId > 50000) return -1;
    // A result of -1 can mean a failed task as well as an id out of range or an exception.
    return static_cast<int>(g_app.player.GetTaskStatus(taskId));
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_GetRunningTasks(int* taskIds, int maxCount) {
  try {
    return g_app.player.GetRunningTasks(taskIds, maxCount);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_StartAudioStreamTask(int taskId, int volume, int priority, int recovery,
                                          const char* zones, int dryContactOutput) {
  try {
    ORVA_FRAME();
    g_app.log.PushLogF("", 0, "=====Orva_StartAudioStreamTask(%d, %d, %d, %d, '%s', %d)", taskId,
                       volume, priority, recovery, zones != nullptr ? zones : "", dryContactOutput);
    return static_cast<short>(g_app.player.AddAudioTaskToTaskQueue(
        taskId, volume, priority, recovery, zones, dryContactOutput));
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_StartNetAUXTask(int taskId, int auxDeviceId, int auxPort, const char* mcastIp,
                                     int priority, int recovery, const char* zones,
                                     int dryContactOutput) {
  try {
    ORVA_FRAME();
    return static_cast<short>(g_app.player.AddNetTaskToTaskQueue(
        taskId, auxDeviceId, auxPort, mcastIp, priority, recovery, zones, dryContactOutput));
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_AddZones(int taskId, const char* zones) {
  try {
    ORVA_FRAME();
    // Null is replaced first because a std::string must not be built from a null pointer.
    const int r = g_app.player.AddZones(taskId, zones != nullptr ? zones : "");
    g_app.log.PushLogF("", 0, "Orva_AddZones(%d, '%s')", taskId, zones != nullptr ? zones : "");
    return r;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
