#pragma once

// Helpers shared by the lab tests of volume, paging stations and the zone
// monitor: the SDK log as the host sees it, and a CRC-32 to compare decoded
// audio with the fakes' reference decoder.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/lab.h"

namespace orva {
namespace labhelp {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ReadSdkLog() { return ReadFile("orvalog/orvasdk.log"); }

// Waits for the log writer's next batches to contain `text`.
inline bool LogHas(const std::string& text, int timeoutMs = 1500) {
  return lab::WaitFor([&] { return ReadSdkLog().find(text) != std::string::npos; }, timeoutMs, 20);
}

inline size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// The CRC-32 of zlib (reflected polynomial 0xEDB88320).
inline uint32_t Crc32(const unsigned char* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Every number of the JSON array "key": [n, n, ...] in a flat reply.
inline std::vector<long long> JsonNumbers(const std::string& json, const std::string& key) {
  std::vector<long long> out;
  const std::string pattern = "\"" + key + "\": [";
  size_t at = json.find(pattern);
  if (at == std::string::npos) return out;
  at += pattern.size();
  const size_t end = json.find(']', at);
  while (at < end) {
    char* next = nullptr;
    const long long v = std::strtoll(json.c_str() + at, &next, 10);
    if (next == json.c_str() + at) break;
    out.push_back(v);
    at = static_cast<size_t>(next - json.c_str());
    while (at < end && (json[at] == ',' || json[at] == ' ')) ++at;
  }
  return out;
}

inline std::vector<double> JsonDoubles(const std::string& json, const std::string& key) {
  std::vector<double> out;
  const std::string pattern = "\"" + key + "\": [";
  size_t at = json.find(pattern);
  if (at == std::string::npos) return out;
  at += pattern.size();
  const size_t end = json.find(']', at);
  while (at < end) {
    char* next = nullptr;
    const double v = std::strtod(json.c_str() + at, &next);
    if (next == json.c_str() + at) break;
    out.push_back(v);
    at = static_cast<size_t>(next - json.c_str());
    while (at < end && (json[at] == ',' || json[at] == ' ')) ++at;
  }
  return out;
}

// Every value of "key": <number> in order, e.g. the "t" of each packet.
inline std::vector<double> JsonEvery(const std::string& json, const std::string& key) {
  std::vector<double> out;
  const std::string pattern = "\"" + key + "\": ";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at)) {
    at += pattern.size();
    out.push_back(std::strtod(json.c_str() + at, nullptr));
  }
  return out;
}

// Bytes of a hex text.
inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace labhelp
}  // namespace orva
