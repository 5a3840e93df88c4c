#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "orvasdk.h"

ORVA_EXPORT unsigned int ConvertIPToDWORD(const std::string& text);
ORVA_EXPORT std::string ConvertIPToString(unsigned int address);
// True for a usable unicast address: four decimal octets, the first 1 to
// 255 and neither 127 nor 224 to 239.
ORVA_EXPORT bool IsIPValid(const std::string& text);
// 0 for a multicast address (four decimal octets, the first 224 to 239,
// spaces around stripped), -1 otherwise.
ORVA_EXPORT int IsMulticastIPValid(const std::string& text);
ORVA_EXPORT std::string NUM2STR(int value);
ORVA_EXPORT unsigned int HSTR2DWORD(const std::string& text);
// Zeroes n + 1 bytes of destination and copies at most n characters.
ORVA_EXPORT void Xstrcpy(char* destination, const std::string& text, int n);

// Text helpers used like free functions on a default-constructed instance.
class ORVA_EXPORT zrstring {
 public:
  void SplitStringToVector(const std::string& text, const std::string& separator,
                           std::vector<std::string>& parts);
  std::string trimString(const std::string& text);
  char* strlwr(char* text);
  std::string lowerString(const std::string& text);
};
