// The text and address utilities on any text, and the device list built
// from devices whose id, type and address come from the input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/orva_control_app.h"
#include "harness.h"
#include "kit/zr_string.h"

// Each input goes through the text helpers first and then, if it has at least 8 bytes, through the
// device registry in g_app, which all inputs share. A broken property traps, so the fuzzer records
// a crash; calls with unused results are run only for crashes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();
  return 0;
}

namespace {

int ReadInt(const uint8_t* data) {
  uint32_t v = 0;
  // Copied bytewise because data may be unaligned; the caller must guarantee 4 readable bytes.
  memcpy(&v, data, 4);
  return static_cast<int>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const unsigned int address = ConvertIPToDWORD(text);
  const std::string dotted = ConvertIPToString(address);
  // Compares numbers, not texts, since different spellings may parse to the same address.
  if (ConvertIPToDWORD(dotted) != address) __builtin_trap();
  (void)IsIPValid(text);
  const int mcast = IsMulticastIPValid(text);
  if (mcast != 0 && mcast != -1) __builtin_trap();
  (void)HSTR2DWORD(text);
  (void)NUM2STR(static_cast<int>(address));

  zrstring z;
  std::vector<std::string> parts;
  z.SplitStringToVector(text, ";", parts);
  size_t total = 0;
  for (const std::string& p : parts) total += p.size() + 1;
  // Counts one separator per part, empty parts included: "a;;b" gives 2 + 3 = 5 = 4 + 1, while
  // "a;" gives 2 = 2 + 0.
  if (!text.empty() && total != text.size() + (text.back() == ';' ? 0 : 1)) __builtin_trap();
  // The separator is the input's own first 1 to 3 characters, so it matches at position 0.
  if (size > 0) z.SplitStringToVector(text, text.substr(0, 1 + size % 3), parts);
  const std::string trimmed = z.trimString(text);
  if (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.back() == ' ')) __builtin_trap();
  if (z.lowerString(text).size() != text.size()) __builtin_trap();
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  z.strlwr(copy.data());

  char field[50];
  Xstrcpy(field, text, 49);
  if (field[49] != '\0') __builtin_trap();
  Xstrcpy(nullptr, text, 49);
  Xstrcpy(field, text, 0);

  // A device from the input, listed and removed again.
  if (size >= 8) {
    const int id = ReadInt(data);
    const int type = ReadInt(data + 4);
    const std::string ip(reinterpret_cast<const char*>(data + 8), size - 8);
    const bool added = g_app.device.AddDevice(id, type, ip.c_str()) == 0;
    const std::string list = g_app.device.GetDeviceList();
    // c_str() ends the searched address at its first zero byte.
    if (added && list.find(ip.substr(0, 49).c_str()) == std::string::npos && type != 9 &&
        type != 10)
      __builtin_trap();
    // Removal keeps devices from piling up across inputs.
    if (added && g_app.device.RemoveDevice(id) != 0) __builtin_trap();
  }
  orva::fuzz::DrainLog();
  return 0;
}
