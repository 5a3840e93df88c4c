// The exports that take text from the host, called as the host calls them
// (through their argument checks and logging) on a running library whose
// threads the harness keeps from starting. Byte 0 picks the export and, for
// the device export, bytes 1 and 2 the id and family; the rest, up to its
// first zero byte, is the text. Settings the text changed are put back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/orva_control_app.h"
#include "harness.h"
#include "kit/zr_string.h"
#include "orvasdk.h"

namespace {

const char kFirstGroup[] = "225.0.0.1";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  // The exports' lazy start is done: no call may start the threads.
  g_app.initialized = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t which = data[0];
  const int id = 30 + data[1] % 8;
  const int family = data[2] % 12;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  const char* c = text.c_str();
  const std::string asCString(c);

  switch (which % 5) {
    case 0: {
      const int r = Orva_SetFirstMulticastIP(c);
      if (r == 0) {
        const std::string stored = g_app.GetFirstMulticastIp();
        if (stored != zrstring().trimString(asCString) || IsMulticastIPValid(stored) != 0)
          __builtin_trap();
      } else if (r != -1 || g_app.GetFirstMulticastIp() != kFirstGroup) {
        __builtin_trap();
      }
      g_app.SetFirstMulticastIp(kFirstGroup);
      break;
    }
    case 1: {
      const int r = Orva_SetNIC(c);
      if (r == 0 ? g_app.GetNicIp() != asCString : (r != -1 || !g_app.GetNicIp().empty()))
        __builtin_trap();
      g_app.SetNicIp("");
      break;
    }
    case 2: {
      // Ids 30 to 37: 33 and 34 are registered already.
      const int r = Orva_AddDevice(id, family, c);
      char list[8192];
      const int n = Orva_GetDeviceList(list, sizeof(list));
      if (n < 0 || strlen(list) != static_cast<size_t>(n < 8191 ? n : 8191)) __builtin_trap();
      if (r == 0 && Orva_RemoveDevice(id) != 0) __builtin_trap();
      break;
    }
    case 3: {
      const int r = Orva_CloseZones(c);
      if (r != 0 && r != -1) __builtin_trap();
      break;
    }
    case 4: {
      // No task runs: a valid zone string is refused by the task check.
      const int r = Orva_AddZones(id, c);
      if (r != -1 && r != -2) __builtin_trap();
      break;
    }
  }
  orva::fuzz::DrainLog();
  return 0;
}
