#include "core/orva_control_app.h"

extern "C" {

// No start-up frame: the host reports its train state only to a library it
// has already set up with its virtual stations.
ORVA_EXPORT int Orva_SetTrainStatus(int zodId, int trainState) {
  try {
    if (zodId < 1) return -1;
    tagTRAIN_STATUS status{static_cast<uint32_t>(zodId), static_cast<uint32_t>(trainState)};
    return g_app.train.NewTrainStatus(status);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
