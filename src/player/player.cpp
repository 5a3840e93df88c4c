#include "player/player.h"

#include "public/fa_resample/fa_resample.h"

CPlayer::CPlayer() : app_(nullptr), resample_() {}

CPlayer::~CPlayer() {
  for (int i = 0; i < kResampleSlots; ++i) UnInitResample(i);
}

void CPlayer::Initialization(COrvaControlApp* app) { app_ = app; }

int CPlayer::InitResample(int channel, int inFactor, int outFactor, float gain) {
  if (channel < 0 || channel >= kResampleSlots) return -1;
  UnInitResample(channel);
  const f_uintptr_t h = fa_resample_filter_init(outFactor, inFactor, gain, FA_WIN_BLACKMAN, 160);
  if (h == 0 || h == kFaResampleRefused) return -1;
  resample_[channel] = h;
  return 0;
}

void CPlayer::UnInitResample(int channel) {
  if (channel < 0 || channel >= kResampleSlots) return;
  fa_resample_filter_uninit(resample_[channel]);
  resample_[channel] = 0;
}
