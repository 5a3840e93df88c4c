#pragma once

// Shared pieces of the broadcast lab tests: the task-status recorder, PCM
// files, the play-station fake's replies and the bytes of a play request.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace broadcast {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::fakes::JsonNumber;
using orva::fakes::JsonStrings;
using orva::lab::WaitFor;

struct StatusEvent {
  int taskId;
  int status;
};

// Immortal: a task thread may still report while the test process exits.
inline std::mutex& Mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
inline std::vector<StatusEvent>& Events() {
  static std::vector<StatusEvent>* e = new std::vector<StatusEvent>();
  return *e;
}

inline void OnTaskStatus(int taskId, int status) {
  std::lock_guard<std::mutex> lock(Mutex());
  Events().push_back({taskId, status});
}

inline std::vector<int> StatusesOf(int taskId) {
  std::lock_guard<std::mutex> lock(Mutex());
  std::vector<int> out;
  for (const StatusEvent& e : Events())
    if (e.taskId == taskId) out.push_back(e.status);
  return out;
}

inline bool SawStatus(int taskId, int status) {
  for (int s : StatusesOf(taskId))
    if (s == status) return true;
  return false;
}

inline void RegisterCallbacks() {
  ASSERT_EQ(
      Orva_SetDeviceCallback(nullptr, nullptr, nullptr, OnTaskStatus, nullptr, nullptr, nullptr),
      0);
}

// Deterministic test audio: a sweep with some noise, loud enough that the
// coder uses its whole step range.
inline std::vector<short> TestPcm(size_t samples, unsigned seed = 1) {
  std::vector<short> out(samples);
  unsigned x = seed;
  for (size_t i = 0; i < samples; ++i) {
    x = x * 1103515245u + 12345u;
    const double tone = 12000.0 * std::sin(static_cast<double>(i) * (0.01 + i * 1e-6));
    const int noise = static_cast<int>((x >> 16) & 0x7FF) - 1024;
    out[i] = static_cast<short>(tone + noise);
  }
  return out;
}

inline std::string WriteFile(const std::string& name, const void* data, size_t bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return "";
  std::fwrite(data, 1, bytes, f);
  std::fclose(f);
  // The fake runs in another namespace but the same file system.
  char cwd[4096];
  return std::string(getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : ".") + "/" + name;
}

inline std::vector<unsigned char> Unhex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline unsigned Le16(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8);
}
inline unsigned Le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<unsigned>(b[at + 3]) << 24);
}

// A play station on lab host `host` with id `id`, registered as type 1.
inline std::unique_ptr<FakeDevice> StartStation(int host, int id, const std::string& mode) {
  std::unique_ptr<FakeDevice> fake(
      new FakeDevice(host, {"playstation", "--id", std::to_string(id)}));
  EXPECT_TRUE(fake->WaitReady());
  EXPECT_TRUE(fake->Ok("{\"op\": \"mode\", \"mode\": \"" + mode + "\"}"));
  EXPECT_EQ(Orva_AddDevice(id, 1, fake->ip().c_str()), 0);
  return fake;
}

inline long long PlayRequests(FakeDevice& fake) {
  return JsonNumber(fake.Request("{\"op\": \"requests\", \"limit\": 0}"), "total");
}

inline std::vector<std::string> RequestHex(FakeDevice& fake) {
  return JsonStrings(fake.Request("{\"op\": \"requests\"}"), "hex");
}

// Audio packets (not exit packets) the station got on `group`.
inline long long AudioCount(FakeDevice& fake, const std::string& group) {
  const std::string reply = fake.Request("{\"op\": \"audio\"}");
  const size_t at = reply.find("\"group\": \"" + group + "\"");
  if (at == std::string::npos) return 0;
  return JsonNumber(reply.substr(at), "count");
}

inline long long ExitCount(FakeDevice& fake, const std::string& group) {
  const std::string reply = fake.Request("{\"op\": \"audio\"}");
  const size_t at = reply.find("\"group\": \"" + group + "\"");
  if (at == std::string::npos) return 0;
  return JsonNumber(reply.substr(at), "exits");
}

// The numbers of a station's "times" reply, in order.
inline std::vector<double> ParseTimes(const std::string& reply) {
  std::vector<double> out;
  const size_t open = reply.find('[');
  if (open == std::string::npos) return out;
  for (size_t at = open + 1; at < reply.size() && reply[at] != ']';) {
    char* end = nullptr;
    out.push_back(std::strtod(reply.c_str() + at, &end));
    if (end == reply.c_str() + at) break;
    at = static_cast<size_t>(end - reply.c_str());
    while (at < reply.size() && (reply[at] == ',' || reply[at] == ' ')) ++at;
  }
  return out;
}

struct Verdict {
  long long received, expected, matched, firstBad;
};

inline Verdict Verify(FakeDevice& fake, const std::string& group, const std::string& pcm,
                      int volume, int rate = 44100) {
  const std::string reply = fake.Request(
      "{\"op\": \"verify\", \"group\": \"" + group + "\", \"pcm\": \"" + pcm +
          "\", \"volume\": " + std::to_string(volume) + ", \"rate\": " + std::to_string(rate) + "}",
      60000);
  return {JsonNumber(reply, "received"), JsonNumber(reply, "expected"),
          JsonNumber(reply, "matched"), JsonNumber(reply, "first_bad")};
}

// Pushes bytes in blocks, retrying a refused block a few times; returns the
// number of blocks refused for good.
inline int PushAll(int taskId, const unsigned char* data, size_t bytes, size_t block, int pauseMs) {
  int refused = 0;
  for (size_t at = 0; at < bytes; at += block) {
    const size_t n = bytes - at < block ? bytes - at : block;
    if (Orva_SendAudioStreamProc(taskId, const_cast<unsigned char*>(data + at),
                                 static_cast<int>(n)) != 0)
      ++refused;
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return refused;
}

}  // namespace broadcast
