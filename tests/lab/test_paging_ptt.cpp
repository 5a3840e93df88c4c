// Push-to-talk reception from a fake paging station that multicasts ADPCM:
// decoded audio against the fake's reference decoder, the hand-over between
// groups, and the end of reception.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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
using orva::fakes::JsonNumber;
using orva::lab::WaitFor;
using namespace orva::labhelp;

const int kStation = 5000;

struct Audio {
  Clock::time_point at;
  int station, source, length;
  uint32_t crc;
  short first[8];
};

std::mutex g_mutex;
std::vector<Audio> g_audio;

void OnPtt(int station, int source, unsigned char* audio, int length) {
  Audio a{Clock::now(), station, source, length, Crc32(audio, static_cast<size_t>(length)), {}};
  memcpy(a.first, audio, sizeof(a.first));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_audio.push_back(a);
}

std::vector<Audio> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_audio;
}

long Ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct Expected {
  std::vector<long long> chain, zero;
};

Expected StreamExpectation(FakeDevice& fake, int slot) {
  const std::string reply =
      fake.Request("{\"op\": \"stream_state\", \"slot\": " + std::to_string(slot) + "}");
  return {JsonNumbers(reply, "chain"), JsonNumbers(reply, "zero")};
}

// Checks that calls[from..to) are one run of the stream: the first decoded
// from a zero state (the receiver's first packet), each later one from the
// state the packet before left, or again from a zero state after a pause of
// the sender (the receiver starts over after 200 ms without data, which a
// loaded machine can cause). Returns the run's length, 0 if it is none.
size_t MatchRun(const std::vector<Audio>& calls, size_t from, size_t to, const Expected& e) {
  if (from >= to) return 0;
  auto first = std::find(e.zero.begin(), e.zero.end(), calls[from].crc);
  if (first == e.zero.end()) return 0;
  size_t k = static_cast<size_t>(first - e.zero.begin());
  for (size_t i = from + 1; i < to; ++i) {
    if (k + 1 < e.chain.size() && static_cast<uint32_t>(e.chain[k + 1]) == calls[i].crc) {
      ++k;
      continue;
    }
    auto restart = std::find(e.zero.begin() + static_cast<long>(k) + 1, e.zero.end(),
                             static_cast<long long>(calls[i].crc));
    if (restart == e.zero.end()) return 0;
    k = static_cast<size_t>(restart - e.zero.begin());
  }
  return to - from;
}

bool InStream(uint32_t crc, const Expected& e) {
  return std::count(e.chain.begin(), e.chain.end(), crc) +
             std::count(e.zero.begin(), e.zero.end(), crc) >
         0;
}

class PagingPtt : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    fake_.reset(new FakeDevice(1, {"paging", "--id", std::to_string(kStation)}));
    ASSERT_TRUE(fake_->WaitReady());
    ASSERT_EQ(Orva_Initialize(), 0);
    ASSERT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, OnPtt),
              0);
    ASSERT_EQ(Orva_AddDevice(kStation, 2, fake_->ip().c_str()), 0);
  }
  void TearDown() override {
    if (fake_ && !deinitialized_) Orva_Deinitialize();
  }
  // hold: coded now, sent from the next "stream_go".
  void Stream(int slot, const std::string& group, int count, int seed, bool hold = false) {
    ASSERT_TRUE(fake_->Ok(
        "{\"op\": \"stream\", \"slot\": " + std::to_string(slot) + ", \"group\": \"" + group +
            "\", \"count\": " + std::to_string(count) + ", \"seed\": " + std::to_string(seed) +
            ", \"hold\": " + (hold ? "true" : "false") + "}",
        15000));
  }
  bool StreamDone(int slot) {
    const std::string r =
        fake_->Request("{\"op\": \"stream_state\", \"slot\": " + std::to_string(slot) + "}");
    return JsonNumber(r, "sent") == JsonNumber(r, "count");
  }
  std::unique_ptr<FakeDevice> fake_;
  bool deinitialized_ = false;
};

TEST_F(PagingPtt, AudioIsDecodedSampleExact) {
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"), 0);
  EXPECT_TRUE(LogHas("\tOrva_SetVUMAPTTMulticastIP(5000, '224.0.6.1')\n"));
  Stream(0, "224.0.6.1", 40, 7);
  ASSERT_TRUE(WaitFor([&] { return StreamDone(0); }, 5000));
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 30; }, 2000));
  // On a loaded machine the last packets of the stream may still be on
  // their way: take the snapshot once no more come.
  size_t settled = 0;
  WaitFor(
      [&] {
        const size_t now = Calls().size();
        const bool same = now == settled;
        settled = now;
        return same;
      },
      3000, 200);
  const std::vector<Audio> calls = Calls();
  const Expected e = StreamExpectation(*fake_, 0);
  ASSERT_EQ(e.chain.size(), 40u);
  EXPECT_EQ(MatchRun(calls, 0, calls.size(), e), calls.size());
  for (const Audio& a : calls) {
    EXPECT_EQ(a.station, kStation);
    EXPECT_EQ(a.source, 3);
    EXPECT_EQ(a.length, 4096);
  }

  // The longest datagram, 4124 bytes of 16-bit PCM, is taken whole.
  std::vector<unsigned char> pcm(4096);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::string reply = fake_->Request(
      "{\"op\": \"audio_packet\", \"group\": \"224.0.6.1\", "
      "\"type\": 354, \"pcm\": \"" +
      orva::fakes::Hex(pcm) + "\"}");
  ASSERT_EQ(JsonNumber(reply, "size"), 4124);
  ASSERT_TRUE(WaitFor([&] { return Calls().size() == calls.size() + 1; }, 1000));
  EXPECT_EQ(Calls().back().length, 4096);
  EXPECT_EQ(Calls().back().crc, static_cast<uint32_t>(JsonNumber(reply, "crc")));

  // The callback log shows the first eight samples, printed unsigned.
  const Audio& a = calls[0];
  char line[256];
  snprintf(line, sizeof(line), "\tPVUMAPTTAUDIO(5000, 3, {%u,%u,%u,%u,%u,%u,%u,%u ...}, 4096)\n",
           static_cast<unsigned>(a.first[0]), static_cast<unsigned>(a.first[1]),
           static_cast<unsigned>(a.first[2]), static_cast<unsigned>(a.first[3]),
           static_cast<unsigned>(a.first[4]), static_cast<unsigned>(a.first[5]),
           static_cast<unsigned>(a.first[6]), static_cast<unsigned>(a.first[7]));
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile("orvalog/PVUMAPTTAUDIO.log").find(line) != std::string::npos; }, 1500))
      << line;
}

TEST_F(PagingPtt, GroupChangeMovesReceptionAndEmptyGroupEndsIt) {
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"), 0);
  // Both groups play at once for the whole test.
  Stream(0, "224.0.6.1", 150, 1, true);
  Stream(1, "224.0.6.2", 150, 2, true);
  ASSERT_TRUE(fake_->Ok("{\"op\": \"stream_go\"}"));
  const Expected a = StreamExpectation(*fake_, 0);
  const Expected b = StreamExpectation(*fake_, 1);
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 5; }, 2000));

  auto start = Clock::now();
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.2"), 0);
  // The old thread notices within about 100 ms of its address check; the
  // bound leaves room for a loaded machine and the sanitizers.
  EXPECT_LE(Ms(start, Clock::now()), 1000) << "the old thread ends first";
  const size_t before = Calls().size();
  ASSERT_TRUE(WaitFor([&] { return Calls().size() >= before + 10; }, 2000));

  std::vector<Audio> calls = Calls();
  size_t switched = 0;
  while (switched < calls.size() && !InStream(calls[switched].crc, b)) ++switched;
  ASSERT_GE(switched, 5u);
  ASSERT_LT(switched, calls.size());
  EXPECT_EQ(MatchRun(calls, 0, switched, a), switched) << "first group, whole and in order";
  EXPECT_EQ(MatchRun(calls, switched, calls.size(), b), calls.size() - switched)
      << "after the change only the second group";

  start = Clock::now();
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, ""), 0);
  EXPECT_LE(Ms(start, Clock::now()), 1000);
  const size_t stopped = Calls().size();
  EXPECT_FALSE(WaitFor([&] { return Calls().size() > stopped; }, 400)) << "reception ended";
  EXPECT_FALSE(StreamDone(1)) << "the group was still playing";
}

TEST_F(PagingPtt, RemovingTheStationEndsReception) {
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"), 0);
  Stream(0, "224.0.6.1", 100, 3);
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 5; }, 2000));
  const auto removed = Clock::now();
  ASSERT_EQ(Orva_RemoveDevice(kStation), 0);
  WaitFor([] { return false; }, 500);
  ASSERT_FALSE(StreamDone(0));
  const std::vector<Audio> calls = Calls();
  EXPECT_LE(Ms(removed, calls.back().at), 400) << "the thread ended within about 200 ms";

  // Its flag went with it: registered again, a new group is taken at once
  // instead of waiting for a thread that still runs.
  ASSERT_EQ(Orva_AddDevice(kStation, 2, fake_->ip().c_str()), 0);
  const auto start = Clock::now();
  EXPECT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"), 0);
  EXPECT_LE(Ms(start, Clock::now()), 300);
  EXPECT_TRUE(WaitFor([&] { return Calls().size() > calls.size(); }, 1000));
}

TEST_F(PagingPtt, DeinitializeEndsReception) {
  ASSERT_EQ(Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"), 0);
  Stream(0, "224.0.6.1", 100, 4);
  ASSERT_TRUE(WaitFor([] { return Calls().size() >= 5; }, 2000));
  const auto start = Clock::now();
  ASSERT_EQ(Orva_Deinitialize(), 0);
  deinitialized_ = true;
  EXPECT_LE(Ms(start, Clock::now()), 1000) << "every thread counted out in time";
  const size_t after = Calls().size();
  EXPECT_FALSE(WaitFor([&] { return Calls().size() > after; }, 400));
  EXPECT_FALSE(StreamDone(0));
}

TEST_F(PagingPtt, OverlappingCallsLeaveOneReceiver) {
  // Four hosts threads hand the station over at the same time, twice; two
  // receivers on one group would deliver every packet twice.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> callers;
    std::vector<int> results(4, 99);
    for (int i = 0; i < 4; ++i)
      callers.emplace_back(
          [&results, i] { results[i] = Orva_SetVUMAPTTMulticastIP(kStation, "224.0.6.1"); });
    for (std::thread& t : callers) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
  }
  Stream(0, "224.0.6.1", 30, 5);
  ASSERT_TRUE(WaitFor([&] { return StreamDone(0); }, 5000));
  WaitFor([] { return Calls().size() >= 30; }, 500);
  const std::vector<Audio> calls = Calls();
  ASSERT_GE(calls.size(), 20u);
  EXPECT_LE(calls.size(), 30u);
  EXPECT_EQ(MatchRun(calls, 0, calls.size(), StreamExpectation(*fake_, 0)), calls.size());
}

TEST_F(PagingPtt, BadArguments) {
  ASSERT_EQ(Orva_AddDevice(33, 0, "10.213.0.9"), 0);
  struct Case {
    int station;
    const char* address;
    int expected;
    const char* why;
  } cases[] = {
      {33, "224.0.6.1", -1, "a zone control station"},
      {5999, "224.0.6.1", -1, "not registered"},
      {kStation, "192.168.1.1", -2, "not multicast"},
      {kStation, "240.0.0.1", -2, "above the multicast range"},
      {kStation, "224.0.6", -2, "shorter than 9 characters"},
      {kStation, "224.0.6.256", -2, "last octet above 255"},
      {kStation, "224.0.6.1.1", -2, "five octets"},
      {kStation, "   ", 0, "blank: no group"},
      {kStation, nullptr, 0, "null: no group"},
      {kStation, " 224.0.6.1 ", 0, "spaces are trimmed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Orva_SetVUMAPTTMulticastIP(c.station, c.address), c.expected) << c.why;
  EXPECT_TRUE(LogHas("\tOrva_SetVUMAPTTMulticastIP(5000, '224.0.6.1')\n"));
  EXPECT_TRUE(LogHas("\tOrva_SetVUMAPTTMulticastIP(5000, '192.168.1.1')\n"));
}

}  // namespace
