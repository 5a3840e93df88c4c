// Station tasks and the station monitor against a fake paging station: the
// requests on the wire, the station's answers (accepted, refused, none) and
// the refusals of bad arguments, each with its log line.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_device.h"
#include "lab/helpers/lab_helpers.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::fakes::JsonStrings;
using orva::lab::WaitFor;
using namespace orva::labhelp;

// The log checks below spell this id out as the literal 5000, so changing it here means changing
// those strings too.
const int kStation = 5000;
const int kZod = 33;  // zone control station 0x21, no fake behind it

// Asks the fake for up to 100 recorded datagrams of one command and turns their hex into bytes.
// The record is cumulative, so a test that sends more requests finds the new ones after the old,
// as index 2 follows two earlier tasks.
std::vector<std::vector<unsigned char>> Received(FakeDevice& fake, int command) {
  const std::string reply = fake.Request(
      "{\"op\": \"received\", \"limit\": 100, \"command\": " + std::to_string(command) + "}");
  std::vector<std::vector<unsigned char>> out;
  for (const std::string& hex : JsonStrings(reply, "hex")) out.push_back(FromHex(hex));
  return out;
}

// Builds the whole 532-byte datagram: an 18-byte header, then the payload. The buffer starts as
// zeros, so comparing against it also checks that the unused tail is zero. The payload may hold at
// most 514 bytes (532 - 18).
std::vector<unsigned char> Expected(int target, int command, const std::vector<unsigned char>& p) {
  std::vector<unsigned char> w(532, 0);
  const unsigned char header[] = {0x79, 0x4A, 3, 0, 0, 0};
  memcpy(w.data(), header, sizeof(header));
  const uint32_t source = 9500;
  // Both ids are written low byte first: source 9500 is 0x251C and becomes 1C 25 00 00.
  for (int i = 0; i < 4; ++i) {
    w[6 + i] = static_cast<unsigned char>(source >> (8 * i));
    w[10 + i] = static_cast<unsigned char>(static_cast<uint32_t>(target) >> (8 * i));
  }
  w[14] = static_cast<unsigned char>(command);
  w[15] = static_cast<unsigned char>(command >> 8);
  w[16] = static_cast<unsigned char>(p.size());
  w[17] = static_cast<unsigned char>(p.size() >> 8);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!p.empty()) memcpy(w.data() + 18, p.data(), p.size());
  return w;
}

// Task request payload: u32 task, u8 action, u8 priority, 20 zero bytes, text.
std::vector<unsigned char> TaskPayload(int task, int action, int priority,
                                       const std::string& text) {
  // Only the low byte of the task id is filled in, which is enough for ids up to 255; the tests
  // send 3 and 7.
  std::vector<unsigned char> p = {
      static_cast<unsigned char>(task),    0, 0, 0, static_cast<unsigned char>(action),
      static_cast<unsigned char>(priority)};
  // Six bytes are filled so far; growing to 26 adds the 20 zero bytes, so the text starts at
  // offset 26 and has 514 - 26 = 488 bytes of room.
  p.resize(26, 0);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class PagingTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives each fixture object, so a second test in the same process is skipped
    // before it touches the library.
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    fake_.reset(new FakeDevice(1, {"paging", "--id", std::to_string(kStation)}));
    // The fake has to be listening before the library starts and learns its address, or the first
    // requests could go unanswered.
    ASSERT_TRUE(fake_->WaitReady());
    ASSERT_EQ(Orva_Initialize(), 0);
    ASSERT_EQ(Orva_AddDevice(kStation, 2, fake_->ip().c_str()), 0);
    ASSERT_EQ(Orva_AddDevice(kZod, 0, "10.213.0.9"), 0);
  }
  void TearDown() override {
    // After a skip fake_ is still null, and the library was not started by this test, so there is
    // nothing to stop.
    if (fake_) Orva_Deinitialize();
  }
  // Sets how the fake answers. In these tests 1 accepts, 0 or 2 refuses and null sends no answer;
  // the plural keys give a [result, delay in seconds] pair per task id or per monitor on/off flag.
  void Results(const std::string& json) { ASSERT_TRUE(fake_->Ok(json)); }
  std::unique_ptr<FakeDevice> fake_;
};

TEST_F(PagingTasks, StartAndStopCarryTheConvertedZonesAndTheAnswer) {
  EXPECT_EQ(Orva_StartVUMATask(kStation, 3, 200, "002101;002102"), 0);
  EXPECT_EQ(Orva_StopVUMATask(kStation, 7), 0);
  const auto sent = Received(*fake_, 0x0702);
  ASSERT_EQ(sent.size(), 2u);
  // Each six-character zone loses its leading 0 and the separators go: 002101;002102 becomes 02101
  // followed by 02102.
  EXPECT_EQ(sent[0], Expected(kStation, 0x0702, TaskPayload(3, 1, 200, "0210102102")));
  // A stop is the same command with action 0, no text and priority 100, which the caller does not
  // choose.
  EXPECT_EQ(sent[1], Expected(kStation, 0x0702, TaskPayload(7, 0, 100, "")));
  EXPECT_TRUE(LogHas("\tOrva_StartVUMATask(5000, 3, 200, '002101;002102')\n"));
  EXPECT_TRUE(LogHas("\treceive vuma start task response, 0\n"));
  EXPECT_TRUE(LogHas("\tOrva_StopVUMATask(5000, 7)\n"));
  EXPECT_TRUE(LogHas("\treceive vuma stop task response, 0\n"));

  // "FFFFFF" names every zone of every registered zone control station.
  ASSERT_EQ(Orva_AddDevice(501, 1, "10.213.0.10"), 0);
  // The expected text is one five-character entry per zone control station, three hex digits of id
  // and the mask FF: 33 gives 021FF and 501 gives 1F5FF. The paging station itself adds none.
  EXPECT_EQ(Orva_StartVUMATask(kStation, 7, 56, "FFFFFF"), 0);
  ASSERT_EQ(Received(*fake_, 0x0702).size(), 3u);
  EXPECT_EQ(Received(*fake_, 0x0702)[2],
            Expected(kStation, 0x0702, TaskPayload(7, 1, 56, "021FF1F5FF")));
}

TEST_F(PagingTasks, RefusalsGiveMinusThree) {
  // The value 2 is tried as well as 0 so that a library treating every non-zero result as
  // acceptance would fail here.
  for (int result : {0, 2}) {
    Results("{\"op\": \"results\", \"task\": " + std::to_string(result) +
            ", \"monitor\": " + std::to_string(result) + "}");
    // 255 is the highest priority accepted; the bad-argument test shows 256 refused.
    EXPECT_EQ(Orva_StartVUMATask(kStation, 3, 255, "002101"), -3) << result;
    EXPECT_EQ(Orva_StartVUMAMonitor(kStation, kZod, 1), -3) << result;
  }
  EXPECT_TRUE(LogHas("\treceive vuma start task response, -3\n"));
  EXPECT_TRUE(LogHas("\treceive vuma start monitor response, -3\n"));
}

TEST_F(PagingTasks, UnansweredTaskTimesOutAfterFourSeconds) {
  Results("{\"op\": \"results\", \"task\": null}");
  const auto start = Clock::now();
  EXPECT_EQ(Orva_StartVUMATask(kStation, 3, 100, "002101"), -2);
  // The lower bound leaves 10 ms for timer rounding, the upper one 400 ms for a busy machine.
  EXPECT_GE(ElapsedMs(start), 3990);
  EXPECT_LE(ElapsedMs(start), 4400);
  EXPECT_TRUE(LogHas("\t*****receive vuma start task response timeout, -2\n"));
}

TEST_F(PagingTasks, UnansweredMonitorTimesOutAfterFourSeconds) {
  Results("{\"op\": \"results\", \"monitor\": null}");
  const auto start = Clock::now();
  EXPECT_EQ(Orva_StartVUMAMonitor(kStation, kZod, 2), -2);
  EXPECT_GE(ElapsedMs(start), 3990);
  EXPECT_LE(ElapsedMs(start), 4400);
  // Unlike the task's time-out line, this one ends in a full stop and carries no result code.
  EXPECT_TRUE(LogHas("\t*****receive vuma start monitor response timeout.\n"));
}

TEST_F(PagingTasks, MonitorRemembersTheZoneForTheStop) {
  // Never told to monitor: the stop names station 1, zone index 0.
  EXPECT_EQ(Orva_StopVUMAMonitor(kStation), 0);
  EXPECT_EQ(Orva_StartVUMAMonitor(kStation, kZod, 2), 0);
  EXPECT_EQ(Orva_StopVUMAMonitor(kStation), 0);
  // The second stop is still sent and names the same zone, so stopping does not clear what the
  // library remembered.
  EXPECT_EQ(Orva_StopVUMAMonitor(kStation), 0);
  const auto sent = Received(*fake_, 0x030A);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], Expected(kStation, 0x030A, {1, 0, 0, 0, 0, 0, 0}));
  // The payload is the zone station's id in four bytes, the zone index, a zero and the on/off
  // flag. Zones count from 1 in the call and from 0 on the wire, so zone 2 is sent as 1.
  EXPECT_EQ(sent[1], Expected(kStation, 0x030A, {33, 0, 0, 0, 1, 0, 1}));
  EXPECT_EQ(sent[2], Expected(kStation, 0x030A, {33, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(sent[3], sent[2]);
  EXPECT_TRUE(LogHas("\tOrva_StartVUMAMonitor(5000, 33, 2)\n"));
  EXPECT_TRUE(LogHas("\treceive vuma start monitor response, 0\n"));
  EXPECT_TRUE(LogHas("\tOrva_StopVUMAMonitor(5000)\n"));
  EXPECT_TRUE(LogHas("\treceive vuma stop monitor response, 0\n"));
}

// The station's answers carry nothing of the request, so each request must
// have the station to itself: a quick acceptance of a second request must
// not end a first one that the station refuses later.
TEST_F(PagingTasks, OverlappingRequestsToOneStationEachGetTheirOwnAnswer) {
  // Task 3 and monitor start are refused after 0.3 s, task 7 and monitor stop accepted at once, so
  // a mix-up would swap the two results.
  Results(
      "{\"op\": \"results\", \"tasks\": {\"3\": [0, 0.3], \"7\": [1, 0]},"
      " \"monitors\": {\"1\": [0, 0.3], \"0\": [1, 0]}}");
  struct Case {
    const char* name;
    int command;
    std::function<int()> refused, accepted;
  } cases[] = {
      {"task", 0x0702, [] { return Orva_StartVUMATask(kStation, 3, 200, "002101"); },
       [] { return Orva_StopVUMATask(kStation, 7); }},
      {"monitor", 0x030A, [] { return Orva_StartVUMAMonitor(kStation, kZod, 1); },
       [] { return Orva_StopVUMAMonitor(kStation); }},
  };
  for (const Case& c : cases) {
    const int before = fake_->Count(c.command);
    // The async policy forces a thread of its own; a deferred call would not run until get(), and
    // the wait below would never see its request.
    std::future<int> first = std::async(std::launch::async, c.refused);
    // Waiting until the fake holds the first request fixes the order; otherwise the second could
    // reach the station first.
    ASSERT_TRUE(WaitFor([&] { return fake_->Count(c.command) > before; }, 2000)) << c.name;
    const auto start = Clock::now();
    EXPECT_EQ(c.accepted(), 0) << c.name;
    EXPECT_EQ(first.get(), -3) << c.name << ": the refusal is the first request's answer";
    // The clock starts shortly after the fake got the first request, so 200 ms of the 300 ms delay
    // is a bound that tolerates slow polling.
    EXPECT_GE(ElapsedMs(start), 200) << c.name << ": the second waits for the first";
    EXPECT_EQ(fake_->Count(c.command), before + 2) << c.name;
  }
}

// An answer that came when no request waited (one that missed its
// request's time-out) answers no later request.
TEST_F(PagingTasks, AnAnswerNobodyWaitedForIsNotTakenByTheNextRequest) {
  // The real refusal is delayed by 0.2 s, so a stray acceptance wrongly matched would win and
  // return 0.
  Results(
      "{\"op\": \"results\", \"tasks\": {\"3\": [0, 0.2]},"
      " \"monitors\": {\"1\": [0, 0.2]}}");
  struct Case {
    const char* name;
    // An answer's command is the request's with the top bit set: 0x0702 gives 0x8702 and 0x030A
    // gives 0x830A.
    int answer;
    const char* payload;
    std::function<int()> request;
  } cases[] = {
      {"task", 0x8702, "040302010100",
       [] { return Orva_StartVUMATask(kStation, 3, 200, "002101"); }},
      {"monitor", 0x830A, "0100", [] { return Orva_StartVUMAMonitor(kStation, kZod, 1); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake_->Ok("{\"op\": \"packet\", \"to\": \"" + orva::lab::HostIp(0) +
                          "\", \"target\": 9500, \"command\": " + std::to_string(c.answer) +
                          ", \"payload\": \"" + c.payload + "\"}"));
    // The stray acceptance is in the library's list before the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.request(), -3) << c.name;
  }
}

TEST_F(PagingTasks, BadArgumentsAreRefusedWithTheirLine) {
  ASSERT_EQ(Orva_AddDevice(5100, 10, ""), 0);  // an intercom terminal
  std::string ninetySeven, ninetyEight;
  // The text ends in a separator, which must not count as a further, empty entry.
  for (int i = 0; i < 97; ++i) ninetySeven += "002101;";
  ninetyEight = ninetySeven + "002101;";
  // Each row has a single bad argument, so its log line shows which check refused it. 4999 and
  // 6000 fail on the id itself, while 5200 passes that check and fails only on the type. The zones
  // pointer may borrow from ninetyEight, which must stay unchanged while the rows are in use.
  struct Case {
    int device, task, priority;
    const char* zones;
    const char* line;
  } cases[] = {
      {4999, 3, 100, "002101", "vuma device id is error."},
      {6000, 3, 100, "002101", "vuma device id is error."},
      {5100, 3, 100, "002101", "vuma device type is error."},
      {5200, 3, 100, "002101", "vuma device type is error."},  // not registered
      {kStation, 5, 100, "002101", "vuma task id is error."},
      {kStation, 3, 100, "", "zone is error."},
      {kStation, 3, 100, nullptr, "zone is error."},
      {kStation, 3, 100, "0021", "zone is error."},
      {kStation, 3, 100, "002200", "zone is error."},  // empty zone mask
      {kStation, 3, 55, "002101", "priority is error."},
      {kStation, 3, 256, "002101", "priority is error."},
      // 98 entries need 490 characters; the packet holds 488.
      {kStation, 3, 100, ninetyEight.c_str(), "zone is too long, 98 zones, at most 97."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Orva_StartVUMATask(c.device, c.task, c.priority, c.zones), -1) << c.line;
    EXPECT_TRUE(LogHas(std::string("\t*****") + c.line + "\n")) << c.line;
  }
  EXPECT_EQ(Orva_StopVUMATask(kStation, 5), -1);
  EXPECT_EQ(Orva_StopVUMATask(kZod, 3), -1);

  // Zones 0 and 9 are refused by number, before any question of what the zone station has.
  struct MonitorCase {
    int station, zod, zone;
    const char* line;
  } monitors[] = {
      {kStation, kZod, 0, "zone id is error."},
      {kStation, kZod, 9, "zone id is error."},
      {kStation, kStation, 1, "zod device type is error."},
      {kStation, 77, 1, "zod device type is error."},  // not registered
      {kZod, kZod, 1, "vuma device type is error."},
  };
  for (const MonitorCase& c : monitors) {
    EXPECT_EQ(Orva_StartVUMAMonitor(c.station, c.zod, c.zone), -1) << c.line;
    EXPECT_TRUE(LogHas(std::string("\t*****") + c.line + "\n")) << c.line;
  }
  EXPECT_EQ(Orva_StopVUMAMonitor(kZod), -1);
  // Refused calls must put nothing on the wire. This check has to come before the accepted task
  // below, which raises the count.
  EXPECT_EQ(fake_->Count(0x0702) + fake_->Count(0x030A), 0);

  // 97 entries fill the packet to its last byte and are accepted.
  EXPECT_EQ(Orva_StartVUMATask(kStation, 3, 100, ninetySeven.c_str()), 0);
  const auto sent = Received(*fake_, 0x0702);
  ASSERT_EQ(sent.size(), 1u);
  std::string text;
  for (int i = 0; i < 97; ++i) text += "02101";
  // The payload is 26 + 97 * 5 = 511 bytes, or 0x1FF, so this is the one comparison in which the
  // high byte of the length is not zero.
  EXPECT_EQ(sent[0], Expected(kStation, 0x0702, TaskPayload(3, 1, 100, text)));
}

}  // namespace
