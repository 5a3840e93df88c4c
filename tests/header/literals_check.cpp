// A C++ host passes string literals and const strings to every export that
// takes a text; with -Wwrite-strings -Werror this only compiles while the
// header takes them as const char*.
#include <string>

#include "orvasdk.h"

int orva_literals_check() {
  const std::string zones = "0021FF;";
  const char* const group = "239.1.1.1";
  int r = 0;
  r |= Orva_SetFirstMulticastIP("225.0.0.1");
  r |= Orva_SetNIC("10.213.0.1");
  r |= Orva_AddDevice(33, 1, "10.213.0.9");
  r |= Orva_CloseZones("0021FF;");
  r |= Orva_StartAudioStreamTask(1, 100, 100, 0, "0021FF;", 0);
  r |= Orva_StartAudioStreamTask(2, 100, 100, 0, zones.c_str(), 0);
  r |= Orva_StartNetAUXTask(3, 7000, 1, "239.1.1.1", 100, 0, "0021FF;", 0);
  r |= Orva_StartNetAUXTask(4, 7000, 1, group, 100, 0, zones.c_str(), 0);
  r |= Orva_StartAudioFileTask(5, 100, 100, 0, "0021FF;", 0, "a.wav|b.wav", 1);
  r |= Orva_StartAudioFileTask(6, 100, 100, 0, zones.c_str(), 0, zones.c_str(), 1);
  r |= Orva_AddZones(1, "0022FF;");
  r |= Orva_StartVUMATask(5000, 3, 100, "002101;");
  r |= Orva_SetVUMAPTTMulticastIP(5000, "224.0.6.1");
  return r;
}
