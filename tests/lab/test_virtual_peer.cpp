// Library against library: this process (instance A, lab host 0) is the
// controller; a second process on host 1 (tests/lab/helpers/virtual_host,
// instance B) plays virtual station 900 for its train. A broadcasts to B's
// station; a sniffer on host 2 captures what A sends, and the reference
// decoder turns the capture into the audio B must have heard.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

using orva::lab::HostIp;
using orva::lab::Process;
using orva::lab::Spawn;
using orva::lab::WaitFor;

const int kStation = 900;
// Together with kTask this forms the source word that zone 1 carries while the task plays: (9500
// << 16) | 11 = 622592011. Both ids must fit in 16 bits for that packing to hold.
const int kNode = 9500;
const int kTask = 11;
const char kGroup[] = "225.0.0.1";  // channel 0 of the default first address
// A decoded packet is 2048 samples of 16 bits, so B must report 4096 bytes for each one, about 46
// ms of sound at 44100 Hz.
const int kSamplesPerPacket = 2048;

// What instance A's host sees.
struct ZoneEvent {
  // Index 0 is zone 1 and index 7 is zone 8. OnZones copies by the size of these arrays, so
  // changing their length also changes how much it reads through the library's pointers.
  int states[8];
  unsigned int sources[8];
};
// Guards the three vectors below, which the callbacks extend while the test thread polls them.
// Readers call Copy and then work on their own snapshot without the lock.
std::mutex g_mutex;
std::vector<int> g_stationStates;  // PZODSTATUS of station 900
std::vector<ZoneEvent> g_zones;    // PZONESTATUS of station 900
std::vector<int> g_taskStatus;     // PTASKSTATUS of the task

void OnStation(int id, int state, int, int*, int, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (id == kStation) g_stationStates.push_back(state);
}
void OnZones(int id, int* states, unsigned int* sources) {
  if (id != kStation) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_zones.emplace_back();
  memcpy(g_zones.back().states, states, sizeof(g_zones.back().states));
  memcpy(g_zones.back().sources, sources, sizeof(g_zones.back().sources));
}
void OnTask(int taskId, int status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (taskId == kTask) g_taskStatus.push_back(status);
}
// The result is built before the lock is released, so the snapshot is consistent. The mutex is not
// recursive: a caller must not already hold it.
template <typename T>
std::vector<T> Copy(const std::vector<T>& v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return v;
}
bool LastZone1(int state, unsigned int source) {
  std::vector<ZoneEvent> z = Copy(g_zones);
  return !z.empty() && z.back().states[0] == state && z.back().sources[0] == source;
}
// Searches the whole history, where LastZone1 judges only the newest event. A state that has
// already passed still counts, so a late check can't miss it.
bool SawZone1(int state, unsigned int source) {
  for (const ZoneEvent& e : Copy(g_zones))
    if (e.states[0] == state && e.sources[0] == source) return true;
  return false;
}

// A file that can't be opened reads as an empty string, which lets the polling callers ask for a
// log before it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Takes the bytes in the host's own order and drops an odd last one: 4097 bytes give 2048 samples.
std::vector<short> ReadPcm(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<short> out(bytes.size() / 2);
  memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// A tone sweep (100 Hz to 5 kHz over the span) under bursts of shaped noise
// at a syllable rate: both ends of the coder's step range get used.
std::vector<short> TestSignal(size_t samples) {
  std::vector<short> out(samples);
  // The fixed seed makes the noise, and so the whole signal, the same in every run.
  unsigned x = 12345;
  double phase = 0;
  double noise = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double f = 100.0 + 4900.0 * static_cast<double>(i) / static_cast<double>(samples);
    // The phase is summed step by step because the frequency changes with each sample; computing
    // it as frequency times time would bend the sweep.
    phase += 2 * M_PI * f / 44100.0;
    x = x * 1103515245u + 12345u;
    // Maps 16 bits of the generator, 0 to 65535, onto -1 to just below 1.
    const double white = static_cast<double>(static_cast<int>((x >> 8) & 0xFFFF) - 32768) / 32768.0;
    noise = 0.7 * noise + 0.3 * white;  // a little low-passed, like voiced sound
    // Keeps only the positive half of a 4 Hz sine: 125 ms with noise, then 125 ms of the tone
    // alone.
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
    const double v = 9000.0 * std::sin(phase) + 14000.0 * syllable * noise;
    // The filter weights 0.7 and 0.3 sum to 1, so the noise stays within 1 and the peak within
    // 9000 + 14000 = 23000. The clamp matters once someone raises these amplitudes beyond what a
    // short holds.
    out[i] = static_cast<short>(std::max(-32767.0, std::min(32767.0, v)));
  }
  return out;
}

// Instance B's stdout, read as it comes.
struct PeerLines {
  std::vector<std::string> lines;
  // Ends at the first read that yields no line, so it can run between audio blocks. The counters
  // below see only what has been pumped, hence the Pump before each poll.
  void Pump(Process& p) {
    std::string line;
    while (p.ReadLine(&line, 3)) lines.push_back(line);
  }
  // The id checks apply only to lines of the wanted message: "message 9500 900 1 1234" counts once
  // for message 1 and is passed over for message 2.
  int Messages(int message) const {
    int n = 0;
    for (const std::string& l : lines) {
      int s, z, m;
      long long ms;
      if (sscanf(l.c_str(), "message %d %d %d %lld", &s, &z, &m, &ms) == 4 && m == message) {
        EXPECT_EQ(s, kNode);
        EXPECT_EQ(z, kStation);
        ++n;
      }
    }
    return n;
  }
  // Gives the time of the first such message, or -1 if none was pumped; wait for the message
  // before using the value in a difference.
  long long MessageMs(int message) const {
    for (const std::string& l : lines) {
      int s, z, m;
      long long ms;
      if (sscanf(l.c_str(), "message %d %d %d %lld", &s, &z, &m, &ms) == 4 && m == message) return ms;
    }
    return -1;
  }
  int Audio() const {
    int n = 0;
    for (const std::string& l : lines) {
      int s, t, b;
      long long ms;
      if (sscanf(l.c_str(), "audio %d %d %d %lld", &s, &t, &b, &ms) == 4) {
        EXPECT_EQ(s, kNode);
        EXPECT_EQ(t, kTask);
        EXPECT_EQ(b, kSamplesPerPacket * 2);
        ++n;
      }
    }
    return n;
  }
};

// Counts the records of the sniffer's capture (u32 length, then the bytes).
int CapturedPackets(const std::string& path) {
  const std::string raw = ReadFile(path);
  int n = 0;
  // Stops at an incomplete record, since the sniffer may still be writing. With 10 bytes and a
  // first length of 4, one record takes 8 bytes and the 2 left over are not counted.
  for (size_t at = 0; at + 4 <= raw.size();) {
    // The length is little-endian: bytes 04 10 00 00 give 4100. The casts to unsigned char keep a
    // byte of 0x80 or more from being sign-extended into the higher ones.
    const uint32_t len = static_cast<unsigned char>(raw[at]) |
                         static_cast<unsigned char>(raw[at + 1]) << 8 |
                         static_cast<unsigned char>(raw[at + 2]) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(raw[at + 3])) << 24;
    if (at + 4 + len > raw.size()) break;
    at += 4 + len;
    ++n;
  }
  return n;
}

class VirtualPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's state and the event vectors last as long as the process, so a second case
    // would begin with the first one's history.
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
    cwd = buffer;
    // The helper is built beside this test.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ASSERT_GT(n, 0);
    std::string helper(buffer, static_cast<size_t>(n));
    helper = helper.substr(0, helper.rfind('/')) + "/virtual_host";
    // Fails if b already exists, so a log left by an earlier run can't satisfy the log checks.
    ASSERT_EQ(mkdir((cwd + "/b").c_str(), 0755), 0);
    const std::string python = "PYTHONPATH=" + orva::lab::SourceDir() + "/tests/fakes";

    // The sniffer has to report ready before anything is sent, or the capture would lack the first
    // packets and the comparison with B's audio would shift.
    sniffer = Spawn(2, {"env", python, "python3", "-m", "orvafake", "sniff", "--group", kGroup, "--bind",
                        HostIp(2), "--out", cwd + "/capture.bin", "--duration", "60"},
                    true);
    std::string line;
    ASSERT_TRUE(sniffer.ReadLine(&line, 15000));
    ASSERT_EQ(line, "ready");
    peer = Spawn(1, {helper, cwd + "/b", "900", "1",
                     cwd + "/b_audio.pcm", "60"},
                 true);
    ASSERT_TRUE(peer.ReadLine(&line, 15000));
    ASSERT_EQ(line, "ready");

    ASSERT_EQ(Orva_SetNodeID(kNode), 0);
    // Callbacks are set before the station is added, so that its first status changes are recorded
    // too.
    ASSERT_EQ(Orva_SetDeviceCallback(OnStation, OnZones, nullptr, OnTask, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(Orva_AddDevice(kStation, 1, HostIp(1).c_str()), 0);
  }
  void TearDown() override {
    Orva_Deinitialize();
    if (HasFailure()) {
      lines.Pump(peer);
      for (const std::string& l : lines.lines) std::cout << "B: " << l << "\n";
      std::cout << "B's log:\n" << ReadFile(cwd + "/b/orvalog/orvasdk.log") << std::endl;
    }
  }

  // A's view of B's station: online, zone 1 idle, the unused zones 0x26.
  void ExpectStationOnline() {
    ASSERT_TRUE(WaitFor(
        [] {
          std::vector<int> s = Copy(g_stationStates);
          return !s.empty() && s.back() == 4;
        },
        8000, 20));
    ASSERT_TRUE(WaitFor([] { return LastZone1(4, 0); }, 2000, 20));
    const ZoneEvent z = Copy(g_zones).back();
    for (int i = 1; i < 8; ++i) {
      EXPECT_EQ(z.states[i], 0x26) << i;
      EXPECT_EQ(z.sources[i], 0u) << i;
    }
  }

  void StartTask(int recovery) {
    const char zones[] = "0384FF";
    ASSERT_EQ(Orva_StartAudioStreamTask(kTask, 100, 200, recovery, zones, 0), 0);
    ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(kTask) == 2; }, 5000, 5));
    ASSERT_TRUE(WaitFor([&] {
      lines.Pump(peer);
      return lines.Messages(1) == 1;
    }, 2000, 5));
  }

  // Pushes the PCM at its own pace (20 ms blocks), as a live source does.
  void PushRealTime(const std::vector<short>& pcm) {
    // 882 samples are 20 ms at 44100 Hz. Blocks don't line up with packets of 2048 samples, so a
    // packet draws on several pushes.
    const size_t block = 882;
    auto due = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += block) {
      const size_t n = std::min(block, pcm.size() - at);
      int tries = 0;
      while (Orva_SendAudioStreamProc(kTask, reinterpret_cast<unsigned char*>(const_cast<short*>(&pcm[at])),
                                      static_cast<int>(n * 2)) != 0) {
        // Gives up after 199 pauses of 5 ms, about one second for a single block.
        ASSERT_LT(++tries, 200) << "the task refuses audio at sample " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The due time advances from the start, not from now, so time lost to retries or pumping is
      // caught up: a due time in the past makes sleep_until return at once.
      due += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(due);
      lines.Pump(peer);
    }
  }

  void Broadcast(int recovery);

  std::string cwd;
  Process sniffer;
  Process peer;
  PeerLines lines;
};

// Recovery decides how the stream ends: with 0 the capture must hold two exit packets and B stops
// on them, with 1 there are none and B stops because its task was closed.
void VirtualPeer::Broadcast(int recovery) {
  ExpectStationOnline();
  const std::vector<short> pcm = TestSignal(10 * 44100);
  StartTask(recovery);
  PushRealTime(pcm);
  // 441000 samples fill 215 packets. The last 680 samples fill none, and the check on sent below
  // expects no extra packet for them.
  const int full = static_cast<int>(pcm.size()) / kSamplesPerPacket;
  // Waits for the last full packet to reach the capture before stopping, so that the stop can't
  // cut the stream short.
  ASSERT_TRUE(WaitFor([&] { return CapturedPackets(cwd + "/capture.bin") >= full; }, 3000, 20));
  // While the task plays, B's zone 1 carries A's id and the task's id.
  EXPECT_TRUE(SawZone1(5, (static_cast<unsigned>(kNode) << 16) | kTask));

  ASSERT_EQ(Orva_StopTask(kTask), 0);
  ASSERT_TRUE(WaitFor([] {
    std::vector<int> s = Copy(g_taskStatus);
    return !s.empty() && s.back() == 0;
  }, 3000, 5));
  // Compares the whole history, so a repeated or additional status fails as well as a missing one.
  EXPECT_EQ(Copy(g_taskStatus), (std::vector<int>{1, 2, 0}));
  ASSERT_TRUE(WaitFor([&] {
    lines.Pump(peer);
    return lines.Messages(2) == 1;
  }, 3000, 5));
  ASSERT_TRUE(WaitFor([] { return LastZone1(4, 0); }, 4000, 20)) << "zone 1 back to idle";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the exit packets' second round
  lines.Pump(peer);
  EXPECT_EQ(lines.Messages(1), 1);
  EXPECT_EQ(lines.Messages(2), 1);
  sniffer.Kill();

  Process decoder = Spawn(0, {"env", "PYTHONPATH=" + orva::lab::SourceDir() + "/tests/fakes", "python3",
                              "-m", "orvafake", "decode", "--capture", cwd + "/capture.bin", "--zero",
                              cwd + "/zero.pcm", "--chained", cwd + "/chained.pcm"},
                          true);
  std::string summary;
  ASSERT_TRUE(decoder.ReadLine(&summary, 60000));
  // The decoder must have exited before its PCM files are read; until then they may be incomplete.
  ASSERT_EQ(decoder.Wait(10000), 0);
  int sent = 0, exits = 0;
  ASSERT_EQ(sscanf(summary.c_str(), "audio %d exits %d", &sent, &exits), 2) << summary;
  EXPECT_EQ(sent, full);
  EXPECT_EQ(exits, recovery == 0 ? 2 : 0);

  const std::vector<short> heard = ReadPcm(cwd + "/b_audio.pcm");
  const std::vector<short> zero = ReadPcm(cwd + "/zero.pcm");
  const std::vector<short> chained = ReadPcm(cwd + "/chained.pcm");
  const int received = lines.Audio();
  // Has to hold before the comparisons below, which index heard by packet number up to received.
  ASSERT_EQ(heard.size(), static_cast<size_t>(received) * kSamplesPerPacket);
  ASSERT_GT(received, 0);
  // B joins the group before its join answer, after which A starts to
  // send: it hears every packet from the first on.
  int first = -1;
  // Finds which of A's packets B heard first, so that a loss at the start is told from a later
  // one. With first = 2 and 213 received of 215, only the start check fails.
  for (int j = 0; j < sent && first < 0; ++j)
    if (memcmp(&heard[0], &zero[static_cast<size_t>(j) * kSamplesPerPacket], kSamplesPerPacket * 2) == 0)
      first = j;
  ASSERT_GE(first, 0) << "B's first packet is none of A's";
  EXPECT_EQ(first, 0) << "packets lost at the start";
  EXPECT_EQ(received, sent - first) << "packets lost after the first";
  int mismatched = 0;
  // Starts at 1 because packet 0 was matched against zero.pcm; later packets are compared with
  // chained.pcm at the same distance from first.
  for (int m = 1; m < received && first + m < sent; ++m)
    if (memcmp(&heard[static_cast<size_t>(m) * kSamplesPerPacket],
               &chained[static_cast<size_t>(first + m) * kSamplesPerPacket], kSamplesPerPacket * 2) != 0)
      ++mismatched;
  EXPECT_EQ(mismatched, 0);

  // B's audio against the PCM that A's host pushed.
  double signal = 0, error = 0;
  const size_t offset = static_cast<size_t>(first) * kSamplesPerPacket;
  for (size_t i = 0; i < heard.size() && offset + i < pcm.size(); ++i) {
    const double x = pcm[offset + i];
    const double d = x - heard[i];
    signal += x * x;
    error += d * d;
  }
  // The floor of 1 avoids a division by zero for identical audio. The limit of 10 dB asks for ten
  // times more signal energy than error energy.
  const double snr = 10.0 * std::log10(signal / std::max(error, 1.0));
  std::cout << "recovery " << recovery << ": A sent " << sent << " packets, B missed " << first
            << " at the start and decoded " << received << "; SNR " << snr << " dB" << std::endl;
  RecordProperty("snr_db", std::to_string(snr));
  EXPECT_GT(snr, 10.0);

  const std::string log = ReadFile(cwd + "/b/orvalog/orvasdk.log");
  EXPECT_NE(log.find("=====Virutla ZOD receive a play request, ZOD 900, source device 9500, task 11, " +
                     HostIp(0)),
            std::string::npos);
  // The reason B logs has to agree with the exit count above. It is polled because the line may be
  // written after B reports its end.
  const char* exitLine = recovery == 0 ? "Exit player for receive multicast exit, virtual ZOD 900"
                                       : "Exit player for ZOD has none task, virtual ZOD 900";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(cwd + "/b/orvalog/orvasdk.log").find(exitLine) !=
                                   std::string::npos; },
                      2000, 20))
      << exitLine;
}

TEST_F(VirtualPeer, StreamReachesTheTrainSampleExactAndEndsWithTheExitPackets) { Broadcast(0); }

TEST_F(VirtualPeer, StreamWithRecoveryEndsByTheCloseRequest) { Broadcast(1); }

// No audio is pushed at all, so B has to end the reception by its own timeout while A's task goes
// on.
TEST_F(VirtualPeer, SilentStreamEndsTheTrainsReceptionAfterFiveSeconds) {
  ExpectStationOnline();
  StartTask(0);
  ASSERT_TRUE(WaitFor([] { return SawZone1(5, (static_cast<unsigned>(kNode) << 16) | kTask); }, 4000,
                      20));
  ASSERT_TRUE(WaitFor([&] {
    lines.Pump(peer);
    return lines.Messages(2) == 1;
  }, 8000, 10));
  // Both times come from B's lines, so the clocks of the two processes need not agree: 1200 and
  // 6250 give 5.05 s.
  const double silence = (lines.MessageMs(2) - lines.MessageMs(1)) / 1000.0;
  EXPECT_GT(silence, 4.9);
  EXPECT_LT(silence, 5.7);
  EXPECT_EQ(lines.Audio(), 0);
  EXPECT_EQ(Orva_GetTaskStatus(kTask), 2) << "A's task still runs";
  ASSERT_TRUE(WaitFor([] { return LastZone1(4, 0); }, 4000, 20));
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(cwd + "/b/orvalog/orvasdk.log")
                   .find("Exit player for receive multicast audio timeout over 5s, virtual ZOD 900") !=
               std::string::npos;
      },
      2000, 20));
  ASSERT_EQ(Orva_StopTask(kTask), 0);
  ASSERT_TRUE(WaitFor([] {
    std::vector<int> s = Copy(g_taskStatus);
    return !s.empty() && s.back() == 0;
  }, 3000, 5));
  EXPECT_EQ(Copy(g_taskStatus), (std::vector<int>{1, 2, 0}));
}

}  // namespace
