#pragma once

#include <stdint.h>

#include "audio/adpcm.h"
#include "audio/mcast_package.h"
#include "kit/zr_sem.h"
#include "orvasdk.h"

class COrvaControlApp;
class CPlayer;
class CZRSendRing;
class CZRUDP;

// What one stream task's sender carries from frame to frame: its socket,
// its coder state and its packet.
struct tagSENDER_JOB {
  CZRUDP* socket;
  int taskId;
  uint32_t run;
  int channel;
  int format;
  int volume;
  char coding;
  adpcm_state state;
  _vox_data_packet_t_mcast packet;
  // Given a unit when the sender lets go of the job.
  CZRSem released;
};

// Codes and sends the frames of many stream tasks on one thread. A task
// thread hands its job over and sleeps until the sender lets go of it: when
// the task is stopped (seen by a status poll every 100 ms) or the library
// stops. Pushes that give a channel a frame's work wake the sender, so a
// frame leaves as soon as it is complete, and 200 tasks cost a handful of
// wake-ups per push round instead of one per frame and task. Frames that
// wait for the sender leave in the order of their channels.
class ORVA_EXPORT CStreamSender {
 public:
  static constexpr int kMaxJobs = 200;
  static constexpr int kFrameSamples = 2048;
  // Frames coded side by side at most: a whole AVX-512 batch of variant-1
  // frames, one per lane of two registers.
  static constexpr int kMaxBatch = 32;
  // Samples from one staged frame to the next: a frame and one cache line,
  // so that rows read side by side by the coder do not all fall into the
  // same sets of the processor's first-level cache, as rows exactly 4 KiB
  // apart would.
  static constexpr int kFrameStride = kFrameSamples + 32;

  CStreamSender();
  virtual ~CStreamSender();
  CStreamSender(const CStreamSender&) = delete;
  CStreamSender& operator=(const CStreamSender&) = delete;

  void Initialization(COrvaControlApp* app, CPlayer* player);

  // Serves the job until its task ends or the library stops, and returns
  // then. False, at once, when the sender cannot take it (no thread could
  // be started, the library is stopping or the slot is taken): the caller
  // then sends the frames itself.
  bool Serve(tagSENDER_JOB& job);

  // out = in * volume / 100 (volume 0 to 100), truncated towards zero;
  // out may be in.
  static void ScaleSamples(short* out, const short* in, int count, int volume);

  // Codes one 2048-sample frame (volume-scaled in place) into the job's
  // packet and sends it.
  static void SendFrame(tagSENDER_JOB& job, short* frame);

 private:
  struct Slot {
    tagSENDER_JOB* job;
    bool released;
  };

  static void* ThreadStreamSender(void* arg);
  static void ScaleFrame(const tagSENDER_JOB& job, short* frame);
  // Puts the coder's end state in the packet and sends it.
  static void Send(tagSENDER_JOB& job);
  void Run();
  // Takes the job's next frame, volume-scaled on its way out of the
  // buffer; false when none is complete.
  bool TakeFrame(tagSENDER_JOB& job, short* frame, unsigned char* work);
  // One frame from every job that has one, the lowest channels first;
  // returns the frames sent.
  int SendRound(tagSENDER_JOB** jobs, int count, short (*frames)[kFrameStride],
                unsigned char* work, CZRSendRing& ring);
  // Codes a batch of frames and sends them, through the ring when it is
  // open (one system call for the batch), else one call a frame.
  void SendBatch(tagSENDER_JOB** jobs, short (*frames)[kFrameStride], int count, int variant,
                 CZRSendRing& ring);
  // Lets go of a job: its task thread may go on.
  void ReleaseLocked(int slot);

  COrvaControlApp* app_;
  CPlayer* player_;
  CZRSem lock_;
  // Held (count 0) while there is no work; pushes give units.
  CZRSem work_;
  bool running_;
  Slot slots_[kMaxJobs];
  // The frames of one batch; only the sender's thread touches them (a new
  // thread starts only after the old one has left its loop).
  short frames_[kMaxBatch][kFrameStride];
};
