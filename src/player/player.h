#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kit/zr_sem.h"
#include "orvasdk.h"
#include "player/player_records.h"
#include "player/stream_buffer.h"
#include "player/stream_sender.h"
#include "public/fa_resample/fa_fir.h"

class COrvaControlApp;
class CLog;
class CZRUDP;

// The end of one joinable trigger thread, as its task thread sees it.
struct tagTRIGGER_THREAD {
  unsigned long threadId;
  // Shared with the thread: set when it is over, with its result.
  struct Slot {
    std::atomic<int> done{0};
    std::atomic<int> result{1};
  };
  std::shared_ptr<Slot> slot;
  bool seen;
};

// The playback engine: broadcast tasks with their queue, status table,
// multicast channels and stream buffers, and the task threads.
class ORVA_EXPORT CPlayer {
 public:
  static constexpr int kChannelCount = 200;
  static constexpr uint32_t kStream44KBytes = 1920000;
  static constexpr uint32_t kStream22KBytes = 882000;
  static constexpr uint32_t kStream8KBytes = 320000;
  static constexpr int kFrameBytes = 4096;
  static constexpr int kChunk22KBytes = 882;
  static constexpr int kChunk44KBytes = 1764;

  CPlayer();
  virtual ~CPlayer();
  CPlayer(const CPlayer&) = delete;
  CPlayer& operator=(const CPlayer&) = delete;

  void Initialization(COrvaControlApp* app);

  // Per-channel polyphase resampler slots (L = outFactor, M = inFactor,
  // Blackman window, 160-byte input frames). Returns 0, or -1 for a channel
  // outside 0..199 or a ratio the kit refuses (the slot then stays empty).
  // An open slot is closed first.
  int InitResample(int channel, int inFactor, int outFactor, float gain);
  void UnInitResample(int channel);

  // Task queue and status (player.cpp).
  // The zone and address texts are the caller's and stay untouched: the
  // zones are checked and normalised on a copy.
  int AddAudioTaskToTaskQueue(long taskId, long volume, long priority, long recovery,
                              const char* zones, long dryContactOutput);
  int AddNetTaskToTaskQueue(long taskId, long auxDeviceId, long auxPort, const char* mcastIp,
                            long priority, long recovery, const char* zones,
                            long dryContactOutput);
  void StartNewTask();
  short GetTaskStatus(int taskId);
  int GetTaskStatus(int taskId, tagTASK_STATUS& entry);
  void SetTaskStatus(int taskId, short status, char notify);
  void SetTaskStatus(int taskId, tagTASK_STATUS entry, char notify);
  // Sets status 1 for a new start of the id and returns the start's run.
  uint32_t BeginTaskStatus(int taskId, char notify);
  // A task thread's status change: applied and reported only while the
  // entry is absent or belongs to the thread's run.
  void SetRunStatus(int taskId, uint32_t run, short status, char notify);
  // The status as the thread of `run` sees it: 0 once a later start owns
  // the id.
  short GetRunStatus(int taskId, uint32_t run);
  // Overwrites the task's entry only if it still belongs to entry.run with
  // a positive status, so that a stop in between is never undone; false
  // when it does not.
  bool ReplaceTaskStatus(const tagTASK_STATUS& entry);
  // Publishes status 2 with the whole entry at once, then reports it, so a
  // host that sees 2 also finds the channel and audio source in the entry.
  void PublishBroadcasting(const tagTASK_STATUS& entry);
  uint16_t GetRunningTaskCounter();
  bool IsTaskStoped(int taskId, short flag);
  bool IsTaskStopedByClient(int taskId, int flag);
  int StopTask(int taskId);
  uint16_t GetZODTaskSequence();
  uint16_t NewChannel(int taskId, std::string& mcastIp);
  void ReleaseChannel(short channelId);
  short GetChannelID(int taskId);
  static void ReleasePlayParam(tagTASK_QUEUE*& record);
  // Ids of the running entries (at most maxCount) and the table size, under
  // the status lock; -1 for a null array or maxCount below 1.
  int GetRunningTasks(int* taskIds, int maxCount);
  int AddZones(int taskId, std::string zones);

  // Stream buffers (player_streams.cpp).
  void NewTaskStream44K(int channel, int taskId);
  void NewTaskStream22K(int channel, int taskId);
  void NewTaskStream8K(int channel, int taskId);
  // The removals leave buffers alone that another task has made since.
  void RemoveTaskStream44K(int channel, int taskId);
  void RemoveTaskStream22K(int channel, int taskId);
  void RemoveTaskStream8K(int channel, int taskId);
  signed char PushTaskStream(int channel, int taskId, unsigned char* data, unsigned int length);
  signed char Push441KPcmToBuffer(int channel, int taskId, unsigned char* data,
                                  unsigned short length);
  signed char Push22KPcmToBuffer(int channel, int taskId, unsigned char* data,
                                 unsigned short length);
  signed char Push8KPcmToBuffer(int channel, int taskId, unsigned char* data,
                                unsigned short length);
  void ConvertPcm22KTo441K(int channel, int taskId, int chunkBytes, unsigned char* work,
                           int& workBytes);
  // Takes a frame of the channel's 44.1 kHz input, scaled by volume / 100
  // (0 to 100) on the way; false when a whole frame is not there.
  bool GetPcm44K(int channel, int taskId, short* frame, int frameBytes, int volume);
  bool GetPcm44K(int channel, int taskId, short* frame, int frameBytes);
  uint32_t Stream44KUsed(int channel);
  uint32_t Stream22KUsed(int channel);
  // Sleeps until the channel's input has a frame's work, or ms pass.
  void WaitForStream(int channel, int format, unsigned int ms);
  // Pushes that give the channel's input a frame's work wake `waker`
  // instead of the channel's own sleeper (null: that sleeper again).
  void SetStreamWaker(int channel, int format, CZRSem* waker);

  // Task threads (player_tasks.cpp).
  static void* ThreadPlayAudioStreamTask(void* record);
  static void* ThreadPlayNetAUXTask(void* record);
  int WaitForTriggerZOD(std::vector<tagTRIGGER_THREAD>& threads);
  int MulitCastStream_4K(CZRUDP& socket, int taskId, char coding, unsigned char flag, int volume,
                         int channel);
  // The same loop for the start `run` of the task: it ends once the entry
  // no longer belongs to that start.
  int MulitCastStream_4K(CZRUDP& socket, int taskId, char coding, int volume, int channel,
                         uint32_t run);
  // Starts one trigger thread for a zone entry; detach 1 for a thread that
  // nobody waits for. False when no thread could be started.
  static bool StartTriggerThread(void* param, bool aux, int detach, tagTRIGGER_THREAD* out);

 private:
  static constexpr int kResampleSlots = 200;
  // Stream senders sharing the channels (channel modulo the count).
  static constexpr int kSenderCount = 2;

  void BuildChannelsLocked();
  bool ValidChannel(int channel) const { return channel >= 0 && channel < kChannelCount; }

  COrvaControlApp* app_;
  f_uintptr_t resample_[kResampleSlots];

  CZRSem sequenceLock;
  uint16_t taskSequenceCounter;
  CZRSharedLock channelLock;
  std::vector<tagPLAY_CHANNEL> channels;
  CZRSem queueLock;
  std::vector<tagTASK_QUEUE> taskQueue;
  CZRSharedLock statusLock;
  std::vector<tagTASK_STATUS> statusList;
  uint32_t runCounter_;

  CStreamBuffer stream44K_[kChannelCount];
  CStreamBuffer stream22K_[kChannelCount];
  CStreamBuffer stream8K_[kChannelCount];
  CStreamSender senders_[kSenderCount];
};
