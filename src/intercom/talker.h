#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The intercom terminals: call control and call audio.
class ORVA_EXPORT CTALKER {
 public:
  CTALKER();
  virtual ~CTALKER();

  void Initialization(COrvaControlApp* app);
  // Closes the listening sockets from outside the receiving threads.
  void CloseListeningSockets();

 private:
  COrvaControlApp* app_;
};
