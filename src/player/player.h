#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The playback engine: broadcast tasks and channels.
class ORVA_EXPORT CPlayer {
 public:
  CPlayer();
  virtual ~CPlayer();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
