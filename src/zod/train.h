#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The train status of the virtual stations.
class ORVA_EXPORT CTRAIN {
 public:
  CTRAIN();
  virtual ~CTRAIN();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
