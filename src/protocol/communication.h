#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The transport: listening ports, dispatch and send queue.
class ORVA_EXPORT CCommunication {
 public:
  CCommunication();
  virtual ~CCommunication();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
