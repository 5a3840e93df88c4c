#pragma once

#include <stdint.h>

#include "orvasdk.h"

class COrvaControlApp;

// Argument of CTRAIN::NewTrainStatus.
struct tagTRAIN_STATUS {
  uint32_t zodId;
  uint32_t trainState;  // 1 to 3; anything else: out of service
};

// Turns the host's own audio system state into the status of a virtual
// zone control station.
class ORVA_EXPORT CTRAIN {
 public:
  CTRAIN();
  virtual ~CTRAIN();

  void Initialization(COrvaControlApp* app);
  // -1 unless zodId is a registered virtual station; else 0.
  int NewTrainStatus(tagTRAIN_STATUS status);

 private:
  COrvaControlApp* app_;
};
