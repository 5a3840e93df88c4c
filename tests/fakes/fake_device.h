#pragma once

// Test-side handle of a Python fake device (tests/fakes/orvafake) running on
// a lab host: starts it, and talks to its control port with one JSON object
// per datagram. Only the test uses POSIX sockets here; the fake never shares
// code with the library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/lab.h"

namespace orva {
namespace fakes {

const int kControlPort = 28999;

// Value of "key": <number> in a flat JSON reply, or fallback.
inline long long JsonNumber(const std::string& json, const std::string& key,
                            long long fallback = -1) {
  const std::string pattern = "\"" + key + "\": ";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return fallback;
  return std::strtoll(json.c_str() + at + pattern.size(), nullptr, 10);
}

inline double JsonDouble(const std::string& json, const std::string& key, double fallback = -1) {
  const std::string pattern = "\"" + key + "\": ";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return fallback;
  return std::strtod(json.c_str() + at + pattern.size(), nullptr);
}

// Every value of "key": "<text>" in order.
inline std::vector<std::string> JsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  const std::string pattern = "\"" + key + "\": \"";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at)) {
    at += pattern.size();
    const size_t end = json.find('"', at);
    if (end == std::string::npos) break;
    out.push_back(json.substr(at, end - at));
    at = end;
  }
  return out;
}

inline std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A fake device process on lab host `host`, e.g. {"station", "--id", "33"}.
class FakeDevice {
 public:
  FakeDevice(int host, const std::vector<std::string>& args)
      : FakeDevice(host, lab::HostIp(host), args) {}
  // The same on another address of that host (the caller has added it).
  FakeDevice(int host, const std::string& ip, const std::vector<std::string>& args) : ip_(ip) {
    std::vector<std::string> argv = {
        "env", "PYTHONPATH=" + lab::SourceDir() + "/tests/fakes", "python3", "-m", "orvafake"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--bind");
    argv.push_back(ip_);
    process_ = lab::Spawn(host, argv);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~FakeDevice() {
    if (fd_ >= 0) close(fd_);
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  const std::string& ip() const { return ip_; }

  // Waits until the fake answers its control port.
  bool WaitReady(int timeoutMs = 15000) {
    return lab::WaitFor([&] { return !Request("{\"op\": \"ping\"}", 200).empty(); }, timeoutMs,
                        50);
  }

  // Sends one JSON request and returns the reply, or "" after timeoutMs.
  std::string Request(const std::string& json, int timeoutMs = 5000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kControlPort);
    inet_pton(AF_INET, ip_.c_str(), &to.sin_addr);
    char drain[65536];
    while (recv(fd_, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
    if (sendto(fd_, json.data(), json.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
        0)
      return "";
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    const ssize_t n = recv(fd_, drain, sizeof(drain), 0);
    return n > 0 ? std::string(drain, static_cast<size_t>(n)) : std::string();
  }

  bool Ok(const std::string& json, int timeoutMs = 5000) {
    return Request(json, timeoutMs).find("\"ok\": true") != std::string::npos;
  }

  // Ends the fake at once with SIGKILL, as a crash or a power cut would.
  void Kill() { process_.Kill(); }

  long long Count(int command) {
    return JsonNumber(Request("{\"op\": \"count\", \"command\": " + std::to_string(command) + "}"),
                      "count");
  }

 private:
  std::string ip_;
  lab::Process process_;
  int fd_ = -1;
};

}  // namespace fakes
}  // namespace orva
