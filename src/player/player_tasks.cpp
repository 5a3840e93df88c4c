/*
 * Runs playback tasks, each on its own thread, from the queued record to the final status. A
 * stream task takes a channel, opens its multicast socket, triggers the stations, publishes status
 * 2 and sends frames until its run status falls to 0 or below or the library stops. A net AUX task
 * goes through the same trigger and publish steps but sends no audio itself; it only waits for the
 * end. The station triggers run on threads of their own and report through shared slots, which the
 * task thread polls. Both task threads own their record and release it as the last step on each
 * way out.
 */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/adpcm.h"
#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "player/player.h"
#include "zod/zod.h"

namespace {

// The sender reads its task's status this often.
constexpr unsigned int kStatusPollMs = 100;

// What a trigger thread needs besides its parameter: where to leave its end.
struct TriggerStart {
  tagZOD_PARAM* param;
  bool aux;
  // Shared because the waiter may leave at the first success or at the timeout while other
  // triggers still run. Null when the starter asked for no result.
  std::shared_ptr<tagTRIGGER_THREAD::Slot> slot;
};

// Takes ownership of the TriggerStart; the parameter inside goes on to the CZOD call. The returned
// pointer carries an integer code, and WaitForTriggerZOD takes 0 as success.
void* RunTriggerThread(void* arg) {
  std::unique_ptr<TriggerStart> start(static_cast<TriggerStart*>(arg));
  void* r = start->aux ? CZOD::ThreadTriggerZODJoinNetAUX(start->param)
                       : CZOD::ThreadTriggerZODJoinNetStream(start->param);
  if (start->slot) {
    // The result is stored before done: the waiter reads it as soon as it sees done at 1, and in
    // the other order it could take a leftover value for the outcome.
    start->slot->result.store(static_cast<int>(reinterpret_cast<intptr_t>(r)));
    start->slot->done.store(1);
  }
  return r;
}

// Builds the parameter for one zone entry, allocated with new for StartTriggerThread to take over.
// The entry is cut by position: 00120F gives 0012 for zodId and 0F for zoneMask, and characters
// after the sixth are ignored.
tagZOD_PARAM* NewTriggerParam(const tagTASK_QUEUE& record, const std::string& entry,
                              unsigned int mcastIp) {
  tagZOD_PARAM* param = new tagZOD_PARAM();
  param->playerTaskId = static_cast<uint32_t>(record.taskId);
  param->taskId = static_cast<uint32_t>(record.taskId);
  param->taskSequence = record.taskSequence;
  param->zodId = HSTR2DWORD(entry.substr(0, 4));
  // The size test matters for entries shorter than four characters, where substr(4, 2) would
  // throw. Without mask characters an empty string is converted instead.
  const unsigned int mask = HSTR2DWORD(entry.size() > 4 ? entry.substr(4, 2) : "");
  param->zoneMask = mask > 255 ? 255 : mask;
  param->priority = record.priority;
  param->recovery = record.recovery;
  param->dryContactOutput = record.dryContactOutput;
  param->mcastIp = mcastIp;
  param->mcastPort = static_cast<uint16_t>(g_app.multicastPort.load());
  param->sourceId = g_app.nodeId.load();
  if (record.taskType == kTaskTypeNetAux) {
    param->auxDeviceId = static_cast<uint32_t>(record.auxDeviceId);
    param->auxPort = static_cast<uint16_t>(record.auxPort);
  }
  return param;
}

// Clearing the list drops only this side's hold on the slots; a trigger still running keeps its
// own and can store its end later.
void DetachAll(std::vector<tagTRIGGER_THREAD>& threads) {
  for (const tagTRIGGER_THREAD& t : threads) CloseThreadHandle(t.threadId);
  threads.clear();
}

// Starts one joinable trigger thread per zone entry and keeps the station ids.
void TriggerStations(const tagTASK_QUEUE& record, unsigned int mcastIp, bool aux,
                     std::vector<int>& stations, std::vector<tagTRIGGER_THREAD>& threads) {
  std::vector<std::string> entries;
  zrstring().SplitStringToVector(record.zones != nullptr ? record.zones : "", ";", entries);
  g_app.zod.ClearOutDateJoinMCastResponse();
  for (const std::string& entry : entries) {
    tagZOD_PARAM* param = NewTriggerParam(record, entry, mcastIp);
    // The id is read before the start, because afterwards the parameter belongs to the thread or
    // is already deleted. It is kept even if no thread starts, so the requests at the end of the
    // task go to that station too.
    stations.push_back(static_cast<int>(param->zodId));
    tagTRIGGER_THREAD thread;
    if (CPlayer::StartTriggerThread(param, aux, 0, &thread)) threads.push_back(thread);
  }
}

}  // namespace

// Takes ownership of param, which must be a tagZOD_PARAM made with new: the thread gets it on
// true, and it is deleted here on false, so the caller must not touch it after either. With out
// null nobody can learn how the trigger ended; threadId is set only on success.
bool CPlayer::StartTriggerThread(void* param, bool aux, int detach, tagTRIGGER_THREAD* out) {
  TriggerStart* start = new TriggerStart{static_cast<tagZOD_PARAM*>(param), aux, nullptr};
  if (out != nullptr) {
    out->slot = std::make_shared<tagTRIGGER_THREAD::Slot>();
    out->seen = false;
    // Has to be in place before createThread, since the new thread may run to its end and free
    // start before that call returns.
    start->slot = out->slot;
  }
  unsigned long id = 0;
  if (createThread(id, RunTriggerThread, start, detach) != 0) {
    delete start->param;
    delete start;
    return false;
  }
  if (out != nullptr) out->threadId = id;
  return true;
}

// Returns 0 as soon as one trigger succeeds, -2 when all have ended without success, -1 on timeout
// or library stop, and -3 for an empty list. With three threads, ends of 1 and 1 keep it waiting;
// a third end of 0 gives 0, a third 1 gives -2.
int CPlayer::WaitForTriggerZOD(std::vector<tagTRIGGER_THREAD>& threads) {
  if (threads.empty()) return -3;
  CZRTime watch;
  watch.TimeStart();
  while (watch.TimeEnd() <= 4000) {
    app_->sleepSem.TryLock_ms(10);
    size_t failed = 0;
    for (tagTRIGGER_THREAD& t : threads) {
      if (!t.seen && t.slot->done.load() == 1) {
        t.seen = true;
        if (t.slot->result.load() == 0) return 0;
      }
      // A seen thread that gets here has failed, because a success has already returned. The count
      // starts from 0 on each pass, so no failure is counted twice.
      if (t.seen) ++failed;
    }
    if (failed == threads.size()) return -2;
    // A stopping library cuts the sleeps short; do not spin on them.
    if (app_->Stopping()) return -1;
  }
  return -1;
}

int CPlayer::MulitCastStream_4K(CZRUDP& socket, int taskId, char coding, unsigned char, int volume,
                                int channel) {
  tagTASK_STATUS entry;
  GetTaskStatus(taskId, entry);
  return MulitCastStream_4K(socket, taskId, coding, volume, channel, entry.run);
}

// Blocks for the whole broadcast and returns 0 on every path, so the result does not tell why it
// ended. The job lives on this stack, which works because Serve returns true only after the sender
// has let go of it.
int CPlayer::MulitCastStream_4K(CZRUDP& socket, int taskId, char coding, int volume, int channel,
                                uint32_t run) {
  if (!ValidChannel(channel)) return 0;
  tagSENDER_JOB job;
  job.socket = &socket;
  job.taskId = taskId;
  job.run = run;
  job.channel = channel;
  job.format = app_->streamFormat.load();
  job.volume = volume;
  job.coding = coding;
  // The coder state starts from zero once per task and is then carried from frame to frame. The
  // two members are cleared singly because the job also holds a semaphore, which must not be
  // overwritten.
  memset(&job.state, 0, sizeof(job.state));
  memset(&job.packet, 0, sizeof(job.packet));
  // Written once: later frames replace only the payload and the coder's end state in the packet.
  SetMCastPackageHeader(job.packet, coding, static_cast<int>(app_->nodeId.load()), 1);
  // The shared sender codes and sends while this thread sleeps; only when
  // it cannot take the task does the thread send the frames itself.
  if (senders_[channel % kSenderCount].Serve(job)) return 0;

  const int format = job.format;
  short frame[kFrameBytes / 2];
  unsigned char work[kChunk44KBytes];
  CZRTime watch;
  watch.TimeStart();
  while (!app_->Stopping()) {
    if (watch.TimeEnd() > kStatusPollMs - 1) {
      watch.TimeStart();
      if (GetRunStatus(taskId, run) <= 0) break;
    }
    if (format == 1) {
      int workBytes = kChunk44KBytes;
      ConvertPcm22KTo441K(channel, taskId, kChunk22KBytes, work, workBytes);
    }
    memset(frame, 0, sizeof(frame));
    // No volume is passed here because SendFrame scales the frame; scaling in both places would
    // apply it twice.
    if (!GetPcm44K(channel, taskId, frame, kFrameBytes)) {
      // Another chunk may already wait for conversion; only sleep when not.
      // The push that completes a frame wakes the sender, so it need not
      // poll: it sleeps at most until its next status poll, which also
      // keeps the stop flag seen within 100 ms.
      if (format != 1 || Stream22KUsed(channel) < static_cast<uint32_t>(kChunk22KBytes)) {
        const unsigned int elapsed = watch.TimeEnd();
        // With 30 ms gone since the last poll this sleeps at most 70 ms. From 100 ms on it asks
        // for 1 ms, as the unsigned subtraction would otherwise wrap to a huge wait.
        WaitForStream(channel, format, elapsed < kStatusPollMs ? kStatusPollMs - elapsed : 1);
      }
      continue;
    }
    CStreamSender::SendFrame(job, frame);
  }
  return 0;
}

// The final run status tells how the task ended: -1 for no channel, -2 for the socket, -3 for the
// triggers, 0 for a stop. Each exit gives back only what was taken so far and releases the record
// last, since it must not be read after that.
void* CPlayer::ThreadPlayAudioStreamTask(void* arg) {
  tagTASK_QUEUE* record = static_cast<tagTASK_QUEUE*>(arg);
  if (record == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CPlayer& player = g_app.player;
  CLog& log = g_app.log;
  const int taskId = record->taskId;
  const uint32_t run = record->run;
  const std::string id = std::to_string(taskId);
  std::string mcastIp;
  const uint16_t channel = player.NewChannel(taskId, mcastIp);
  if (channel == 0xFFFF) {
    log.PushLog("Player", 4, "Failed to allocate a channel, task ID " + id);
    player.SetRunStatus(taskId, run, -1, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  const std::string nic = g_app.GetNicIp();
  CZRUDP socket;
  if (socket.join_multicast_send(mcastIp.c_str(), g_app.multicastPort.load(), nic) != 0) {
    log.PushLog("Player", 4, "Failed to join into multi-cast group, task ID " + id);
    socket.Close();
    player.ReleaseChannel(static_cast<short>(channel));
    player.SetRunStatus(taskId, run, -2, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  log.PushLog("Player", 0, "Allocated muliticast " + mcastIp + " for task " + id + " NIC:" + nic);
  std::vector<int> stations;
  std::vector<tagTRIGGER_THREAD> threads;
  TriggerStations(*record, ConvertIPToDWORD(mcastIp), false, stations, threads);
  const int waited = player.WaitForTriggerZOD(threads);
  DetachAll(threads);
  // One station that joined is enough to go on; this branch is taken only when no trigger reported
  // success in time.
  if (waited != 0) {
    log.PushLog("Player", 4, "Failed to trigger all ZOD, task ID " + id);
    socket.Close();
    player.ReleaseChannel(static_cast<short>(channel));
    player.SetRunStatus(taskId, run, -3, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  // Waiting for the triggers can take about four seconds, and a stop may arrive meanwhile. Without
  // this check the stopped task would still be published as broadcasting.
  if (player.GetRunStatus(taskId, run) < 1) {
    log.PushLog("Player", 0, "Prepare to play task, but task was stoped, task ID " + id);
    socket.Close();
    player.ReleaseChannel(static_cast<short>(channel));
    player.SetRunStatus(taskId, run, 0, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  const int format = g_app.streamFormat.load();
  // The buffers are made before status 2 is published, so that a host pushing as soon as it sees
  // that status finds storage; a CStreamBuffer without any refuses the push with -1.
  player.NewTaskStream44K(channel, taskId);
  if (format == 1) player.NewTaskStream22K(channel, taskId);
  log.PushLog("Player", 0, "Start to send audio stream to ZOD, task ID " + id);
  tagTASK_STATUS entry;
  memset(&entry, 0, sizeof(entry));
  entry.taskId = taskId;
  entry.status = 2;
  entry.channelId = static_cast<int16_t>(channel);
  Xstrcpy(entry.mcastIp, mcastIp, 49);
  entry.priority = record->priority;
  entry.dryContactOutput = record->dryContactOutput;
  entry.taskSequence = record->taskSequence;
  entry.recovery = record->recovery;
  entry.audioSource = kAudioSourceStream;
  entry.run = run;
  player.PublishBroadcasting(entry);

  // Returns only when the broadcast is over; everything below is teardown.
  player.MulitCastStream_4K(socket, taskId, static_cast<char>(g_app.mcastCoding.load() & 0xFF),
                            record->volume, channel, run);

  // Two rounds send each station the exit request twice, so three stations make six requests. They
  // use the task's socket, which therefore stays open until after this block.
  if (record->recovery == 0) {
    for (int round = 0; round < 2; ++round) {
      for (int station : stations) g_app.zod.ZOD_Request_ExitMultiCast_4K(&socket, station);
      g_app.sleepSem.TryLock_ms(20);
    }
  }
  for (int station : stations) g_app.zod.ZOD_Request_CloseAudio(station, taskId);
  log.PushLog("Player", 0, "Task stoped, task ID " + id);
  socket.Close();
  // The buffers go before the channel: a task that takes the channel next
  // makes its own, which must not be removed in this task's name.
  player.RemoveTaskStream8K(channel, taskId);
  // Called for either format, although this task makes a 22K buffer only for format 1.
  player.RemoveTaskStream22K(channel, taskId);
  player.RemoveTaskStream44K(channel, taskId);
  player.ReleaseChannel(static_cast<short>(channel));
  // Reported after the channel and buffers are given up, so whoever sees the task ended does not
  // find them still held by it.
  player.SetRunStatus(taskId, run, 0, 1);
  ReleasePlayParam(record);
  return nullptr;
}

// Needs no channel, socket or stream buffers: the multicast address comes with the record, and the
// trigger parameters carry the AUX device and port. Trigger failure ends in status -3 and a stop
// in 0, as for a stream task.
void* CPlayer::ThreadPlayNetAUXTask(void* arg) {
  tagTASK_QUEUE* record = static_cast<tagTASK_QUEUE*>(arg);
  if (record == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CPlayer& player = g_app.player;
  CLog& log = g_app.log;
  const int taskId = record->taskId;
  const uint32_t run = record->run;
  const std::string id = std::to_string(taskId);
  std::vector<int> stations;
  std::vector<tagTRIGGER_THREAD> threads;
  TriggerStations(*record, ConvertIPToDWORD(record->mcastIp), true, stations, threads);
  const int waited = player.WaitForTriggerZOD(threads);
  DetachAll(threads);
  if (waited != 0) {
    log.PushLog("Player", 4, "Failed to trigger AUX task devices, task ID " + id);
    player.SetRunStatus(taskId, run, -3, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  if (player.GetRunStatus(taskId, run) < 1) {
    log.PushLog("Player", 0, "Stop task, task ID " + id);
    player.SetRunStatus(taskId, run, 0, 1);
    ReleasePlayParam(record);
    return reinterpret_cast<void*>(1);
  }
  tagTASK_STATUS entry;
  memset(&entry, 0, sizeof(entry));
  entry.taskId = taskId;
  entry.status = 2;
  entry.audioSource = kAudioSourceNetAux;
  Xstrcpy(entry.mcastIp, record->mcastIp, 49);
  entry.taskSequence = record->taskSequence;
  entry.priority = record->priority;
  entry.dryContactOutput = record->dryContactOutput;
  entry.recovery = record->recovery;
  entry.auxDeviceId = record->auxDeviceId;
  entry.auxPort = record->auxPort;
  entry.run = run;
  player.PublishBroadcasting(entry);
  log.PushLog("Player", 4, "Prepare to play task ID " + id);
  // A stop is noticed at the next look, about 100 ms later at most. A library stop leaves the loop
  // the same way, so the stations still get their close requests.
  while (!g_app.Stopping()) {
    g_app.sleepSem.TryLock_ms(100);
    if (player.GetRunStatus(taskId, run) < 1) break;
  }
  for (int station : stations) g_app.zod.ZOD_Request_CloseAudio(station, taskId);
  log.PushLog("Player", 0, "Stop task, task ID " + id);
  player.SetRunStatus(taskId, run, 0, 1);
  ReleasePlayParam(record);
  return nullptr;
}
