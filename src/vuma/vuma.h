#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The paging-station client.
class ORVA_EXPORT CVUMA {
 public:
  CVUMA();
  virtual ~CVUMA();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
