// Exports whose subsystems are not built yet. Each refuses with -1 after the
// common frame, so a host never mistakes one for a working call. A subsystem
// removes its exports from here when it implements them.
#include "core/export_frame.h"

extern "C" {

ORVA_EXPORT int Orva_SetVolume(int, int*) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_GetVolume(int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StartVUMATask(int, int, int, const char*) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StopVUMATask(int, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StartVUMAMonitor(int, int, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StopVUMAMonitor(int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_SetVUMAPTTMulticastIP(int, const char*) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_MonitorZone(int, int, int) {
  ORVA_FRAME();
  return -1;
}

}  // extern "C"
