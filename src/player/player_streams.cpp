#include <string.h>

#include "audio/resample_data.h"
#include "core/export_frame.h"
#include "core/orva_control_app.h"
#include "player/player.h"

// The ready level is one frame because the sender can do nothing with less: a push that lifts the
// fill from below a frame to a full one wakes it.
void CPlayer::NewTaskStream44K(int channel, int taskId) {
  if (!ValidChannel(channel)) return;
  stream44K_[channel].New(taskId, kStream44KBytes);
  stream44K_[channel].SetReadyLevel(kFrameBytes);
}

void CPlayer::NewTaskStream22K(int channel, int taskId) {
  if (!ValidChannel(channel)) return;
  stream22K_[channel].New(taskId, kStream22KBytes);
  stream22K_[channel].SetReadyLevel(kChunk22KBytes);
}

void CPlayer::NewTaskStream8K(int channel, int taskId) {
  if (!ValidChannel(channel)) return;
  stream8K_[channel].New(taskId, kStream8KBytes);
}

void CPlayer::RemoveTaskStream44K(int channel, int taskId) {
  if (ValidChannel(channel)) stream44K_[channel].Remove(taskId);
}

void CPlayer::RemoveTaskStream22K(int channel, int taskId) {
  if (ValidChannel(channel)) stream22K_[channel].Remove(taskId);
}

void CPlayer::RemoveTaskStream8K(int channel, int taskId) {
  if (ValidChannel(channel)) stream8K_[channel].Remove(taskId);
}

signed char CPlayer::Push441KPcmToBuffer(int channel, int, unsigned char* data,
                                         unsigned short length) {
  if (!ValidChannel(channel)) return -1;
  return static_cast<signed char>(stream44K_[channel].Push(data, length));
}

signed char CPlayer::Push22KPcmToBuffer(int channel, int, unsigned char* data,
                                        unsigned short length) {
  if (!ValidChannel(channel)) return -1;
  return static_cast<signed char>(stream22K_[channel].Push(data, length));
}

signed char CPlayer::Push8KPcmToBuffer(int channel, int, unsigned char* data,
                                       unsigned short length) {
  if (!ValidChannel(channel)) return -1;
  return static_cast<signed char>(stream8K_[channel].Push(data, length));
}

// Returns 0 when queued, -1 for an unknown format, a bad length or a full buffer, and -3 when the
// task is not broadcasting. In format 1, for example, 2048 bytes may pass and 2049 give -1.
signed char CPlayer::PushTaskStream(int channel, int taskId, unsigned char* data,
                                    unsigned int length) {
  const int format = app_->streamFormat.load();
  unsigned int largest = 0;
  if (format == 0)
    largest = 4096;
  else if (format == 1)
    largest = 2048;
  else
    return -1;
  if (length == 0 || length > largest) return -1;
  // The stream thread creates the buffers before it publishes status 2, so a push let through here
  // finds storage.
  if (GetTaskStatus(taskId) != 2) return -3;
  const unsigned short n = static_cast<unsigned short>(length);
  return format == 0 ? Push441KPcmToBuffer(channel, taskId, data, n)
                     : Push22KPcmToBuffer(channel, taskId, data, n);
}

void CPlayer::ConvertPcm22KTo441K(int channel, int taskId, int chunkBytes, unsigned char* work,
                                  int& workBytes) {
  if (!ValidChannel(channel) || chunkBytes <= 0 || work == nullptr) return;
  CStreamBuffer& in = stream22K_[channel];
  // Held from the size check to the drop, so that the bytes copied are the ones removed and the
  // storage cannot be freed meanwhile. The push at the end takes the 44K lock inside this one;
  // code that needs both must keep that order.
  CZRSemLocker locker(&in.lock());
  if (in.dataLocked() == nullptr || in.usedLocked() < static_cast<uint32_t>(chunkBytes)) return;
  // All of workBytes is pushed later, so whatever the resampler does not cover must be silence.
  memset(work, 0, static_cast<size_t>(workBytes));
  short samples[kChunk22KBytes / 2];
  const int inCount = chunkBytes / 2 < kChunk22KBytes / 2 ? chunkBytes / 2 : kChunk22KBytes / 2;
  memcpy(samples, in.dataLocked(), static_cast<size_t>(inCount) * 2);
  short out[kChunk44KBytes / 2];
  const int outCount = workBytes / 2 < kChunk44KBytes / 2 ? workBytes / 2 : kChunk44KBytes / 2;
  resampleData(samples, 22050, inCount, out, 44100, outCount, 0.5f);
  memcpy(work, out, static_cast<size_t>(outCount) * 2);
  in.DropFrontLocked(static_cast<uint32_t>(chunkBytes));
  Push441KPcmToBuffer(channel, taskId, work, static_cast<unsigned short>(workBytes));
}

namespace {

void CopyScaled(unsigned char* out, const unsigned char* in, uint32_t length, int volume) {
  CStreamSender::ScaleSamples(reinterpret_cast<short*>(out), reinterpret_cast<const short*>(in),
                              static_cast<int>(length / 2), volume);
}

}  // namespace

bool CPlayer::GetPcm44K(int channel, int taskId, short* frame, int frameBytes) {
  return GetPcm44K(channel, taskId, frame, frameBytes, 100);
}

bool CPlayer::GetPcm44K(int channel, int, short* frame, int frameBytes, int volume) {
  if (!ValidChannel(channel) || frame == nullptr || frameBytes <= 0) return false;
  volume = volume < 0 ? 0 : (volume > 100 ? 100 : volume);
  return stream44K_[channel].Pull(reinterpret_cast<unsigned char*>(frame),
                                  static_cast<uint32_t>(frameBytes),
                                  volume == 100 ? nullptr : CopyScaled, volume);
}

uint32_t CPlayer::Stream44KUsed(int channel) {
  return ValidChannel(channel) ? stream44K_[channel].Used() : 0;
}

uint32_t CPlayer::Stream22KUsed(int channel) {
  return ValidChannel(channel) ? stream22K_[channel].Used() : 0;
}

// Waits on the buffer that host pushes fill. It returns on a timeout too, so callers must look at
// the buffer again.
void CPlayer::WaitForStream(int channel, int format, unsigned int ms) {
  if (!ValidChannel(channel)) return;
  if (format == 1)
    stream22K_[channel].WaitReady(ms);
  else
    stream44K_[channel].WaitReady(ms);
}

void CPlayer::SetStreamWaker(int channel, int format, CZRSem* waker) {
  if (!ValidChannel(channel)) return;
  if (format == 1) stream22K_[channel].SetWaker(waker);
  stream44K_[channel].SetWaker(waker);
}

extern "C" {

// Returns -1 for bad arguments, a stopping library or an exception, and -2 when the task has no
// channel; other results come from PushTaskStream.
ORVA_EXPORT int Orva_SendAudioStreamProc(int taskId, unsigned char* data, int length) {
  try {
    ORVA_FRAME();
    if (g_app.Stopping() || data == nullptr || length < 1) return -1;
    const short channel = g_app.player.GetChannelID(taskId);
    if (channel < 0) return -2;
    return static_cast<signed char>(
        g_app.player.PushTaskStream(channel, taskId, data, static_cast<unsigned int>(length)));
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
