// Network faults between the library (host 0) and fake stations: random
// loss and a partition, made with nftables inside the lab's namespaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_device.h"
#include "lab/fault_helpers.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::lab::WaitFor;
using faults::Nft;
using faults::Record;

struct Event {
  double t;
  int id, state, value5;
};

std::mutex g_mutex;
std::vector<Event> g_events;
const Clock::time_point g_epoch = Clock::now();

double Now() { return std::chrono::duration<double>(Clock::now() - g_epoch).count(); }

void OnStation(int id, int state, int, int*, int value5, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(Event{Now(), id, state, value5});
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

template <typename Pred>
bool Find(double since, Pred pred, Event* out = nullptr) {
  for (const Event& e : Events())
    if (e.t >= since && pred(e)) {
      if (out) *out = e;
      return true;
    }
  return false;
}

// Every drop happens on input, in the receiving host's namespace: a drop on
// output would fail the sender's call instead of losing the datagram.
struct Rules {
  std::string station;     // on the station's host
  std::string controller;  // on the library's host
};

// Drops `percent` of the command traffic between the library and the
// station on host 1, both ways: the requests the station receives on 28001
// and the answers the library receives on 29001. The fake's control port
// stays reachable.
Rules Loss(int percent) {
  const std::string p = std::to_string(percent);
  return {"table inet orvafault { chain in { type filter hook input priority 0; "
          "udp dport 28001 numgen random mod 100 < " + p + " drop; }\n}\n",
          "table inet orvafault { chain in { type filter hook input priority 0; ip saddr " +
              orva::lab::HostIp(1) + " udp dport 29001 numgen random mod 100 < " + p +
              " drop; }\n}\n"};
}

// Cuts host 1 off from the library's host, except the fake's control port.
Rules Partition() {
  return {"table inet orvafault { chain in { type filter hook input priority 0; ip saddr " +
              orva::lab::HostIp(0) + " udp dport != 28999 drop; }\n}\n",
          "table inet orvafault { chain in { type filter hook input priority 0; ip saddr " +
              orva::lab::HostIp(1) + " udp sport != 28999 drop; }\n}\n"};
}

bool Apply(const Rules& rules) { return Nft(1, rules.station) && Nft(0, rules.controller); }
bool Heal() {
  const char* heal = "delete table inet orvafault\n";
  return Nft(1, heal) && Nft(0, heal);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    ASSERT_EQ(Orva_SetDeviceCallback(OnStation, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              0);
  }
  void TearDown() override { Orva_Deinitialize(); }
};

bool Online(const Event& e) { return e.state >= 1 && e.state <= 3; }

// Under random loss the station stays online, and the status changes that
// get through reach the host; once the loss ends, the next change does.
void StatusUnderLoss(int percent) {
  FakeDevice station(1, {"station", "--id", "33"});
  ASSERT_TRUE(station.WaitReady());
  ASSERT_EQ(Orva_AddDevice(33, 1, station.ip().c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return Find(0, [](const Event& e) { return e.id == 33 && Online(e); }); },
                      3000));
  ASSERT_TRUE(Apply(Loss(percent)));
  const double lossStart = Now();

  // One change every 600 ms: more than the event period, so none of them
  // is folded into the next by the library itself.
  constexpr int kChanges = 25;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_TRUE(station.Ok("{\"op\": \"status\", \"fields\": {\"statusValue5\": " +
                           std::to_string(i) + "}, \"report\": true}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  std::set<int> seen;
  for (const Event& e : Events())
    if (e.id == 33 && e.t >= lossStart && e.value5 >= 1 && e.value5 <= kChanges)
      seen.insert(e.value5);
  EXPECT_FALSE(Find(lossStart, [](const Event& e) { return e.id == 33 && !Online(e); }))
      << "loss of " << percent << " % must not make the station offline";

  // Binomial: at least the mean minus three standard deviations got through.
  const double p = percent / 100.0;
  const double mean = kChanges * (1 - p);
  const double sigma = std::sqrt(kChanges * p * (1 - p));
  EXPECT_GE(static_cast<double>(seen.size()), mean - 3 * sigma) << percent << " % loss";

  ASSERT_TRUE(Heal());
  const double healed = Now();
  ASSERT_TRUE(station.Ok("{\"op\": \"status\", \"fields\": {\"statusValue5\": 100}, \"report\": true}"));
  Event back;
  EXPECT_TRUE(WaitFor([&] { return Find(healed, [](const Event& e) {
                                 return e.id == 33 && e.value5 == 100; }, &back); },
                      2000));
  Record("loss_" + std::to_string(percent),
         "loss_percent=" + std::to_string(percent) + "\nchanges_sent=" + std::to_string(kChanges) +
             "\nchanges_seen=" + std::to_string(seen.size()) +
             "\noffline_events=0\nafter_heal_ms=" +
             std::to_string(static_cast<int>((back.t - healed) * 1000)) +
             "\ncommand=scripts/test -- -R lab.Faults.StatusUnderLoss" + std::to_string(percent) + "\n");
}

TEST_F(Faults, StatusUnderLoss10) { StatusUnderLoss(10); }
TEST_F(Faults, StatusUnderLoss30) { StatusUnderLoss(30); }

// A partition makes the station cut off offline after the 60 s rule, leaves
// the other station alone, and the station is online again soon after the
// network heals: at the next heartbeat round, at most 10 s later.
TEST_F(Faults, PartitionOfflineAfterSixtySecondsAndBack) {
  FakeDevice cut(1, {"station", "--id", "33", "--push-interval", "1"});
  FakeDevice other(2, {"station", "--id", "34", "--push-interval", "1"});
  ASSERT_TRUE(cut.WaitReady());
  ASSERT_TRUE(other.WaitReady());
  ASSERT_EQ(Orva_AddDevice(33, 1, cut.ip().c_str()), 0);
  ASSERT_EQ(Orva_AddDevice(34, 1, other.ip().c_str()), 0);
  for (int id : {33, 34})
    ASSERT_TRUE(WaitFor([&] { return Find(0, [&](const Event& e) { return e.id == id && Online(e); }); },
                        3000));

  ASSERT_TRUE(Apply(Partition()));
  const double cutAt = Now();
  Event off;
  ASSERT_TRUE(WaitFor([&] { return Find(cutAt, [](const Event& e) {
                                 return e.id == 33 && !Online(e); }, &off); },
                      70000, 50));
  // The last report left at most a second before the cut; the sweep runs
  // every 3 s.
  EXPECT_GT(off.t - cutAt, 58.5);
  EXPECT_LT(off.t - cutAt, 64.5);
  EXPECT_FALSE(Find(0, [](const Event& e) { return e.id == 34 && !Online(e); }));

  ASSERT_TRUE(Heal());
  const double healed = Now();
  Event back;
  EXPECT_TRUE(WaitFor([&] { return Find(healed, [](const Event& e) {
                                 return e.id == 33 && Online(e); }, &back); },
                      12000, 50));
  EXPECT_FALSE(Find(0, [](const Event& e) { return e.id == 34 && !Online(e); }));
  Record("partition",
         "offline_after_ms=" + std::to_string(static_cast<int>((off.t - cutAt) * 1000)) +
             "\nonline_after_heal_ms=" + std::to_string(static_cast<int>((back.t - healed) * 1000)) +
             "\nother_station_offline_events=0\ncommand=scripts/test -- -R lab.Faults.PartitionOfflineAfterSixtySecondsAndBack\n");
}

}  // namespace
