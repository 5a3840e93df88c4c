#include "kit/zr_string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Exactly four decimal octets of 0 to 255 joined by dots, with no sign,
// space or leading zero (inet_addr would read "010" as octal, and takes
// anything else as its error value, which is the broadcast address); the
// first octet goes to *first.
bool ParseDottedQuad(const std::string& text, int* first) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t begin = at;
    int value = 0;
    while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9')
      value = value * 10 + (text[at++] - '0');
    const size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
    if (part == 0) *first = value;
  }
  return at == text.size();
}

}  // namespace

unsigned int ConvertIPToDWORD(const std::string& text) {
  size_t d1 = text.find('.');
  if (d1 == std::string::npos) return 0;
  unsigned int first = static_cast<unsigned int>(atoi(text.substr(0, d1).c_str()));
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string::npos) return 0;
  unsigned int second = static_cast<unsigned int>(atoi(text.substr(d1 + 1, d2 - d1 - 1).c_str()));
  size_t d3 = text.find('.', d2 + 2);
  if (d3 == std::string::npos) return 0;
  unsigned int third = static_cast<unsigned int>(atoi(text.substr(d2 + 1, d3 - d2 - 1).c_str()));
  unsigned int fourth = static_cast<unsigned int>(atoi(text.substr(d3 + 1).c_str()));
  return first << 24 | second << 16 | third << 8 | fourth;
}

std::string ConvertIPToString(unsigned int address) {
  char text[20];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
           (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool IsIPValid(const std::string& text) {
  int first = 0;
  if (!ParseDottedQuad(text, &first)) return false;
  return first >= 1 && first <= 255 && first != 127 && !(first >= 224 && first <= 239);
}

int IsMulticastIPValid(const std::string& text) {
  std::string trimmed = zrstring().trimString(text);
  int first = 0;
  if (!ParseDottedQuad(trimmed, &first)) return -1;
  return (first >= 224 && first <= 239) ? 0 : -1;
}

std::string NUM2STR(int value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return text;
}

unsigned int HSTR2DWORD(const std::string& text) {
  if (text.empty()) return 0;
  unsigned int value = 0;
  if (sscanf(text.c_str(), "%x", &value) != 1) return 0;
  return value;
}

void Xstrcpy(char* destination, const std::string& text, int n) {
  if (destination == nullptr || n <= 0) return;
  // The buffer must hold n + 1 bytes. At most n are copied over the zeroes, so the text ends in a
  // terminator even when it is cut.
  memset(destination, 0, static_cast<size_t>(n) + 1);
  size_t count = text.size() < static_cast<size_t>(n) ? text.size() : static_cast<size_t>(n);
  memcpy(destination, text.data(), count);
}

void zrstring::SplitStringToVector(const std::string& text, const std::string& separator,
                                   std::vector<std::string>& parts) {
  parts.clear();
  if (text.empty() || separator.empty()) return;
  std::string work = text;
  // A closing separator lets the loop treat the last piece like the others. "a,b" and "a,b," both
  // give a and b, while "a,,b" keeps its empty middle piece.
  if (work.compare(work.size() >= separator.size() ? work.size() - separator.size() : 0,
                   std::string::npos, separator) != 0)
    work += separator;
  size_t pos = 0;
  while (pos < work.size()) {
    size_t found = work.find(separator, pos);
    if (found == std::string::npos) break;
    parts.push_back(work.substr(pos, found - pos));
    pos = found + separator.size();
  }
}

// Strips spaces only; tabs and line ends stay.
std::string zrstring::trimString(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

char* zrstring::strlwr(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

std::string zrstring::lowerString(const std::string& text) {
  std::string copy = text;
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}
