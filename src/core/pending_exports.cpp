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
ORVA_EXPORT int Orva_CloseZones(const char*) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_EnterVAMode(int, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_ExitVAMode(int, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_GetDeviceVersion(int, char*, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StopTask(int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_GetTaskStatus(int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_GetRunningTasks(int*, int) { return -1; }
ORVA_EXPORT int Orva_SendAudioStreamProc(int, unsigned char*, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StartAudioStreamTask(int, int, int, int, char*, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StartNetAUXTask(int, int, int, const char*, int, int, char*, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_StartAudioFileTask(int, int, int, int, char*, int, const char*, int) {
  ORVA_FRAME();
  return -1;
}
ORVA_EXPORT int Orva_AddZones(int, const char*) {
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
ORVA_EXPORT int Orva_SetTrainStatus(int, int) { return -1; }

}  // extern "C"
