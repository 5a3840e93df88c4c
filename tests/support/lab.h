#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orva {
namespace lab {

// Refuses to go on (prints why and exits 77) unless this process runs on a
// host of the private network lab: the lab's variables are set, they name a
// lab namespace, this process is in it, and it has no default route.
void RequireLab();
bool InLab(std::string* why);

int HostCount();
std::string HostNs(int host);
std::string HostIp(int host);
// The source tree, for scripts and fakes.
std::string SourceDir();

// A process started on a lab host; killed and reaped by the destructor.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool Running();
  // Waits up to timeoutMs for the process to end; returns its exit status or
  // -1 if it is still running.
  int Wait(int timeoutMs);
  void Kill();
  pid_t pid() const { return pid_; }
  // The process's standard output, when it was started with a pipe.
  int stdoutFd() const { return stdoutFd_; }
  // Reads one line of standard output, waiting up to timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs);

 private:
  friend Process Spawn(int, const std::vector<std::string>&, bool);
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
};

// Starts argv on lab host `host` (0 is this host) with `ip netns exec`.
Process Spawn(int host, const std::vector<std::string>& argv, bool pipeStdout = false);

// Polls pred every few milliseconds until it holds or timeoutMs pass.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs, int pollMs = 5);

// This process's resident memory (VmRSS) in KiB, or -1.
long ResidentKiB();

}  // namespace lab
}  // namespace orva
