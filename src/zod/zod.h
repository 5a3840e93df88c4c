#pragma once

#include "orvasdk.h"

class COrvaControlApp;

// The ZOD client and virtual zone control station.
class ORVA_EXPORT CZOD {
 public:
  CZOD();
  virtual ~CZOD();

  void Initialization(COrvaControlApp* app);

 private:
  COrvaControlApp* app_;
};
