#include "player/stream_sender.h"

#include <string.h>

#include <cmath>

#include "core/orva_control_app.h"
#include "kit/zr_send_ring.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "player/player.h"

namespace {

// Each served task's status is read this often.
constexpr unsigned int kStatusPollMs = 100;
// Frames one channel may send in a row before the others get their turn,
// so that a host pushing far ahead of real time cannot hold up the rest.
constexpr int kFramesPerTurn = 16;
// How long a task thread sleeps between looks at its job; the sender wakes
// it as soon as it lets go, this only bounds a lost wake-up (200 sleeping
// task threads looking every second cost more than the rest of the idle
// library).
constexpr unsigned int kReleaseWaitMs = 10000;

}  // namespace

CStreamSender::CStreamSender()
    : app_(nullptr), player_(nullptr), running_(false), slots_(), frames_() {
  work_.Lock();
}

CStreamSender::~CStreamSender() {}

void CStreamSender::Initialization(COrvaControlApp* app, CPlayer* player) {
  app_ = app;
  player_ = player;
}

namespace {

// s * volume / 100, truncated, without a division: s * volume (volume 0
// to 100) has at most 22 bits, so the float product is exact; a quotient
// that is not whole lies at least 0.01 from the next integer, and the
// product by 0.01f strays from the true quotient by under 0.003 (the
// rounding of 0.01f and of the product), so half of 0.01 added away from
// zero puts the truncation on the right side every time. Every sample and
// volume is checked against the integer division in the tests. Floats let
// the loop run in vector registers; the AVX2 copy does twice as many
// samples per step where the processor has it.
inline void ScaleLoop(short* out, const short* in, int count, int volume) {
  const float v = static_cast<float>(volume);
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>(in[i]) * v;
    out[i] = static_cast<short>(static_cast<int>(x * 0.01f + std::copysign(0.005f, x)));
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void ScaleSamplesAvx2(short* out, const short* in, int count,
                                                      int volume) {
  ScaleLoop(out, in, count, volume);
}
#endif

}  // namespace

// Chosen at the first call rather than by the loader: a sanitizer's runtime
// is not up yet when the loader resolves such choices.
void CStreamSender::ScaleSamples(short* out, const short* in, int count, int volume) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) {
    ScaleSamplesAvx2(out, in, count, volume);
    return;
  }
#endif
  ScaleLoop(out, in, count, volume);
}

void CStreamSender::ScaleFrame(const tagSENDER_JOB& job, short* frame) {
  if (job.volume == 100) return;
  ScaleSamples(frame, frame, kFrameSamples,
               job.volume < 0 ? 0 : (job.volume > 100 ? 100 : job.volume));
}

void CStreamSender::Send(tagSENDER_JOB& job) {
  SetMCastPackageEndState(job.packet, job.state);
  job.socket->send_multicast_data(reinterpret_cast<const char*>(&job.packet),
                                  sizeof(job.packet));
}

void CStreamSender::SendFrame(tagSENDER_JOB& job, short* frame) {
  ScaleFrame(job, frame);
  adpcm_coder(frame, reinterpret_cast<char*>(job.packet.data), kMCastAdpcmPayloadBytes,
              &job.state, job.coding != 0 ? 1 : 0);
  Send(job);
}

bool CStreamSender::Serve(tagSENDER_JOB& job) {
  const int slot = job.channel;
  if (app_ == nullptr || player_ == nullptr || slot < 0 || slot >= kMaxJobs) return false;
  job.released.Lock();
  {
    CZRSemLocker locker(&lock_);
    if (app_->Stopping() || slots_[slot].job != nullptr) return false;
    if (!running_) {
      unsigned long id = 0;
      if (createThread(id, ThreadStreamSender, this, 1) != 0) return false;
      running_ = true;
    }
    slots_[slot] = {&job, false};
  }
  player_->SetStreamWaker(job.channel, job.format, &work_);
  // Audio may have arrived before the waker was in place.
  work_.UnLock();
  for (;;) {
    {
      CZRSemLocker locker(&lock_);
      if (slots_[slot].released) {
        slots_[slot] = {nullptr, false};
        break;
      }
    }
    job.released.TryLock_ms(kReleaseWaitMs);
  }
  player_->SetStreamWaker(job.channel, job.format, nullptr);
  return true;
}

void* CStreamSender::ThreadStreamSender(void* arg) {
  CZRThreadScope counted;
  static_cast<CStreamSender*>(arg)->Run();
  return nullptr;
}

void CStreamSender::ReleaseLocked(int slot) {
  slots_[slot].released = true;
  slots_[slot].job->released.UnLock();
}

bool CStreamSender::TakeFrame(tagSENDER_JOB& job, short* frame, unsigned char* work) {
  if (job.format == 1) {
    // Convert what the next frame needs, and no more than one frame ahead.
    for (int n = 0; n < 4 && player_->Stream44KUsed(job.channel) <
                                 static_cast<uint32_t>(CPlayer::kFrameBytes) &&
                    player_->Stream22KUsed(job.channel) >=
                        static_cast<uint32_t>(CPlayer::kChunk22KBytes);
         ++n) {
      int workBytes = CPlayer::kChunk44KBytes;
      player_->ConvertPcm22KTo441K(job.channel, job.taskId, CPlayer::kChunk22KBytes, work,
                                   workBytes);
    }
  }
  // The level is a lock-free hint: most channels have nothing most of the
  // time, and the pull itself decides under the lock.
  if (player_->Stream44KUsed(job.channel) < static_cast<uint32_t>(CPlayer::kFrameBytes))
    return false;
  // A pull either fills the whole frame or leaves it unsent.
  return player_->GetPcm44K(job.channel, job.taskId, frame, CPlayer::kFrameBytes, job.volume);
}

void CStreamSender::SendBatch(tagSENDER_JOB** jobs, short (*frames)[kFrameStride], int count,
                              int variant, CZRSendRing& ring) {
  short* pcm[kMaxBatch] = {};
  char* code[kMaxBatch] = {};
  adpcm_state* state[kMaxBatch] = {};
  for (int i = 0; i < count; ++i) {
    pcm[i] = frames[i];
    code[i] = reinterpret_cast<char*>(jobs[i]->packet.data);
    state[i] = &jobs[i]->state;
  }
  adpcm_coder_frames(pcm, code, kMCastAdpcmPayloadBytes, state, variant, count);
  if (!ring.IsOpen()) {
    for (int i = 0; i < count; ++i) Send(*jobs[i]);
    return;
  }
  // The batch's datagrams, each from its task's own socket, in one call.
  msghdr msgs[kMaxBatch];
  iovec data[kMaxBatch];
  for (int i = 0; i < count; ++i) {
    tagSENDER_JOB& job = *jobs[i];
    SetMCastPackageEndState(job.packet, job.state);
    const int fd = job.socket->mcastFd();
    if (fd < 0) continue;
    if (job.socket->mcastConnected()) {
      ring.QueueSend(fd, &job.packet, sizeof(job.packet));
      continue;
    }
    data[i] = {&job.packet, sizeof(job.packet)};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_name = const_cast<sockaddr_in*>(&job.socket->mcastAddr());
    msgs[i].msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_iov = &data[i];
    msgs[i].msg_iovlen = 1;
    ring.Queue(fd, &msgs[i]);
  }
  ring.Flush();
}

int CStreamSender::SendRound(tagSENDER_JOB** jobs, int count, short (*frames)[kFrameStride],
                             unsigned char* work, CZRSendRing& ring) {
  // One frame from every channel that has one, the lowest channels first,
  // a batch at a time, looking at every channel again before each batch.
  // The frames of one push round become ready within a fraction of a
  // millisecond, in whatever order the host's threads happen to run, and
  // take a sender longer than that to send: taken in channel order, a
  // task's frame has about the same place in every burst, so its packets
  // keep their spacing; taken in the order they became ready, its place
  // would follow the host's threads from one burst to the next. A frame
  // completed after the batches have passed its channel goes in the next
  // batch rather than after the whole round.
  bool served[kMaxJobs] = {};
  int sent = 0;
  for (;;) {
    int picked = 0;
    for (int variant = 0; variant < 2; ++variant) {
      const int batch = adpcm_batch_frames(variant) < kMaxBatch ? adpcm_batch_frames(variant)
                                                                : kMaxBatch;
      tagSENDER_JOB* taken[kMaxBatch];
      int n = 0;
      for (int k = 0; k < count && n < batch; ++k) {
        tagSENDER_JOB& job = *jobs[k];
        if (served[k] || (job.coding != 0 ? 1 : 0) != variant || !TakeFrame(job, frames[n], work))
          continue;
        served[k] = true;
        taken[n++] = &job;
      }
      if (n > 0) SendBatch(taken, frames, n, variant, ring);
      picked += n;
    }
    if (picked == 0) return sent;
    sent += picked;
  }
}

void CStreamSender::Run() {
  unsigned char work[CPlayer::kChunk44KBytes];
  tagSENDER_JOB* jobs[kMaxJobs];
  // This thread's own: a thread that starts after this one has left its
  // loop makes its own.
  CZRSendRing ring;
  ring.Open(kMaxBatch);
  CZRTime watch;
  watch.TimeStart();
  for (;;) {
    const unsigned int elapsed = watch.TimeEnd();
    if (elapsed < kStatusPollMs) work_.TryLock_ms(kStatusPollMs - elapsed);
    // One pass serves every unit given so far.
    work_.Drain();
    const bool poll = watch.TimeEnd() > kStatusPollMs - 1;
    if (poll) watch.TimeStart();
    const bool stopping = app_->Stopping();
    int count = 0;
    {
      CZRSemLocker locker(&lock_);
      for (int i = 0; i < kMaxJobs; ++i) {
        if (slots_[i].job == nullptr || slots_[i].released) continue;
        if (stopping)
          ReleaseLocked(i);
        else
          jobs[count++] = slots_[i].job;
      }
      if (count == 0) {
        // Idle: the next job starts a new thread.
        running_ = false;
        return;
      }
    }
    if (poll) {
      int kept = 0;
      for (int k = 0; k < count; ++k) {
        if (player_->GetRunStatus(jobs[k]->taskId, jobs[k]->run) <= 0) {
          CZRSemLocker locker(&lock_);
          ReleaseLocked(jobs[k]->channel);
        } else {
          jobs[kept++] = jobs[k];
        }
      }
      count = kept;
    }
    // A frame from every channel that has one, coded side by side, round
    // after round until none is left; a channel far ahead waits for the
    // next pass after a few rounds.
    for (int round = 0; count > 0; ++round) {
      if (round == kFramesPerTurn) {
        work_.UnLock();
        break;
      }
      if (SendRound(jobs, count, frames_, work, ring) == 0) break;
    }
  }
}
