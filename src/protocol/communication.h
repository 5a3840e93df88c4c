#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The transport: listening ports, dispatch and send queue.
class ORVA_EXPORT CCommunication {
 public:
  CCommunication();
  virtual ~CCommunication();

  void Initialization(COrvaControlApp* app);
  // Closes the listening sockets from outside the receiving threads.
  void CloseListeningSockets();

 private:
  COrvaControlApp* app_;
};
