#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The device registry.
class ORVA_EXPORT CDevice {
 public:
  CDevice();
  virtual ~CDevice();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
