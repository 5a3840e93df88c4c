#pragma once

#include "orvasdk.h"
#include "public/fa_resample/fa_fir.h"

class COrvaControlApp;

// The playback engine: broadcast tasks and channels.
class ORVA_EXPORT CPlayer {
 public:
  CPlayer();
  virtual ~CPlayer();

  void Initialization(COrvaControlApp* app);

  // Per-channel polyphase resampler slots (L = outFactor, M = inFactor,
  // Blackman window, 160-byte input frames). Returns 0, or -1 for a channel
  // outside 0..199 or a ratio the kit refuses (the slot then stays empty).
  // An open slot is closed first.
  int InitResample(int channel, int inFactor, int outFactor, float gain);
  void UnInitResample(int channel);

 private:
  static constexpr int kResampleSlots = 200;

  COrvaControlApp* app_;
  f_uintptr_t resample_[kResampleSlots];
};
