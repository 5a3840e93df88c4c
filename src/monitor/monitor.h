#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The zone monitor.
class ORVA_EXPORT CMonitor {
 public:
  CMonitor();
  virtual ~CMonitor();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
