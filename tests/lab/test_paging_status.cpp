// Paging-station status end to end: fake paging stations answer the
// heartbeat, the host sees them through PVUMASTATUS in the 5 s report.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "lab/helpers/lab_helpers.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::lab::WaitFor;
using namespace orva::labhelp;

struct Status {
  double t;  // seconds since the process started recording
  int id, state, talkState, word1, statusByte, word2;
  bool operator==(const Status& o) const {
    return id == o.id && state == o.state && talkState == o.talkState && word1 == o.word1 &&
           statusByte == o.statusByte && word2 == o.word2;
  }
};

std::mutex g_mutex;
std::vector<Status> g_status;
const Clock::time_point g_epoch = Clock::now();

double Now() { return std::chrono::duration<double>(Clock::now() - g_epoch).count(); }

void OnStatus(int id, int state, int talkState, int word1, int statusByte, int word2) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_status.push_back({Now(), id, state, talkState, word1, statusByte, word2});
}

// Reports of one station at or after `since`.
std::vector<Status> Reports(int id, double since = 0) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Status> out;
  for (const Status& s : g_status)
    if (s.id == id && s.t >= since) out.push_back(s);
  return out;
}

std::string Fields(int state, int talk, int word1, int word2, int byte) {
  return "{\"op\": \"status\", \"fields\": {\"state\": " + std::to_string(state) +
         ", \"talkState\": " + std::to_string(talk) +
         ", \"statusWord1\": " + std::to_string(word1) +
         ", \"statusWord2\": " + std::to_string(word2) +
         ", \"statusByte\": " + std::to_string(byte) + "}}";
}

class PagingStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    a_.reset(new FakeDevice(1, {"paging", "--id", "5000"}));
    b_.reset(new FakeDevice(2, {"paging", "--id", "5001"}));
    ASSERT_TRUE(a_->WaitReady());
    ASSERT_TRUE(b_->WaitReady());
    ASSERT_TRUE(a_->Ok(Fields(7, 1, 0x1234, 0xBEEF, 0x5A)));
    ASSERT_TRUE(b_->Ok(Fields(2, 0, 1, 2, 3)));
    ASSERT_EQ(Orva_Initialize(), 0);
    ASSERT_EQ(
        Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, OnStatus, nullptr), 0);
  }
  void TearDown() override {
    if (a_) Orva_Deinitialize();
  }
  std::unique_ptr<FakeDevice> a_, b_;
};

TEST_F(PagingStatus, FullReportCarriesEveryStationEveryFiveSeconds) {
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  ASSERT_EQ(Orva_AddDevice(5000, 2, a_->ip().c_str()), 0);
  ASSERT_EQ(Orva_AddDevice(5001, 2, b_->ip().c_str()), 0);
  ASSERT_EQ(Orva_AddDevice(5002, 2, "10.213.0.9"), 0);  // never answers
  // The first full report ran at start-up, before the stations existed; the
  // next two show them, unchanged or not.
  ASSERT_TRUE(WaitFor([] { return Reports(5000).size() >= 2; }, 12000));
  ASSERT_TRUE(WaitFor([] { return Reports(5002).size() >= 2; }, 1500));
  const std::vector<Status> a = Reports(5000);
  EXPECT_TRUE((a[0] == Status{0, 5000, 1, 2, 0x1234, 0x5A, 0xBEEF})) << "any other state is 1";
  EXPECT_TRUE(a[1] == a[0]);
  EXPECT_NEAR(a[1].t - a[0].t, 5.0, 1.0);
  EXPECT_TRUE((Reports(5001)[0] == Status{0, 5001, 2, 1, 1, 3, 2})) << "state 2 stays 2";
  EXPECT_TRUE((Reports(5002)[0] == Status{0, 5002, 0, 3, 0, 0, 0}))
      << "offline with talkState 2 until the first answer";
  EXPECT_TRUE(WaitFor(
      [] {
        return ReadFile("orvalog/PVUMASTATUS.log")
                   .find("\tPVUMASTATUS(5000, 1, 2, 4660, 90, 48879)\n") != std::string::npos;
      },
      1000));

  // A station that reports 255 itself is offline too; it may report
  // without being asked. Its heartbeat answers say the same, or one that
  // crosses the pushed report would put it back.
  ASSERT_TRUE(b_->Ok(Fields(255, 1, 1, 2, 3)));
  ASSERT_TRUE(b_->Ok("{\"op\": \"packet\", \"to\": \"" + orva::lab::HostIp(0) +
                     "\", \"command\": 34560, \"payload\": \"ff01000001000200"
                     "03\"}"));
  // Removed from the registry, a station leaves the report.
  ASSERT_EQ(Orva_RemoveDevice(5002), 0);
  const double removed = Now();
  ASSERT_TRUE(
      WaitFor([] { return !Reports(5001).empty() && Reports(5001).back().state == 0; }, 9000));
  EXPECT_TRUE((Reports(5001).back() == Status{0, 5001, 0, 2, 1, 3, 2}));
  EXPECT_TRUE(Reports(5002, removed + 0.2).empty());
  EXPECT_FALSE(Reports(5000, removed + 0.2).empty());
}

TEST_F(PagingStatus, SilenceForSixtySecondsMakesAStationOfflineWithItsLastValues) {
  ASSERT_EQ(Orva_AddDevice(5000, 2, a_->ip().c_str()), 0);
  // Muted only once a report shows the station's own values: on a loaded
  // machine the first report can come before its answer did.
  ASSERT_TRUE(WaitFor(
      [] {
        const std::vector<Status> r = Reports(5000);
        return !r.empty() && r.back() == Status{0, 5000, 1, 2, 0x1234, 0x5A, 0xBEEF};
      },
      12000));
  ASSERT_TRUE(a_->Ok("{\"op\": \"mute\", \"on\": true}"));
  const double muted = Now();
  ASSERT_TRUE(WaitFor([] { return Reports(5000).back().state == 0; }, 80000));
  const std::vector<Status> after = Reports(5000, muted);
  size_t first = 0;
  while (after[first].state != 0) ++first;
  // The last answer came at most one heartbeat (10 s) before the mute, and
  // the station goes offline more than 60 s after it.
  EXPECT_GE(after[first].t - muted, 50.0);
  for (size_t i = 0; i < first; ++i) EXPECT_EQ(after[i].state, 1) << i;
  EXPECT_TRUE((after[first] == Status{0, 5000, 0, 2, 0x1234, 0x5A, 0xBEEF}))
      << "talkState, the words and the byte keep their last values";
}

}  // namespace
