/*
 * Keeps test programs inside a private network namespace and gives them child processes to run
 * there. InLab checks the environment first, then the namespace the process is really in, then its
 * routes; RequireLab turns a failure into an exit. Spawn forks a child as leader of its own
 * process group and hands its pid and pipe to a Process, whose Running, Wait and Kill all reap it.
 * Once it is reaped, pid_ is -1 and the exit status cannot be asked for again.
 */
#include "support/lab.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace orva {
namespace lab {

namespace {

std::string Env(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? v : "";
}

bool HasDefaultRoute() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    char iface[64];
    unsigned long dest = 1, mask = 1;
    if (sscanf(line.c_str(), "%63s %lx %*x %*x %*d %*d %*d %lx", iface, &dest, &mask) == 3 &&
        dest == 0 && mask == 0)
      return true;
  }
  return false;
}

}  // namespace

bool InLab(std::string* why) {
  if (Env("ORVA_LAB") != "1") {
    *why = "ORVA_LAB is not set";
    return false;
  }
  std::string ns = Env("ORVA_LAB_NS");
  if (ns.rfind("orvalab-", 0) != 0) {
    *why = "ORVA_LAB_NS does not name a lab namespace";
    return false;
  }
  struct stat self, lab;
  // The name in the environment proves nothing by itself; equal inode and device numbers show that
  // both paths are the same namespace.
  if (stat("/proc/self/ns/net", &self) != 0 || stat(("/run/netns/" + ns).c_str(), &lab) != 0 ||
      self.st_ino != lab.st_ino || self.st_dev != lab.st_dev) {
    *why = "this process is not in the namespace " + ns;
    return false;
  }
  if (HasDefaultRoute()) {
    *why = "the namespace has a default route";
    return false;
  }
  return true;
}

void RequireLab() {
  std::string why;
  if (!InLab(&why)) {
    fprintf(stderr,
            "refusing to run outside the private network lab (%s).\n"
            "Run through ctest, or: scripts/netlab run -- <command>\n",
            why.c_str());
    exit(77);
  }
}

int HostCount() { return atoi(Env("ORVA_LAB_HOSTS").c_str()); }
std::string HostNs(int host) { return Env("ORVA_LAB_NS_" + std::to_string(host)); }
std::string HostIp(int host) { return Env("ORVA_LAB_IP_" + std::to_string(host)); }
std::string SourceDir() { return Env("ORVA_SOURCE_DIR"); }

// pid_ and stdoutFd_ start at -1, so the Kill inside the assignment finds nothing to end here.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    stdoutFd_ = other.stdoutFd_;
    pending_ = std::move(other.pending_);
    other.pid_ = -1;
    other.stdoutFd_ = -1;
  }
  return *this;
}

Process::~Process() { Kill(); }

// Reaping here drops the exit status: once this has returned false, Wait gives -1.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int Process::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child killed by a signal gives 128 plus the signal number, so 137 for SIGKILL.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Kill() {
  if (pid_ > 0) {
    // The child leads its own process group, so its children go too.
    kill(-pid_, SIGKILL);
    // Reaches the child even when it has not yet got to its setpgid, as its group does not exist
    // then.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

bool Process::ReadLine(std::string* line, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Buffered lines come first, before end of file or the deadline is looked at: one read may
    // bring several lines, and later calls return the rest. A last piece without a newline is not
    // returned.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (stdoutFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd p = {stdoutFd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdoutFd_, buf, sizeof(buf));
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Process Spawn(int host, const std::vector<std::string>& argv, bool pipeStdout) {
  Process proc;
  std::vector<std::string> full;
  if (host != 0) {
    // The variables are set again for the new namespace, or InLab in the child would compare it
    // with the parent's.
    full = {"ip", "netns", "exec", HostNs(host), "env",
            "ORVA_LAB_NS=" + HostNs(host), "ORVA_LAB_HOST=" + std::to_string(host)};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy that dup2
  // puts on 1 does not inherit the flag.
  if (pipeStdout && pipe2(fds, O_CLOEXEC) != 0) return proc;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (pipeStdout) dup2(fds[1], 1);
    std::vector<char*> args;
    for (std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipeStdout) {
    // If the parent kept this write end open, ReadLine would never see end of file.
    close(fds[1]);
    if (pid > 0) {
      proc.stdoutFd_ = fds[0];
    } else {
      close(fds[0]);
    }
  }
  proc.pid_ = pid;
  return proc;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs, int pollMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Asked before the clock is read, so pred is called at least once even with a timeout of 0.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

long ResidentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kib;
}

}  // namespace lab
}  // namespace orva
