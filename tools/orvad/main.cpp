// orvad: the controller service of a site.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "api.h"
#include "server.h"
#include "site.h"

namespace orvad {
namespace {

const char* kUsage =
    "usage: orvad [--config FILE] [--check-config] [--version] [--hash-token]\n"
    "  --config FILE   the site configuration (default /etc/orvad/site.toml)\n"
    "  --check-config  check the configuration, print every problem, and exit\n"
    "  --hash-token    read a token on standard input and print its token_sha256\n"
    "  --version       print the version\n";

// Listens on the broadcast channels' groups before orvad uses them. Returns
// the address of another controller whose audio is there, or "".
std::string ForeignAudio(const Config& cfg, std::string* error) {
  in_addr first;
  inet_pton(AF_INET, cfg.firstMulticast.c_str(), &first);
  const uint32_t base = ntohl(first.s_addr);
  in_addr nic = {};
  nic.s_addr = htonl(INADDR_ANY);
  if (!cfg.interface.empty()) inet_pton(AF_INET, cfg.interface.c_str(), &nic);
  std::vector<int> fds;
  // A socket takes at most 20 memberships by default; 200 channels need ten.
  for (int s = 0; s < 10; ++s) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) break;
    int one = 1;
    // Lets all ten sockets bind the same port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(28100);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *error = "cannot bind UDP port 28100 to listen for other controllers";
      close(fd);
      break;
    }
    for (int i = 0; i < 20; ++i) {
      ip_mreq m = {};
      m.imr_multiaddr.s_addr = htonl(base + static_cast<uint32_t>(s * 20 + i));
      m.imr_interface = nic;
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    fds.push_back(fd);
  }
  std::string found;
  // One deadline for the whole listen, on a clock that setting the time does not move. With
  // nothing on the air, startup waits the full multicastListenMs, 1500 by default.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.multicastListenMs);
  while (found.empty() && !fds.empty()) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // A timeout or an interrupted poll goes back to the deadline test above, which ends the loop.
    if (poll(p.data(), p.size(), left) <= 0) continue;
    for (auto& q : p) {
      if (!(q.revents & POLLIN)) continue;
      unsigned char buf[2048];
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(q.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The audio packet starts with the protocol's magic 0x4A79, little-endian.
      if (n >= 18 && buf[0] == 0x79 && buf[1] == 0x4A) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        // The sender's node id, little-endian in bytes 6 to 9: 1C 25 00 00 gives 0x251C, node
        // 9500. The top byte is widened first because shifting it as an int could run into the
        // sign bit.
        const uint32_t source = buf[6] | (buf[7] << 8) | (buf[8] << 16) | (static_cast<uint32_t>(buf[9]) << 24);
        found = std::string(addr) + " (node " + std::to_string(source) + ")";
      }
    }
  }
  for (int fd : fds) close(fd);
  return found;
}

// Runs the service from arguments to shutdown. Exit codes: 0 for a normal end, 2 for bad arguments
// or configuration, 3 when the log, site or server cannot start, 4 for a multicast conflict, 77
// for a refused lab run. The order matters: the channels are checked before Site exists, so audio
// heard there cannot be its own.
int Main(int argc, char** argv) {
  std::string path = "/etc/orvad/site.toml";
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A trailing --config without a value falls through to the unknown-argument error.
    if (a == "--config" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--check-config") {
      check = true;
    } else if (a == "--version") {
      printf("orvad %s\n", ORVAD_VERSION);
      return 0;
    } else if (a == "--hash-token") {
      std::string token;
      // getline drops the newline, so the hash covers the token alone.
      std::getline(std::cin, token);
      if (token.size() < 16) {
        fprintf(stderr, "orvad: a token needs at least 16 characters\n");
        return 2;
      }
      printf("%s\n", Sha256Hex(token).c_str());
      return 0;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "orvad: unknown argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  auto cfg = std::make_shared<Config>();
  std::vector<std::string> problems;
  if (!LoadConfig(path, cfg.get(), &problems)) {
    for (const auto& p : problems) fprintf(stderr, "orvad: %s\n", p.c_str());
    fprintf(stderr, "orvad: %zu problem(s) in the configuration; not starting\n", problems.size());
    return 2;
  }
  // Comes after LoadConfig, so exit 0 means the file loaded, and before the event log is opened or
  // the channels are listened to.
  if (check) {
    printf("orvad: %s is good: %zu devices, %zu zones, %zu groups, %zu messages, %zu schedules, %zu users\n",
           path.c_str(), cfg->devices.size(), cfg->zones.size(), cfg->groups.size(),
           cfg->messages.size(), cfg->schedules.size(), cfg->users.size());
    return 0;
  }
  // Only the exact value "1" demands the lab, while ORVA_LAB counts as soon as it is set, even to
  // an empty string.
  if (getenv("ORVA_REQUIRE_LAB") && std::string(getenv("ORVA_REQUIRE_LAB")) == "1" &&
      !getenv("ORVA_LAB")) {
    fprintf(stderr, "orvad: ORVA_REQUIRE_LAB=1 and this is outside the private network lab\n");
    return 77;
  }

  // Declared before the site, which keeps pointers to both, so they outlive it.
  EventLog log;
  EventBus bus;
  std::string error;
  if (!log.Open(cfg->database, &error)) {
    fprintf(stderr, "orvad: %s\n", error.c_str());
    return 3;
  }
  // Retention is in days and Prune takes seconds: 90 days are 7776000.
  const int pruned = log.Prune(cfg->retentionDays * 86400);
  if (pruned > 0) fprintf(stderr, "orvad: pruned %d old event(s)\n", pruned);

  if (cfg->multicastCheck != "off" && cfg->multicastListenMs > 0) {
    const std::string other = ForeignAudio(*cfg, &error);
    if (!other.empty()) {
      const std::string text = "another controller's audio is on " + cfg->firstMulticast +
                               " and the channels after it, from " + other +
                               "; two controllers on one range garble each other's announcements";
      // WriteNow, not Write, because the process may exit a few lines below and the row must be
      // committed by then. onWritten is not set yet, so nothing goes to the bus.
      log.WriteNow({0, 0, "service.multicast_conflict", std::nullopt, std::nullopt, "service", text});
      if (cfg->multicastCheck == "refuse") {
        fprintf(stderr, "orvad: %s; not starting (set [safety] multicast_check = \"warn\" to start anyway)\n",
                text.c_str());
        return 4;
      }
      fprintf(stderr, "orvad: warning: %s\n", text.c_str());
    } else if (!error.empty()) {
      // Failing to listen only warns; the service still starts, without having checked the
      // channels.
      fprintf(stderr, "orvad: warning: %s\n", error.c_str());
    }
  }

  Site site(&log, &bus);
  // Passes stored rows on to the bus. This runs on the log's writer thread or on the thread that
  // called WriteNow, so Publish is not confined to the io thread. An unset device or task becomes
  // null.
  log.onWritten = [&bus](const LogEntry& e) {
    bus.Publish("log", {{"id", e.id},
                        {"time", e.time},
                        {"kind", e.kind},
                        {"device", e.device ? json(*e.device) : json(nullptr)},
                        {"task", e.task ? json(*e.task) : json(nullptr)},
                        {"actor", e.actor},
                        {"message", e.message}});
  };
  if (!site.Start(cfg, &error)) {
    fprintf(stderr, "orvad: %s\n", error.c_str());
    return 3;
  }
  Api api(&site);
  boost::asio::io_context io(1);
  Server server(io, &site, &api);
  if (!server.Start(&error)) {
    fprintf(stderr, "orvad: %s\n", error.c_str());
    // The site is already running here and has to be stopped before returning.
    site.Stop(1.5);
    return 3;
  }
  // Shared by SIGHUP and the API. It loads into a fresh Config, so a bad file leaves the running
  // one untouched. It returns the problems, or an empty list on success; the notes from Apply go
  // only to the log and the bus.
  auto reload = [&]() {
    sd_notify(0, "RELOADING=1");
    auto next = std::make_shared<Config>();
    std::vector<std::string> problems;
    if (!LoadConfig(path, next.get(), &problems)) {
      std::string all;
      for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
      site.LogEvent("config.reload_failed", std::nullopt, std::nullopt, "service",
                    "the new configuration is bad, the old one stays: " + all);
      bus.Publish("config", {{"reloaded", false}, {"problems", problems}});
    } else {
      std::vector<std::string> notes;
      site.Apply(next, &notes);
      std::string all;
      for (const auto& n : notes) all += "; " + n;
      site.LogEvent("config.reloaded", std::nullopt, std::nullopt, "service",
                    "configuration reloaded from " + path + all);
      bus.Publish("config", {{"reloaded", true}, {"problems", notes}});
      problems.clear();
    }
    // Sent on both paths: after RELOADING=1 systemd considers the service reloading until it sees
    // READY=1.
    sd_notify(0, "READY=1");
    return problems;
  };
  api.reload = reload;

  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  // Held in a named std::function so that the handler can pass itself to async_wait again; each
  // wait delivers one signal only.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
          reload();
          signals.async_wait(onSignal);
          return;
        }
        sd_notify(0, "STOPPING=1");
        site.LogEvent("service.stop", std::nullopt, std::nullopt, "service",
                      std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"), true);
        server.Stop();
        // Makes io.run() return; the rest of the shutdown follows it at the end of Main.
        io.stop();
      };
  signals.async_wait(onSignal);

  uint64_t watchdogUs = 0;
  boost::asio::steady_timer watchdog(io);
  // Pings at half the watchdog interval, so 30 s gives a ping every 15 s. The timer runs on the
  // same loop as the other handlers, so a handler that hangs also stops the pings and systemd
  // notices.
  std::function<void()> pet = [&] {
    sd_notify(0, "WATCHDOG=1");
    watchdog.expires_after(std::chrono::microseconds(watchdogUs / 2));
    watchdog.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) pet();
    });
  };
  // Without a watchdog pet is never called, which keeps the timer from spinning on a zero
  // interval.
  if (sd_watchdog_enabled(0, &watchdogUs) > 0 && watchdogUs > 0) pet();

  boost::asio::steady_timer pruner(io);
  std::function<void()> prune = [&] {
    pruner.expires_after(std::chrono::hours(1));
    pruner.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      // Asks the site for its configuration on every run, because cfg stays the one read at
      // startup.
      log.Prune(site.config()->retentionDays * 86400);
      prune();
    });
  };
  prune();

  site.LogEvent("service.start", std::nullopt, std::nullopt, "service",
                "orvad " ORVAD_VERSION " listening on " + cfg->listen + ":" +
                    std::to_string(server.port()) + (cfg->tlsCert.empty() ? "" : " (TLS)"),
                true);
  fprintf(stderr, "orvad: ready on %s:%d\n", cfg->listen.c_str(), server.port());
  // Reported only once the server listens and the signal handlers are in place.
  sd_notify(0, "READY=1");
  io.run();

  // The site stops before the log it writes to; Close then flushes what is still queued.
  site.Stop(1.5);
  log.Close();
  fprintf(stderr, "orvad: stopped\n");
  return 0;
}

}  // namespace
}  // namespace orvad

int main(int argc, char** argv) { return orvad::Main(argc, argv); }
