// The library's virtual zone control station against a fake controller: the
// library on lab host 0 plays station 900, the controller on host 1 sends it
// requests and audio.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "lab/virtual_lab.h"

namespace {

using orva::lab::HostIp;
using orva::lab::WaitFor;
using vlab::Heard;
using vlab::PlayRequest;

const int kStation = 900;
const int kNode = 9612;
const int kSource = 5001;  // the controller's id in play and close requests
// The library's answer threads for play requests, in all and per sender.
const int kAnswerThreads = 8;
const int kAnswerThreadsPerSender = 4;

// The host's train system: renews the station's status every 500 ms, as a
// host must (a status older than 60 s makes the station offline).
class TrainHost {
 public:
  explicit TrainHost(int state) : state_(state), thread_([this] { Run(); }) {}
  // Joins before the members go away. Run checks stop_ between pauses of 10 ms, so this takes
  // little longer than one pause.
  ~TrainHost() {
    stop_ = true;
    thread_.join();
  }
  // Stores the state for the later renewals and also reports it right away, so a test need not
  // wait for the next 500 ms round.
  void Set(int state) {
    state_ = state;
    Orva_SetTrainStatus(kStation, state);
  }

 private:
  void Run() {
    while (!stop_) {
      Orva_SetTrainStatus(kStation, state_);
      // 50 pauses of 10 ms make up the 500 ms while leaving the loop quick to stop.
      for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<int> state_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: the thread starts in the constructor and uses state_ and stop_,
  // which are initialised before it only because they are declared first.
  std::thread thread_;
};

class VirtualStation : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    ASSERT_EQ(Orva_SetNodeID(kNode), 0);
    ASSERT_EQ(Orva_SetTrainCallback(vlab::OnTrainMessage, vlab::OnTrainAudio), 0);
    // These tests register the stations that the library plays itself with type 9; the real
    // station 33 gets type 1 and an address.
    ASSERT_EQ(Orva_AddDevice(kStation, 9, ""), 0);
    ASSERT_TRUE(controller.Ready());
    vlab::Epoch() = vlab::Clock::now();
  }
  void TearDown() override { Orva_Deinitialize(); }

  bool Play(const PlayRequest& request, uint32_t target = kStation) {
    return controller.Send(kSource, target, 0x0205, request.Bytes(), 66);
  }
  // The newest status push of the station, once more than `after` pushes came.
  bool WaitPush(long long after, Heard* out, int timeoutMs = 3000) {
    if (!WaitFor([&] { return controller.Count(0x8126) > after; }, timeoutMs, 20)) return false;
    std::vector<Heard> pushes = controller.Received(0x8126, 1);
    if (pushes.empty()) return false;
    *out = pushes.back();
    return true;
  }
  // `count` play requests as fast as they go, targets and sources in turn;
  // the task id counts up by `step`.
  bool Burst(const PlayRequest& play, const std::string& targets, const std::string& sources,
             int count, int step = 1) {
    const std::string reply = controller.fake().Request(
        "{\"op\": \"burst\", \"to\": \"" + HostIp(0) + "\", \"command\": 517, \"payload\": \"" +
            orva::fakes::Hex(play.Bytes()) + "\", \"targets\": [" + targets + "], \"sources\": [" +
            sources + "], \"count\": " + std::to_string(count) + ", \"step\": " +
            std::to_string(step) + "}",
        30000);
    return orva::fakes::JsonNumber(reply, "sent") == count;
  }
  // Registers virtual stations 901 to 912; returns their list for Burst.
  static std::string TwelveStations() {
    std::string stations;
    for (int id = 901; id <= 912; ++id) {
      EXPECT_EQ(Orva_AddDevice(id, 9, ""), 0);
      stations += (id > 901 ? ", " : "") + std::to_string(id);
    }
    return stations;
  }
  static std::vector<unsigned char> U32s(uint32_t a, uint32_t b) {
    std::vector<unsigned char> p(28, 0);
    vlab::Put32(p, 0, a);
    vlab::Put32(p, 4, b);
    for (int i = 8; i < 28; ++i) p[i] = static_cast<unsigned char>(i);
    return p;
  }

  vlab::Controller controller;
};

TEST_F(VirtualStation, IgnoresRequestsForStationsItDoesNotPlay) {
  ASSERT_EQ(Orva_AddDevice(33, 1, HostIp(2).c_str()), 0);  // a real station, silent
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 1);
  // Version, play, close audio and close zones to a real and to an
  // unregistered station: none is answered or acted on.
  for (uint32_t target : {33u, 901u}) {
    ASSERT_TRUE(controller.Send(kSource, target, 0x0132, {0x21, 0, 0, 0}, 4));
    ASSERT_TRUE(Play(play, target));
    ASSERT_TRUE(controller.Send(kSource, target, 0x0101, {7, 0, 0, 0, 3, 0, 0, 0}, 8));
    ASSERT_TRUE(controller.Send(kSource, target, 0x0102, std::vector<unsigned char>(12, 0), 12));
  }
  // The version query to the virtual station is answered: it marks the end
  // of the exchange, since the library handles requests in order.
  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0132, {0x84, 0x03, 0, 0}, 4));
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8132) >= 1; }, 2000, 10));
  ASSERT_TRUE(WaitFor([&] { return vlab::SdkLog().find("Orva_AddDevice(33") != std::string::npos; },
                      2000, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for wrong answers

  EXPECT_EQ(controller.Count(0x8132), 1);
  EXPECT_EQ(controller.Count(0x8205), 0);
  EXPECT_EQ(controller.Count(0x8206), 0);
  EXPECT_TRUE(vlab::CopyMessages().empty());
  EXPECT_EQ(vlab::CountInLog("Virutla ZOD receive"), 0);

  std::vector<Heard> version = controller.Received(0x8132);
  ASSERT_EQ(version.size(), 1u);
  const Heard& v = version[0];
  EXPECT_EQ(v.lport, 29001);
  EXPECT_EQ(v.source(), 900u);
  EXPECT_EQ(v.target(), 5001u);
  EXPECT_EQ(v.length(), 118);
  EXPECT_EQ(v.version(), 3);
  std::vector<unsigned char> expected(118, 0);
  const char text[] = ORVA_TEST_VERSION;
  for (size_t i = 0; i + 1 < sizeof text; ++i) expected[36 + i] = static_cast<unsigned char>(text[i]);
  vlab::Put16(expected, 116, 900);
  std::vector<unsigned char> payload(v.bytes.begin() + 18, v.bytes.begin() + 18 + 118);
  EXPECT_EQ(orva::fakes::Hex(payload), orva::fakes::Hex(expected));
}

TEST_F(VirtualStation, HeartbeatsAreAnsweredAndStatusIsPushedEveryTwoSeconds) {
  // Gives station 900 a status; without one, as with 901, heartbeats are answered but nothing is
  // pushed.
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  ASSERT_TRUE(controller.Beat(901, 10));  // answered, but has no status to push
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8125) >= 2; }, 2000, 10));
  for (const Heard& h : controller.Received(0x8125)) {
    EXPECT_EQ(h.lport, 29001);
    EXPECT_EQ(h.target(), 4321u);
    EXPECT_EQ(h.length(), 6);
    // A 16-bit value, low byte first: bytes 01 00 read as 1. The answering station's id follows at
    // offset 2.
    EXPECT_EQ(h.at(0) | h.at(1) << 8, 1);
    EXPECT_EQ(h.at32(2), h.source());
  }

  // Five pushes at 2 s spacing need 8 s after the first one, which fits the 12 s limit.
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8126) >= 5; }, 12000, 50));
  std::vector<Heard> pushes = controller.Received(0x8126);
  ASSERT_GE(pushes.size(), 5u);
  for (size_t i = 0; i < pushes.size(); ++i) {
    const Heard& p = pushes[i];
    EXPECT_EQ(p.source(), 900u) << "only the station with a status is pushed";
    EXPECT_EQ(p.target(), 4321u);
    EXPECT_EQ(p.length(), 85);
    if (i + 1 < pushes.size()) {
      const double gap = pushes[i + 1].t - p.t;
      // Pushes are every 2 s; a status change may add one in between.
      EXPECT_TRUE(gap > 1.8 && gap < 2.3) << gap;
    }
  }
  // Layout of a push as checked here: the station's state at 0, the states of zones 1 to 8 at
  // offsets 1 to 8, the station id at 13 and the source of zone 1 at 18. The other tests rely on
  // offsets 1 and 18.
  const Heard& p = pushes.back();
  EXPECT_EQ(p.at(0), 4);
  EXPECT_EQ(p.at(1), 4);
  for (int z = 2; z <= 8; ++z) EXPECT_EQ(p.at(z), 0x26) << z;
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(p.at(9 + a), 1);
    EXPECT_EQ(p.at(60 + a), 1);
  }
  EXPECT_EQ(p.at32(13), 900u);
  EXPECT_EQ(p.at32(18), 0u);
  EXPECT_EQ(p.at(64), 1);
  EXPECT_EQ(p.at(65), 1);

  // Train states 2 and 3 show in zone 1; an unknown state takes the
  // station offline and the pushes stop.
  struct Case {
    // The state the host reports, beside the zone 1 state that the push must then show.
    int state;
    int zone1;
  } cases[] = {{2, 5}, {3, 8}, {1, 4}};
  // The last case returns to state 1, so the offline check below starts from a normal station.
  for (const Case& c : cases) {
    host.Set(c.state);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<Heard> last = controller.Received(0x8126, 1);
          return !last.empty() && last[0].at(1) == c.zone1 && last[0].at(0) == 4;
        },
        5000, 50))
        << c.state;
  }
  host.Set(7);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a push in flight may land
  // The count is taken after the grace time. The 4.5 s that follow span two push periods, so a
  // station still pushing would raise it.
  const long long stopped = controller.Count(0x8126);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(controller.Count(0x8126), stopped);
  host.Set(1);
  Heard back;
  EXPECT_TRUE(WaitPush(stopped, &back));
  EXPECT_EQ(back.at(0), 4);
}

TEST_F(VirtualStation, StatusSetOnceRightAfterRegistrationIsPushed) {
  // No renewing host: one status, given at once after the registration.
  ASSERT_EQ(Orva_AddDevice(901, 9, ""), 0);
  ASSERT_EQ(Orva_SetTrainStatus(901, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the next merges
  ASSERT_TRUE(controller.Beat(901, 10));
  auto pushesOf901 = [&] {
    std::vector<Heard> out;
    for (const Heard& h : controller.Received(0x8126))
      if (h.source() == 901u) out.push_back(h);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !pushesOf901().empty(); }, 4000, 50))
      << "the station never came online";
  const Heard p = pushesOf901().back();
  EXPECT_EQ(p.at(0), 4);
  EXPECT_EQ(p.at(1), 4);
  EXPECT_EQ(p.at32(13), 901u);
}

TEST_F(VirtualStation, PushesStopSixtySecondsAfterTheLastHeartbeat) {
  TrainHost host(1);
  const double t0 = controller.Now();
  ASSERT_TRUE(controller.Beat(kStation, 1000));  // one heartbeat only
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8125) >= 1; }, 2000, 10));
  // Waits well past the minute, so that pushes continuing beyond 62 s would be seen and fail the
  // upper limit.
  ASSERT_TRUE(WaitFor([&] { return controller.Now() - t0 > 66; }, 70000, 500));
  std::vector<Heard> pushes = controller.Received(0x8126, 100);
  // Sixty seconds at one push every 2 s give about 30. Asking for 25 shows that they ran through
  // the minute, where the time of the last one alone would not.
  ASSERT_GE(pushes.size(), 25u);
  const double last = pushes.back().t - t0;
  EXPECT_GT(last, 56.0);
  EXPECT_LT(last, 62.0);
}

TEST_F(VirtualStation, PlayRequestIsAnsweredAndZoneOneFollowsTheTask) {
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  Heard push;
  // Makes sure zone 1 is free before the play, so a source seen later comes from this request.
  ASSERT_TRUE(WaitPush(0, &push));
  EXPECT_EQ(push.at32(18), 0u);

  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 1);
  play.source = kSource;
  // Taken from the controller's clock, the one the arrival times are compared with.
  const double sent = controller.Now();
  ASSERT_TRUE(Play(play));
  // Waiting for 0x8206 is enough for both lookups below, as the accept 0x8205 is expected to come
  // first; the order is checked by time.
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8206) >= 1; }, 2000, 5));
  const Heard accept = controller.Received(0x8205)[0];
  const Heard join = controller.Received(0x8206)[0];
  EXPECT_LT(accept.t - sent, 0.1);
  EXPECT_LT(join.t - sent, 0.1);
  EXPECT_GE(join.t, accept.t);
  for (const Heard* h : {&accept, &join}) {
    EXPECT_EQ(h->lport, 29001);
    EXPECT_EQ(h->source(), 900u);
    EXPECT_EQ(h->target(), 5001u);
  }
  EXPECT_EQ(accept.length(), 29);
  EXPECT_EQ(accept.at(0), 1);                            // will join
  EXPECT_EQ(accept.at(1) | accept.at(2) << 8, 1);        // accepted
  EXPECT_EQ(accept.at(3) | accept.at(4) << 8, 0x1234);   // sequence
  EXPECT_EQ(accept.at32(5), 5001u);
  EXPECT_EQ(accept.at32(9), 7u);
  EXPECT_EQ(accept.at32(13), 0x0A0B0C0Du);
  EXPECT_EQ(accept.at32(17), 7u);
  EXPECT_EQ(accept.at32(21), 7u);
  EXPECT_EQ(accept.at32(25), 3u);
  // The join answer repeats the accept's fields from its offset 5 onwards, each three bytes
  // earlier, since it lacks the leading byte and the two sequence bytes: 29 - 3 = 26. The task id
  // thus moves from 9 to 6.
  EXPECT_EQ(join.length(), 26);
  EXPECT_EQ(join.at(0) | join.at(1) << 8, 1);
  EXPECT_EQ(join.at32(2), 5001u);
  EXPECT_EQ(join.at32(6), 7u);
  EXPECT_EQ(join.at32(10), 0x0A0B0C0Du);
  EXPECT_EQ(join.at32(14), 7u);
  EXPECT_EQ(join.at32(18), 7u);
  EXPECT_EQ(join.at32(22), 3u);

  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 1000, 5));
  const vlab::TrainMessage started = vlab::CopyMessages()[0];
  EXPECT_EQ(started.source, kSource);
  EXPECT_EQ(started.zod, kStation);

  // Zone 1 plays the task: state 5 and the task's source, also after the
  // host renews the train status.
  const uint32_t source = (5001u << 16) | 7u;
  // Polls the newest push because earlier ones may predate the play. The source word is 5001 *
  // 65536 + 7 = 327745543.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == source && last[0].at(1) == 5;
      },
      3000, 20));
  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0303, {}, 0));
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8303) >= 1; }, 2000, 10));
  const Heard streams = controller.Received(0x8303)[0];
  EXPECT_EQ(streams.source(), 900u);
  // One leading byte and eight bytes per zone: 1 + 8 * 8 = 65. The entry of zone z starts at 1 + 8
  // * (z - 1), so zone 2 is at 9 and zone 8 at 57.
  EXPECT_EQ(streams.length(), 65);
  EXPECT_EQ(streams.at(0), 1);
  EXPECT_EQ(streams.at32(1), play.group);
  EXPECT_EQ(streams.at32(5), 28100u);
  for (int z = 2; z <= 8; ++z) EXPECT_EQ(streams.at32(1 + 8 * (z - 1)), 0u) << z;

  // Closing another task changes nothing; closing this one frees zone 1 at
  // once and ends the reception.
  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0101, {8, 0, 0, 0, 3, 0, 0, 0}, 8));
  // The first four bytes of a close audio request are the task id, low byte first: it named task
  // 8, while task 7 plays. The next push must still show task 7.
  long long before = controller.Count(0x8126);
  ASSERT_TRUE(WaitPush(before, &push));
  EXPECT_EQ(push.at32(18), source);
  EXPECT_EQ(vlab::CountMessages(2), 0);
  // Counted again right before the close, so that the push awaited below is newer than this point.
  before = controller.Count(0x8126);
  // Uses vlab's clock, not the controller's, because it is compared with the time of a train
  // message.
  const double closed = vlab::Seconds();
  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0101, {7, 0, 0, 0, 3, 0, 0, 0}, 8));
  // The limit of 1 s is half the regular push period: the close itself has to bring a push, not
  // the next regular round.
  ASSERT_TRUE(WaitPush(before, &push, 1000));
  EXPECT_EQ(push.at32(18), 0u);
  EXPECT_EQ(push.at(1), 4);
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 1; }, 1000, 2));
  EXPECT_LT(vlab::CopyMessages().back().t - closed, 0.2);
  // Once this exit line is in the log, the lines for the earlier close and play requests are there
  // as well and can be counted without polling.
  ASSERT_TRUE(WaitFor(
      [&] { return vlab::CountInLog("Exit player for ZOD has none task, virtual ZOD 900") == 1; }, 2000,
      20));
  EXPECT_EQ(vlab::CountInLog("-----Virutla ZOD receive a close audio request, ZOD 900, source device "
                             "5001, task 7, " + controller.ip()),
            1);
  EXPECT_EQ(vlab::CountInLog("=====Virutla ZOD receive a play request, ZOD 900, source device 5001, "
                             "task 7, " + controller.ip()),
            1);

  // Close zones ends whatever plays.
  play.taskId = 9;
  ASSERT_TRUE(Play(play));
  // Message counts add up over the whole test, so the second play makes it 2.
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 2; }, 2000, 5));
  // Zone 1 must show task 9 before the close zones request goes out; otherwise an older idle push
  // could pass for its effect.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == ((5001u << 16) | 9u);
      },
      3000, 20));
  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0102, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 2; }, 1000, 2));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == 0 && last[0].at(1) == 4;
      },
      3000, 20));
  const std::string line =
      "-----Virutla ZOD receive a close zone request, ZOD 900, source device 5001, " + controller.ip();
  EXPECT_TRUE(WaitFor([&] { return vlab::CountInLog(line) == 1; }, 2000, 20)) << line;
}

// Station 900 plays one task at a time: the second request takes over zone 1, and the first
// reception ends just as if its task had been closed.
TEST_F(VirtualStation, SecondPlayRequestEndsTheFirstTasksReception) {
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  PlayRequest first;
  first.group = vlab::GroupWord(239, 10, 0, 1);
  ASSERT_TRUE(Play(first));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 2000, 5));
  // Copies the first request and changes task and group, so that the takeover shows both in the
  // stream query and in the source of zone 1.
  PlayRequest second = first;
  second.taskId = 8;
  second.group = vlab::GroupWord(239, 10, 0, 2);
  ASSERT_TRUE(Play(second));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 2; }, 2000, 5));
  // One end against two starts: only the first reception may have finished. The last check repeats
  // this after a pause.
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 1; }, 1000, 5));
  ASSERT_TRUE(WaitFor(
      [&] { return vlab::CountInLog("Exit player for ZOD has none task, virtual ZOD 900") == 1; }, 2000,
      20));

  ASSERT_TRUE(controller.Send(kSource, kStation, 0x0303, {}, 0));
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8303) >= 1; }, 2000, 10));
  EXPECT_EQ(controller.Received(0x8303)[0].at32(1), second.group);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == ((5001u << 16) | 8u);
      },
      3000, 20));
  // The second task's reception is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(vlab::CountMessages(2), 1);
}

TEST_F(VirtualStation, ReceptionDeliversEveryPacketAndEndsOnAnExitPacket) {
  // Enabled before the play so that the start message and the audio of this reception reach the
  // callback logs read at the end.
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 3);
  ASSERT_TRUE(Play(play));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 2000, 5));
  // The stream may start only once the group is joined, since multicast packets sent earlier would
  // never arrive and the count of 20 would fail.
  ASSERT_TRUE(WaitFor([] { return vlab::Joined(239, 10, 0, 3); }, 3000, 5));
  // The exit packet names another station: it still ends this reception.
  const int stream = controller.Stream("239.10.0.3", 20, 2, 901, kSource);
  ASSERT_GE(stream, 0);
  std::vector<std::string> hashes;
  // The controller returns one hash for each packet it sent, for comparison with what the audio
  // callback received.
  ASSERT_TRUE(WaitFor([&] { return controller.StreamDone(stream, &hashes); }, 10000, 50));
  ASSERT_EQ(hashes.size(), 20u);
  // Message 2 marks the end of the reception, so the audio list is complete when it is copied.
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 1; }, 2000, 5));

  const std::vector<vlab::TrainAudio> audio = vlab::CopyAudio();
  ASSERT_EQ(audio.size(), 20u);
  // With 20 entries on both sides, comparing by position finds a lost, repeated, swapped or
  // altered packet.
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].source, kSource);
    EXPECT_EQ(audio[i].task, 7);
    EXPECT_EQ(audio[i].length, 4096);
    EXPECT_EQ(audio[i].hash, hashes[i]) << "packet " << i;
  }
  // The end must not be reported before the last audio has been delivered.
  EXPECT_GE(vlab::CopyMessages().back().t, audio.back().t);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == 0 && last[0].at(1) == 4;
      },
      3000, 20));
  ASSERT_TRUE(WaitFor(
      [&] { return vlab::CountInLog("Exit player for receive multicast exit, virtual ZOD 900") == 1; },
      2000, 20));
  // Waits for the end message in the log; the start message belongs before it, so one read
  // afterwards covers both.
  ASSERT_TRUE(WaitFor(
      [&] {
        return vlab::ReadFile("orvalog/PTRAINMESSAGE.log").find("PTRAINMESSAGE(5001, 900, 2)") !=
               std::string::npos;
      },
      2000, 20));
  const std::string messages = vlab::ReadFile("orvalog/PTRAINMESSAGE.log");
  EXPECT_NE(messages.find("\tPTRAINMESSAGE(5001, 900, 1)\n"), std::string::npos) << messages;
  const std::string lines = vlab::ReadFile("orvalog/PTRAINAUDIO.log");
  int count = 0;
  // Each search resumes one character after the previous match. The leading tab ties the match to
  // the start of the call text.
  for (size_t at = lines.find("\tPTRAINAUDIO(5001, 7, {"); at != std::string::npos;
       at = lines.find("\tPTRAINAUDIO(5001, 7, {", at + 1))
    ++count;
  EXPECT_EQ(count, 20);
  EXPECT_NE(lines.find(" ...}, 4096)\n"), std::string::npos);
}

TEST_F(VirtualStation, SilentStreamEndsTheReceptionAfterFiveSeconds) {
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 4);
  ASSERT_TRUE(Play(play));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 2000, 5));
  ASSERT_TRUE(WaitFor([] { return vlab::Joined(239, 10, 0, 4); }, 3000, 5));
  const int stream = controller.Stream("239.10.0.4", 3, 0, 0, kSource);
  std::vector<std::string> hashes;
  ASSERT_TRUE(WaitFor([&] { return controller.StreamDone(stream, &hashes); }, 5000, 20));
  // All three packets must have been delivered before the time of the last one is read, as the
  // silence is measured from it.
  ASSERT_TRUE(WaitFor([&] { return vlab::CopyAudio().size() == 3; }, 1000, 5));
  const double last = vlab::CopyAudio().back().t;
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 1; }, 8000, 5));
  // Both times were taken in the callbacks of this process, so the difference doesn't depend on
  // the controller's clock.
  const double silence = vlab::CopyMessages().back().t - last;
  EXPECT_GT(silence, 4.9);
  EXPECT_LT(silence, 5.6);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].at32(18) == 0 && last[0].at(1) == 4;
      },
      3000, 20));
  ASSERT_TRUE(WaitFor(
      [&] {
        return vlab::CountInLog(
                   "Exit player for receive multicast audio timeout over 5s, virtual ZOD 900") == 1;
      },
      2000, 20));
}

TEST_F(VirtualStation, TaskExtensionsAreAnsweredOnTheRequestersDevicePort) {
  // The order of the steps matters, as each one builds on the entries left by those before. Keys
  // (1, 2) are added twice but can be removed only once, which shows that the second add replaced
  // the entry; (1, 3) survives that removal and goes last.
  struct Step {
    int command;
    uint32_t key1, key2;
    int answer;
    const char* why;
  } steps[] = {
      {0x0314, 1, 2, 0, "never added"},
      {0x0313, 1, 2, 1, "added"},
      {0x0313, 1, 3, 1, "another key pair"},
      {0x0313, 1, 2, 1, "same keys again: overwritten, not added twice"},
      {0x0314, 1, 2, 1, "removed"},
      {0x0314, 1, 2, 0, "already removed"},
      {0x0314, 1, 3, 1, "the other one"},
  };
  for (const Step& s : steps) {
    // An answer's code is the request's with the top bit set: 0x0313 becomes 0x8313.
    const int code = s.command | 0x8000;
    // Codes repeat between steps, so each step waits for the count to rise above its own starting
    // value.
    const long long before = controller.Count(code);
    ASSERT_TRUE(controller.Send(4321, kStation, s.command, U32s(s.key1, s.key2), 28));
    ASSERT_TRUE(WaitFor([&] { return controller.Count(code) > before; }, 2000, 5)) << s.why;
    const Heard h = controller.Received(code, 1)[0];
    EXPECT_EQ(h.lport, 28001) << s.why;
    EXPECT_EQ(h.source(), static_cast<uint32_t>(kNode)) << s.why;
    EXPECT_EQ(h.target(), 4321u) << s.why;
    EXPECT_EQ(h.length(), 1) << s.why;
    // The two answers differ in version: 3 for 0x0313 and 0 for 0x0314.
    EXPECT_EQ(h.version(), s.command == 0x0313 ? 3 : 0) << s.why;
    EXPECT_EQ(h.at(0), s.answer) << s.why;
  }
  // Three answers to 0x0313 and four to 0x0314: one for each step and no repeats.
  EXPECT_EQ(controller.Count(0x8313) + controller.Count(0x8314), 7);
}

TEST_F(VirtualStation, UnjoinableGroupStillEndsTheReceptionAfterFiveSeconds) {
  TrainHost host(1);
  PlayRequest play;
  play.group = vlab::GroupWord(10, 99, 0, 1);  // not a group: the join fails
  ASSERT_TRUE(Play(play));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 2000, 5));
  // No audio ever arrives here, so the silence is measured from the start message. The timeout
  // must run even though the group was never joined.
  const double started = vlab::CopyMessages()[0].t;
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(2) == 1; }, 8000, 5));
  const double silence = vlab::CopyMessages().back().t - started;
  EXPECT_GT(silence, 4.8);
  EXPECT_LT(silence, 5.6);
}

// No TrainHost here, so no other thread of the test calls the library while it shuts down.
// TearDown calls Orva_Deinitialize a second time, which it has to accept.
TEST_F(VirtualStation, ShutdownEndsARunningReceptionAtOnce) {
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 5);
  ASSERT_TRUE(Play(play));
  ASSERT_TRUE(WaitFor([&] { return vlab::CountMessages(1) == 1; }, 2000, 5));
  ASSERT_TRUE(WaitFor([] { return vlab::Joined(239, 10, 0, 5); }, 3000, 5));
  // Shutdown waits up to 5 s for the library's threads; a reception that
  // only ended by its 5 s silence would hold it that long.
  const auto t0 = vlab::Clock::now();
  Orva_Deinitialize();
  const double took = std::chrono::duration<double>(vlab::Clock::now() - t0).count();
  EXPECT_LT(took, 1.5);
}

// Counts the entries of the process's task directory, one per thread, leaving out the dot entries.
// The caller's own thread is included; -1 means the directory couldn't be opened.
int ThreadsOfThisProcess() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST_F(VirtualStation, PlayRequestFloodKeepsTheThreadsBoundedAndPlaysStillWork) {
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  // Has the controller send count requests in one go. Command 517 is 0x0205, the same play request
  // that Play sends one at a time; a step of 0 is used for identical copies.
  auto burst = [&](const PlayRequest& play, const std::string& targets, const std::string& sources,
                   int count, int step = 1) {
    return controller.fake().Request(
        "{\"op\": \"burst\", \"to\": \"" + HostIp(0) + "\", \"command\": 517, \"payload\": \"" +
            orva::fakes::Hex(play.Bytes()) + "\", \"targets\": [" + targets + "], \"sources\": [" +
            sources + "], \"count\": " + std::to_string(count) + ", \"step\": " +
            std::to_string(step) + "}",
        30000);
  };
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 1);
  play.source = kSource;

  // One task over twelve stations at once: more than the answer threads,
  // yet every station answers.
  std::string stations;
  for (int id = 901; id <= 912; ++id) {
    ASSERT_EQ(Orva_AddDevice(id, 9, ""), 0);
    stations += (id > 901 ? ", " : "") + std::to_string(id);
  }
  play.taskId = 40;
  ASSERT_NE(burst(play, stations, std::to_string(kSource), 12).find("\"ok\": true"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8206) >= 12; }, 3000, 10))
      << controller.Count(0x8206);
  // Twelve different ids with 901 as the lowest and 912 as the highest can only be all twelve
  // stations. A count of answers alone would not show a station that answered twice.
  std::set<uint32_t> answered;
  for (const Heard& h : controller.Received(0x8206, 50)) answered.insert(h.source());
  EXPECT_EQ(answered.size(), 12u);
  EXPECT_EQ(*answered.begin(), 901u);
  EXPECT_EQ(*answered.rbegin(), 912u);

  // Copies of one request while it is being answered: answered once.
  controller.Clear();
  play.taskId = 60;
  ASSERT_NE(burst(play, std::to_string(kStation), std::to_string(kSource), 50, 0).find("\"ok\": true"),
            std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8206) >= 1; }, 2000, 5));
  // Leaves time for further answers to arrive, since the counts below must be exactly 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(controller.Count(0x8205), 1);
  EXPECT_EQ(controller.Count(0x8206), 1);

  // A flood of requests from many senders to one station: each request
  // that a newer one replaced before it was served is dropped.
  const int baseline = ThreadsOfThisProcess();
  std::atomic<bool> sampling{true};
  // Only the sampler writes this while it runs, so reading and then storing the maximum loses no
  // update.
  std::atomic<int> peak{baseline};
  // The sampler is a thread of this process too and takes one of the 12 extra threads allowed
  // below.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ThreadsOfThisProcess());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string senders;
  // Builds a list of 64 sender ids, 5001 to 5064, for the flood.
  for (int id = 5001; id <= 5064; ++id) senders += (id > 5001 ? ", " : "") + std::to_string(id);
  play.taskId = 1000;
  const std::string reply = burst(play, std::to_string(kStation), senders, 3000);
  // Sampling goes on after the burst so that threads started for its last requests are counted
  // too.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Stopped and joined before the next check. An ASSERT between the start and the join could
  // return with the thread still running, and destroying a joinable std::thread ends the program.
  sampling = false;
  sampler.join();
  // Confirms that the whole flood went out; a low thread count would otherwise prove little.
  EXPECT_EQ(orva::fakes::JsonNumber(reply, "sent"), 3000) << reply;
  std::printf("flood: %s; threads %d before, at most %d during\n", reply.c_str(), baseline,
              peak.load());
  // One answer thread for the station and the few receptions it started.
  EXPECT_LE(peak - baseline, 12);
  EXPECT_TRUE(WaitFor([] { return vlab::CountInLog("play requests, replaced by newer ones or already being answered") > 0; },
                      2000, 20));

  // A controller's play after the flood is answered and plays.
  controller.Clear();
  play.taskId = 77;
  ASSERT_TRUE(Play(play));
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8206) >= 1; }, 2000, 5));
  EXPECT_EQ(controller.Received(0x8205)[0].at32(9), 77u);
  EXPECT_EQ(controller.Received(0x8206)[0].at32(6), 77u);
  // Answers alone don't show that the task plays, so the newest push must also carry task 77 in
  // zone 1 of station 900.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::vector<Heard> last = controller.Received(0x8126, 1);
        return !last.empty() && last[0].source() == 900u && last[0].at32(18) == ((5001u << 16) | 77u);
      },
      3000, 20));
}

TEST_F(VirtualStation, RepeatedPlayRequestsKeepOneReceptionPerStation) {
  TrainHost host(1);
  ASSERT_TRUE(controller.Beat(kStation, 10));
  const std::string stations = TwelveStations();
  const int baseline = ThreadsOfThisProcess();
  const long residentBefore = orva::lab::ResidentKiB();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{baseline};
  std::atomic<long> residentPeak{residentBefore};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ThreadsOfThisProcess());
      residentPeak = std::max(residentPeak.load(), orva::lab::ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A controller that asks again and again for one task on twelve stations:
  // every request that is served starts a reception, and supersedes the
  // station's earlier one although it plays the same task.
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 1);
  play.taskId = 1;
  // ORVA_FLOOD_ROUNDS makes the flood longer, to measure its bound by hand.
  const char* rounds = getenv("ORVA_FLOOD_ROUNDS");
  const int kRounds = rounds != nullptr && atoi(rounds) > 0 ? atoi(rounds) : 20;
  for (int round = 0; round < kRounds; ++round) {
    play.sequence = static_cast<uint16_t>(round);
    ASSERT_TRUE(Burst(play, stations, std::to_string(kSource), 12, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sampling = false;
  sampler.join();
  std::printf("repeated plays: %d requests; threads %d before, at most %d during; resident %ld KiB "
              "before, at most %ld KiB during\n",
              12 * kRounds, baseline, peak.load(), residentBefore, residentPeak.load());
  // The answer threads and one reception per station, the sampler, and
  // room for threads that are ending and still listed for a moment.
  EXPECT_LE(peak - baseline, kAnswerThreads + 12 + 1 + 4);
  // One reception per station runs on, and each station's earlier one ended
  // before the next began.
  ASSERT_TRUE(WaitFor([] { return vlab::CountMessages(1) - vlab::CountMessages(2) == 12; }, 2000, 20))
      << vlab::CountMessages(1) << " started, " << vlab::CountMessages(2) << " ended";
  EXPECT_GT(vlab::CountMessages(1), 12);
  std::map<int, int> last;
  for (const vlab::TrainMessage& m : vlab::CopyMessages()) {
    EXPECT_NE(last[m.zod], m.message) << "station " << m.zod;
    last[m.zod] = m.message;
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() - baseline <= 12; }, 2000, 20));
}

TEST_F(VirtualStation, OneSendersFloodLeavesAnswerThreadsForOthers) {
  vlab::Controller other(6001, 2);
  ASSERT_TRUE(other.Ready());
  const std::string stations = TwelveStations();
  // Both fakes' clocks on the test's.
  const vlab::Clock::time_point t0 = vlab::Clock::now();
  const double offsetA = controller.Now();
  const double offsetB = other.Now() - std::chrono::duration<double>(vlab::Clock::now() - t0).count();
  PlayRequest play;
  play.group = vlab::GroupWord(239, 10, 0, 1);
  play.taskId = 40;
  ASSERT_TRUE(Burst(play, stations, std::to_string(kSource), 12));
  play.taskId = 41;
  ASSERT_TRUE(other.Send(6001, kStation, 0x0205, play.Bytes(), 66));
  ASSERT_TRUE(WaitFor([&] { return other.Count(0x8205) >= 1; }, 3000, 5));
  ASSERT_TRUE(WaitFor([&] { return controller.Count(0x8205) >= 12; }, 3000, 10));
  const double answeredB = other.Received(0x8205, 1)[0].t - offsetB;
  int before = 0;
  for (const Heard& h : controller.Received(0x8205, 50)) before += h.t - offsetA < answeredB;
  std::printf("answers to the flooding sender before the other's: %d\n", before);
  // The flooding sender holds at most its share of the answer threads.
  EXPECT_LE(before, kAnswerThreadsPerSender);
}

}  // namespace
