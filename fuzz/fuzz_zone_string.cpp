// The zone-string validator with zone control stations, a virtual one and
// other families registered, so that every branch of the check is reached.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/orva_control_app.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string zones(reinterpret_cast<const char*>(data), size);
  const int valid = g_app.device.IsZoneStringValid(zones);
  if (valid != 0 && valid != 1) __builtin_trap();
  // A valid string is stripped and expanded, and stays valid.
  if (valid == 1) {
    std::string again = zones;
    if (g_app.device.IsZoneStringValid(again) != 1 || again != zones) __builtin_trap();
  }
  orva::fuzz::DrainLog();
  return 0;
}
