// Intercom call audio through the public header: the terminal's paced
// ADPCM stream to a fake paging station, checked against the reference
// coder, and the station's audio to the host's PINTERCOMAUDIO.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lab/intercom_lab.h"

namespace {

// The packet period is 46.4 ms. A sanitizer slows the sender's every pass
// several times, and on a loaded machine the drift it carries no longer
// makes up for it: the bound there only catches a wrong period.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double kMeanSpacingBoundMs = 49.5;
#else
const double kMeanSpacingBoundMs = 46.8;
#endif

using namespace intercom_lab;
using orva::lab::HostIp;
using orva::lab::WaitFor;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fake station's test PCM: a 32-bit linear congruential generator.
std::vector<unsigned char> LcgPcm(uint32_t seed, int samples) {
  std::vector<unsigned char> out;
  uint32_t state = seed;
  for (int i = 0; i < samples; ++i) {
    state = state * 1103515245u + 12345u;
    const int sample = static_cast<int16_t>(static_cast<uint16_t>(state >> 16)) >> 2;
    out.push_back(static_cast<unsigned char>(sample & 0xFF));
    out.push_back(static_cast<unsigned char>((sample >> 8) & 0xFF));
  }
  return out;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Sends test audio from `station`; returns the PCM that must reach the host.
std::vector<std::vector<unsigned char>> SendAudio(Station& station, const std::string& kind,
                                                  int frames, int seed, int source = -1) {
  std::string json = "{\"op\": \"audio_send\", \"to\": \"" + HostIp(0) + "\", \"kind\": \"" + kind +
                     "\", \"frames\": " + std::to_string(frames) +
                     ", \"seed\": " + std::to_string(seed);
  if (source >= 0) json += ", \"source\": " + std::to_string(source);
  const std::string reply = station.Request(json + "}");
  EXPECT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
  std::vector<std::vector<unsigned char>> out;
  const size_t list = reply.find("\"pcm\": [");
  if (list == std::string::npos) return out;
  const size_t start = list + 8;
  const std::string items = reply.substr(start, reply.find(']', start) - start);
  for (size_t at = items.find('"'); at != std::string::npos; at = items.find('"', at + 1)) {
    const size_t end = items.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(FromHex(items.substr(at + 1, end - at - 1)));
    at = end;
  }
  return out;
}

TEST_F(IntercomLab, SenderSendsSilenceThenHostAudioAtPace) {
  StartLibrary();
  StartStations();
  Station& st = *station_;
  unsigned char small[16] = {0};
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, nullptr, 16), -1);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, small, 0), -1);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, small, sizeof(small)), -2);

  RingFromStation(st);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, small, sizeof(small)), -2);
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);
  const auto accepted = Clock::now();
  // Pushed during the first 3 seconds: thrown away.
  std::vector<unsigned char> early = LcgPcm(99, 4096);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, early.data(), static_cast<int>(early.size())), 0);

  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 1; }, 5000, 20));
  EXPECT_GE(SecondsSince(accepted), 2.4);
  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 12; }, 3000, 20));
  // The silence is over once nothing has come for a while.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string r = st.Request("{\"op\": \"audio_count\", \"source\": 5500}");
        return JsonDouble(r, "now") - JsonDouble(r, "last_t") > 0.15;
      },
      3000, 20));
  EXPECT_EQ(st.AudioCount(kIntercom), 12);

  // The buffer's limit: a first push must leave room; later ones must fit.
  std::vector<unsigned char> full(1048576, 0);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, full.data(), 1048576), -3);
  const int frames = 200;
  std::vector<unsigned char> pcm = LcgPcm(1, frames * 2048);
  ASSERT_EQ(Orva_SendIntercomAudio(kIntercom, pcm.data(), static_cast<int>(pcm.size())), 0);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, full.data(), 300000), -3);

  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 12 + 130; }, 10000, 50));
  // Hang up mid-stream: the sender stops within about 200 ms.
  const std::string before = st.Request("{\"op\": \"audio_count\", \"source\": 5500}");
  ASSERT_EQ(Orva_HangUp(kIntercom), 0);
  EXPECT_TRUE(LogHas("\tIntercom 5500 stop send audio.\n"));
  const long long stopped = st.AudioCount(kIntercom);
  const std::string after = st.Request("{\"op\": \"audio_count\", \"source\": 5500}");
  EXPECT_LT(JsonDouble(after, "last_t") - JsonDouble(before, "now"), 0.25);
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, small, sizeof(small)), -2);

  const std::string v = st.Request(
      "{\"op\": \"audio_verify\", \"intercom\": 5500, \"seed\": 1, "
      "\"frames\": " +
      std::to_string(frames) + "}");
  EXPECT_EQ(JsonNumber(v, "silent"), 12) << v;
  EXPECT_EQ(JsonNumber(v, "mismatch_at"), -1) << v;
  EXPECT_EQ(JsonNumber(v, "matched"), stopped - 12) << v;
  EXPECT_GE(JsonNumber(v, "matched"), 130) << v;
  const double mean = JsonDouble(v, "mean_ms");
  EXPECT_GT(mean, 46.0) << v;
  EXPECT_LT(mean, kMeanSpacingBoundMs) << v;
  // Silence is paced at 46.4 ms per packet too.
  EXPECT_GT(JsonDouble(v, "silent_span_ms"), 11 * 45.0) << v;
  EXPECT_LT(JsonDouble(v, "silent_span_ms"), 11 * 50.0) << v;
  EXPECT_NE(v.find("\"sizes\": [1052]"), std::string::npos) << v;
  EXPECT_NE(v.find("\"sources\": [\"" + HostIp(0) + "\"]"), std::string::npos) << v;
  std::printf(
      "audio spacing over %lld packets: mean %.3f ms, p99 jitter %.3f ms (around the "
      "mean), p99 off 46.4 %.3f ms, min %.3f ms, max %.3f ms\n",
      JsonNumber(v, "matched"), mean, JsonDouble(v, "p99_jitter_ms"),
      JsonDouble(v, "p99_off_nominal_ms"), JsonDouble(v, "min_gap_ms"),
      JsonDouble(v, "max_gap_ms"));
  RecordProperty("mean_ms", std::to_string(mean));
  RecordProperty("p99_jitter_ms", std::to_string(JsonDouble(v, "p99_jitter_ms")));
  EXPECT_EQ(st.AudioCount(kIntercom), stopped);
}

// A call that ends and starts again before the first sender has looked at
// the state must not leave two senders pulling from one buffer.
TEST_F(IntercomLab, QuickRecallKeepsOneSender) {
  StartLibrary();
  StartStations();
  Station& st = *station_;
  RingFromStation(st);
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);
  ASSERT_EQ(Orva_HangUp(kIntercom), 0);
  const size_t before = Events().MessageCount();
  ASSERT_TRUE(st.Invite(kIntercom));
  ASSERT_TRUE(WaitFor([&] { return Events().MessageCount() > before; }, 3000));
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);

  // Both calls' silence, then the first sender ends at its first look.
  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 24; }, 6000, 20));
  EXPECT_TRUE(LogHas("\tIntercom 5500 stop send audio.\n"));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string r = st.Request("{\"op\": \"audio_count\", \"source\": 5500}");
        return JsonDouble(r, "now") - JsonDouble(r, "last_t") > 0.15;
      },
      3000, 20));
  const int frames = 30;
  std::vector<unsigned char> pcm = LcgPcm(21, frames * 2048);
  ASSERT_EQ(Orva_SendIntercomAudio(kIntercom, pcm.data(), static_cast<int>(pcm.size())), 0);
  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 24 + frames; }, 5000, 20));

  const std::string v =
      st.Request("{\"op\": \"audio_verify\", \"intercom\": 5500, \"seed\": 21, \"frames\": 30}");
  EXPECT_EQ(JsonNumber(v, "silent"), 24) << v;
  EXPECT_EQ(JsonNumber(v, "matched"), frames) << v;
  EXPECT_GT(JsonDouble(v, "mean_ms"), 45.0) << v;
  EXPECT_EQ(Occurrences(SdkLog(), "Intercom 5500 stop send audio."), 1u);
  ASSERT_EQ(Orva_HangUp(kIntercom), 0);
  EXPECT_TRUE(WaitFor([] { return Occurrences(SdkLog(), "Intercom 5500 stop send audio.") == 2; },
                      2000, 20));
  EXPECT_EQ(st.AudioCount(kIntercom), 24 + frames);
}

TEST_F(IntercomLab, StationAudioReachesHostOnlyWhileTalking) {
  StartLibrary();
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  StartStations(2);
  Station& st = *station_;
  Station& other = *station2_;

  // Station 5002 talks with the other terminal; its audio is delivered in
  // arrival order with the rest, so it marks how far the queue has gone.
  ASSERT_TRUE(other.Invite(kIntercom2));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 1; }, 3000));
  ASSERT_EQ(Orva_Accept(kIntercom2, kStation2), 0);

  // Station 5001 in no call, then only ringing: decoded and dropped.
  SendAudio(st, "adpcm", 2, 3);
  RingFromStation(st);
  SendAudio(st, "adpcm", 2, 4);
  std::vector<std::vector<unsigned char>> mark = SendAudio(other, "pcm", 1, 5);
  ASSERT_EQ(mark.size(), 1u);
  ASSERT_TRUE(WaitFor([] { return Events().AudioCount() >= 1; }, 3000));

  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);
  std::vector<std::vector<unsigned char>> expected = SendAudio(st, "adpcm", 3, 7);
  ASSERT_EQ(expected.size(), 3u);
  // A source that is in no call: dropped.
  SendAudio(other, "pcm", 2, 8, 5003);
  // A PCM packet is longer than 1300 bytes and arrives whole; one cut short
  // is refused rather than decoded from bytes that never came.
  std::vector<std::vector<unsigned char>> pcm = SendAudio(st, "pcm", 1, 9);
  ASSERT_EQ(pcm.size(), 1u);
  expected.push_back(pcm[0]);
  EXPECT_TRUE(SendAudio(st, "cut", 1, 10).empty());
  std::vector<std::vector<unsigned char>> last = SendAudio(st, "adpcm", 1, 11);
  ASSERT_EQ(last.size(), 1u);
  expected.push_back(last[0]);

  ASSERT_TRUE(WaitFor([] { return Events().AudioCount() >= 6; }, 3000));
  std::vector<Audio> calls = Events().AudioCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].station, kStation2);
  EXPECT_TRUE(calls[0].pcm == mark[0]);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i + 1].station, kStation) << i;
    EXPECT_EQ(calls[i + 1].pcm.size(), 4096u) << i;
    EXPECT_TRUE(calls[i + 1].pcm == expected[i]) << "frame " << i << " differs";
  }

  // The same station's audio after the call: dropped.
  ASSERT_EQ(Orva_HangUp(kIntercom), 0);
  SendAudio(st, "adpcm", 1, 12);
  std::vector<std::vector<unsigned char>> second = SendAudio(other, "pcm", 1, 13);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(WaitFor([] { return Events().AudioCount() >= 7; }, 3000));
  calls = Events().AudioCalls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[6].station, kStation2);
  EXPECT_TRUE(calls[6].pcm == second[0]);

  // The callback log shows the first eight samples, widened and unsigned.
  char line[256];
  const std::vector<unsigned char>& f = expected[0];
  unsigned int s[8];
  for (int i = 0; i < 8; ++i)
    s[i] = static_cast<unsigned int>(static_cast<int>(
        static_cast<int16_t>(static_cast<uint16_t>(f[2 * i] | (f[2 * i + 1] << 8)))));
  std::snprintf(line, sizeof(line), "\tPINTERCOMAUDIO(5001, {%u,%u,%u,%u,%u,%u,%u,%u ...}, 4096)\n",
                s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile("orvalog/PINTERCOMAUDIO.log").find(line) != std::string::npos; }, 2000,
      20))
      << line;
  EXPECT_TRUE(WaitFor(
      [] { return Occurrences(ReadFile("orvalog/PINTERCOMAUDIO.log"), "PINTERCOMAUDIO(") == 7; },
      2000, 20));
}

TEST_F(IntercomLab, TwoStationsInterleavedDecodeEachFromItsOwnState) {
  StartLibrary();
  StartStations(2);
  Station& st = *station_;
  Station& other = *station2_;
  ASSERT_TRUE(other.Invite(kIntercom2));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 1; }, 3000));
  ASSERT_EQ(Orva_Accept(kIntercom2, kStation2), 0);
  RingFromStation(st);
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);

  // ADPCM frames from the two stations in turn: each frame goes on from its
  // own station's previous one.
  const int kRounds = 5;
  std::vector<std::vector<unsigned char>> expected[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      std::vector<std::vector<unsigned char>> pcm =
          SendAudio(s == 0 ? st : other, "adpcm", 1, 20 + 2 * round + s);
      ASSERT_EQ(pcm.size(), 1u);
      expected[s].push_back(pcm[0]);
    }
  }
  ASSERT_TRUE(WaitFor([] { return Events().AudioCount() >= 2 * kRounds; }, 3000));
  std::vector<std::vector<unsigned char>> heard[2];
  for (const Audio& a : Events().AudioCalls()) {
    ASSERT_TRUE(a.station == kStation || a.station == kStation2) << a.station;
    heard[a.station == kStation ? 0 : 1].push_back(a.pcm);
  }
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(heard[s].size(), static_cast<size_t>(kRounds)) << "station " << s;
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(heard[s][i] == expected[s][i]) << "station " << s << ", frame " << i << " differs";
  }
}

TEST_F(IntercomLab, AudioPortHeldElsewhereLeavesCallControlWorking) {
  orva::lab::Process holder =
      orva::lab::Spawn(0,
                       {"python3", "-c",
                        "import socket, time\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.bind(('0.0.0.0', 29002))\n"
                        "print('bound', flush=True)\n"
                        "time.sleep(120)\n"},
                       true);
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line, 10000));
  ASSERT_EQ(line, "bound");

  StartLibrary();
  StartStations();
  Station& st = *station_;
  EXPECT_TRUE(LogHas("\t*****Failed to bind udp port 29002\n"));

  RingFromStation(st);
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);
  ASSERT_TRUE(st.WaitCount(kRspIntercom, 2));
  ExpectStatus(kIntercom, 2, kStation);
  // Sending still works: the silence reaches the station.
  ASSERT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 12; }, 6000, 50));
  // The station's audio goes to the other process, never to the host.
  SendAudio(st, "pcm", 2, 5);
  ASSERT_TRUE(st.Answer(kIntercom, 2));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 2; }, 3000));
  EXPECT_EQ(Events().AudioCount(), 0u);
  EXPECT_EQ(Occurrences(SdkLog(), "Failed to bind udp port 29002"), 1u);
}

TEST_F(IntercomLab, DeinitializeEndsTheAudioThreadsPromptly) {
  StartLibrary();
  StartStations();
  RingFromStation(*station_);
  ASSERT_EQ(Orva_Accept(kIntercom, kStation), 0);

  const auto start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  const double seconds = SecondsSince(start);
  std::printf("Orva_Deinitialize took %.1f ms during a call\n", seconds * 1000.0);
  EXPECT_LT(seconds, 0.3);
  // The audio port is free again.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(29002);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  close(fd);
}

}  // namespace
