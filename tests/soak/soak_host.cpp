// A host that keeps the library fully busy for a bounded time in the lab and
// reports what it saw. On top of a fleet of fake zone control stations that
// report a changed status every second, it runs 200 stream tasks pushed in
// real time by host threads to fake play stations (soak_stations, which
// check every packet), restarts a few tasks at a time, monitors five zones
// and holds intercom calls with two fake paging stations, audio both ways,
// one after the other. Memory and threads are compared between two quiet
// points (no restart or call in progress): after the warm-up and at the end.
// Run by scripts/soak; prints key=value lines.
//
//   soak_host SECONDS FLEET FLEET_FIRST_IP PLAY_FIRST_IP PAGING_FIRST_IP RUNS_FILE
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_device.h"
#include "orvasdk.h"
#include "soak/soak_signal.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::fakes::FakeDevice;
using orva::fakes::JsonDouble;
using orva::fakes::JsonNumber;

// Station ids run from 1 to this and index g_seen directly, which is why that array has one slot
// more and slot 0 stays unused.
constexpr int kMaxStations = 999;
constexpr int kTasks = 200;
// Each pusher serves 200 / 8 = 25 tasks.
constexpr int kPushers = 8;
// 44100 * 0.02 = 882 samples of two bytes each.
constexpr int kBlockBytes = 1764;  // 20 ms at 44.1 kHz
// 2048 samples of two bytes. It is no multiple of kBlockBytes, so packets straddle pushed blocks.
constexpr int kFrameBytes = 4096;  // one packet's worth
// The fleet takes its ids from 1 upwards and must stay below this one; main refuses a larger
// fleet.
constexpr int kPlayFirstId = 901;
constexpr int kPlayStations = 10;
constexpr int kMonitors = 5;
constexpr int kRestartBatch = 3;
constexpr int kRestartPeriodMs = 2000;
constexpr int kCallFrames = 20;     // host to station per call
constexpr int kStationFrames = 5;  // station to host per call, plus one PCM frame
// Terminal i always talks to paging station i of kPaging, so the two callers never compete for a
// device.
const int kTerminals[2] = {5500, 5501};
const int kPaging[2] = {5001, 5002};

long Ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The name must include the colon. atol skips the blanks after it and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. The result is -1 when the file or the field is absent.
long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return atol(line.c_str() + n);
  return -1;
}

// Bytes the allocator has handed out and not got back: a leak shows here,
// memory the allocator keeps for reuse does not.
long HeapInUseKiB() {
  // Blocks the allocator maps on their own are not part of uordblks, so hblkhd is added to count
  // large buffers too.
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

// The fleet's addresses: .1 to .250 of consecutive /24 subnets.
std::vector<std::string> Addresses(const std::string& first, int count) {
  unsigned a, b, c, d;
  std::vector<std::string> out;
  if (sscanf(first.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return out;
  while (static_cast<int>(out.size()) < count) {
    if (d > 250) {
      ++c;
      d = 1;
    }
    out.push_back(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                  std::to_string(d));
    ++d;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Station status

struct StationSeen {
  // -1 means nothing was reported yet; the first report only sets the base for later comparisons.
  int lastValue = -1;
  long changes = 0;
  long lost = 0;  // changes never seen: a later one came first
  long events = 0;
  Clock::time_point lastChange;
  long longestQuietMs = 0;  // longest time without a change after the warm-up
};

// Guards g_seen, which OnStation writes while main resets it after the warm-up and sums it at the
// end.
std::mutex g_statusLock;
StationSeen g_seen[kMaxStations + 1];
std::atomic<long> g_zoneEvents{0};

// Treats value5 as a counter that wraps at 256 and goes up by one per change. A step from 254 to 1
// gives (1 - 254) & 0xFF = 3: one change seen, two lost. A report that repeats the last value
// counts as an event only.
void OnStation(int id, int, int, int*, int value5, int) {
  if (id < 1 || id > kMaxStations) return;
  std::lock_guard<std::mutex> lock(g_statusLock);
  StationSeen& s = g_seen[id];
  s.events++;
  if (s.lastValue >= 0 && value5 != s.lastValue) {
    const int delta = (value5 - s.lastValue) & 0xFF;
    const Clock::time_point now = Clock::now();
    // The first change has no earlier one to measure from. The same holds after main zeroes
    // changes at the end of the warm-up, so the quiet point itself never enters longestQuietMs.
    if (s.changes > 0) {
      const long quiet = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastChange).count());
      if (quiet > s.longestQuietMs) s.longestQuietMs = quiet;
    }
    s.lastChange = now;
    s.changes++;
    s.lost += delta - 1;
  }
  s.lastValue = value5;
}

void OnZones(int, int*, unsigned int*) { g_zoneEvents++; }

// ---------------------------------------------------------------------------
// Stream tasks

struct Task {
  // Guards the fields below. A pusher holds it through the whole push, so whoever clears pushing
  // under this lock knows that no push for the task is still under way.
  std::mutex lock;
  // 0 until the task first broadcasts, then raised by each OpenGeneration. It is part of the
  // signal's seed, so audio of an earlier run cannot pass for that of the current one.
  uint32_t generation = 0;
  bool pushing = false;
  uint64_t pushed = 0;  // bytes the library took in this generation
  long refused = 0;
};

// One entry per closed generation. main looks up the stations' line for the same task and
// generation and compares the packet counts.
struct GenerationRecord {
  int task;
  uint32_t generation;
  long due;  // whole packets pushed
  long refused;
  bool restarted;  // ended by a restart, not by the stop of the library
};

// Tasks are numbered from 1, so slot 0 is unused here and in g_threadZeros.
Task g_tasks[kTasks + 1];
// Taken inside a task's lock by CloseGeneration; code that needs both must keep that order or risk
// a deadlock.
std::mutex g_recordLock;
std::vector<GenerationRecord> g_records;
std::atomic<long> g_threadZeros[kTasks + 1];
std::atomic<long> g_taskFailures{0};
std::atomic<long> g_pushes{0}, g_pushesRefused{0};

// Status 0 marks the end of a task's thread and a negative status a failure; other values are
// ignored. The zeros are counted rather than flagged because a task ends once per restart, and
// Restarter waits for the count to rise.
void OnTask(int taskId, int status) {
  if (taskId < 1 || taskId > kTasks) return;
  if (status == 0) g_threadZeros[taskId]++;
  if (status < 0) g_taskFailures++;
}

// Spreads the tasks over the play stations in turn: task 1 goes to 901, task 10 to 910 and task 11
// to 901 again.
int StationOf(int task) { return kPlayFirstId + (task - 1) % kPlayStations; }
// Each run of ten tasks shares one zone bit: tasks 1 to 10 get 0x01, 11 to 20 get 0x02, and 81 to
// 90 come round to 0x01 again. Several tasks therefore play to the same zone of a station.
int ZoneMaskOf(int task) { return 1 << (((task - 1) / kPlayStations) % 8); }

// The zone text is the station in four hex digits followed by the zone mask in two: task 12 gives
// station 902 and mask 2, so "038602". True means only that the library took the task; callers
// still have to wait for status 2 before they push.
bool StartTask(int task) {
  char zones[16];
  snprintf(zones, sizeof(zones), "%04X%02X", StationOf(task), ZoneMaskOf(task));
  return Orva_StartAudioStreamTask(task, 100, 80, 0, zones, 0) == 0;
}

// Ends a generation's pushing and books what is due: every whole packet.
void CloseGeneration(int task, bool restarted) {
  // The division drops an unfinished packet: ten blocks are 17640 bytes, so 4 packets are due and
  // the remaining 1256 bytes are not. Call it before the task is stopped and opened again, because
  // OpenGeneration clears the counts.
  Task& t = g_tasks[task];
  std::lock_guard<std::mutex> lock(t.lock);
  t.pushing = false;
  std::lock_guard<std::mutex> records(g_recordLock);
  g_records.push_back({task, t.generation, static_cast<long>(t.pushed / kFrameBytes), t.refused,
                       restarted});
}

void OpenGeneration(int task) {
  // Call only once the task broadcasts. The pusher that owns the task starts with it on its next
  // beat, at the first sample of the new generation's signal.
  Task& t = g_tasks[task];
  std::lock_guard<std::mutex> lock(t.lock);
  t.generation++;
  t.pushed = 0;
  t.refused = 0;
  t.pushing = true;
}

void Pusher(int index, const std::atomic<bool>& stop) {
  std::vector<unsigned char> block(kBlockBytes);
  // The beat is an absolute time that moves on by 20 ms, so a late round does not shift the later
  // ones. After a delay the missed rounds follow at once, which keeps the average at real time.
  Clock::time_point next = Clock::now();
  while (!stop) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(20);
    // Pusher 0 takes tasks 1, 9, 17 up to 193 and pusher 7 takes 8, 16 up to 200. No task belongs
    // to two pushers, so its blocks stay in order.
    for (int id = 1 + index; id <= kTasks; id += kPushers) {
      Task& t = g_tasks[id];
      std::lock_guard<std::mutex> lock(t.lock);
      if (!t.pushing) continue;
      // A refused block is offered again on the next beat, so the sequence
      // the stations check has no holes of the host's making.
      soak::SignalBytes(soak::SignalSeed(static_cast<uint32_t>(id), t.generation), t.pushed / 2,
                        kBlockBytes / 2, block.data());
      // Counts attempts, so a block that is refused and offered again is counted each time.
      g_pushes++;
      if (Orva_SendAudioStreamProc(id, block.data(), kBlockBytes) == 0) {
        // Only accepted bytes move the position. The next block is generated from pushed / 2, the
        // sample offset, so an accepted block is followed by the one that continues it.
        t.pushed += kBlockBytes;
      } else {
        t.refused++;
        g_pushesRefused++;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Zone monitors

struct MonitorSeen {
  int device = 0, zone = 0;
  long callbacks = 0, badLength = 0;
  // Set by main before the monitor is switched on, so the wait for the first callback counts as a
  // gap as well.
  Clock::time_point last;
  long longestGapMs = 0;
};

std::mutex g_monitorLock;
MonitorSeen g_monitors[kMonitors];

// Finds the entry by device and zone; callbacks for other pairs are ignored. The time is taken
// before the lock, so waiting for the lock does not lengthen a gap.
void OnMonitor(int deviceId, int zone, unsigned char*, int length) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_monitorLock);
  for (MonitorSeen& m : g_monitors) {
    if (m.device != deviceId || m.zone != zone) continue;
    m.callbacks++;
    if (length != kFrameBytes) m.badLength++;
    const long gap = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m.last).count());
    if (gap > m.longestGapMs) m.longestGapMs = gap;
    m.last = now;
  }
}

// ---------------------------------------------------------------------------
// Intercom

std::atomic<long> g_messages[2][4];  // per terminal, per message code
// Guards the audio counts and the last frames below, shared by the audio callback and the caller
// threads.
std::mutex g_callAudioLock;
long g_audioFrom[2] = {0, 0};  // PINTERCOMAUDIO calls per paging station
long g_audioBadLength = 0;
std::vector<unsigned char> g_lastAudio[2];

int TerminalIndex(int id) { return id == kTerminals[0] ? 0 : id == kTerminals[1] ? 1 : -1; }
int PagingIndex(int id) { return id == kPaging[0] ? 0 : id == kPaging[1] ? 1 : -1; }

void OnIntercomMessage(int, int intercomId, int message) {
  const int t = TerminalIndex(intercomId);
  // Call relies on 1 for an invitation, 2 for a hang-up and 3 for an acceptance. The counters only
  // rise: Call reads one before it triggers an event and then waits for it to go up, so an early
  // message is not missed.
  if (t >= 0 && message >= 1 && message <= 3) g_messages[t][message]++;
}

void OnIntercomAudio(int stationId, unsigned char* audio, int length) {
  const int s = PagingIndex(stationId);
  if (s < 0) return;
  std::lock_guard<std::mutex> lock(g_callAudioLock);
  g_audioFrom[s]++;
  if (length != kFrameBytes) g_audioBadLength++;
  // Keeps a copy, as Call compares the frame later on another thread. A negative length is stored
  // as an empty frame.
  g_lastAudio[s].assign(audio, audio + std::max(0, length));
}

long AudioFrom(int s) {
  std::lock_guard<std::mutex> lock(g_callAudioLock);
  return g_audioFrom[s];
}

// The paging fake's test PCM: a 32-bit linear congruential generator.
std::vector<unsigned char> LcgPcm(uint32_t seed, int samples) {
  std::vector<unsigned char> out;
  uint32_t state = seed;
  for (int i = 0; i < samples; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is the generator's modulus. The upper 16 bits
    // are read as a signed sample and divided by four, giving -8192 to 8191, and stored low byte
    // first. Any change here must be matched by the fake, which is given only the seed to check
    // against.
    state = state * 1103515245u + 12345u;
    const int sample = static_cast<int16_t>(static_cast<uint16_t>(state >> 16)) >> 2;
    out.push_back(static_cast<unsigned char>(sample & 0xFF));
    out.push_back(static_cast<unsigned char>((sample >> 8) & 0xFF));
  }
  return out;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Comparing i + 1 with the size handles an empty string and leaves out a lone last digit. "0aff"
  // gives the bytes 10 and 255. A pair that does not start with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each caller thread fills its own copy; main adds the copies up after joining the threads.
struct CallFigures {
  long calls = 0, failed = 0, framesToStation = 0, framesFromStation = 0;
  std::string firstFailure;
};

// One call between terminal `t` and paging station `s` of the fake `st`:
// set up from either side, silence then host audio to the station, station
// audio to the host, hung up from either side, then checked.
std::string Call(FakeDevice& st, int t, int s, long n, const std::string& hostIp) {
  // Returns an empty string when every step passed, otherwise the reason of the first one that
  // failed. An early return can leave the call up; Caller then hangs up.
  const int terminal = kTerminals[t], station = kPaging[s];
  const std::string to = "\"to\": \"" + hostIp + "\", \"intercom\": " + std::to_string(terminal);
  const std::string countOp = "{\"op\": \"audio_count\", \"source\": " + std::to_string(terminal) + "}";
  // Differs for every call and terminal: terminal 0 gets even seeds and terminal 1 odd ones, so
  // call 3 of terminal 1 uses 1007. Audio left from another call would not match.
  const uint32_t seed = static_cast<uint32_t>(1000 + 2 * n + t);
  // The waits below compare the station's frame count with fixed totals, 12 and then 32, so the
  // count must start from zero.
  if (!st.Ok("{\"op\": \"audio_clear\"}")) return "the station did not clear its audio";
  // Four calls cover every combination. The station invites when n is even and the host when it is
  // odd; the host hangs up in calls 0 and 1, the station in calls 2 and 3, and then the pattern
  // repeats.
  if (n % 2 == 0) {
    const long rang = g_messages[t][1];
    if (!st.Ok("{\"op\": \"invite\", " + to + "}")) return "the station could not invite";
    if (!orva::lab::WaitFor([&] { return g_messages[t][1] > rang; }, 3000, 5))
      return "no invitation reached the host";
    if (Orva_Accept(terminal, station) != 0) return "Orva_Accept refused";
  } else {
    // No answer is requested from the station here: main has put the fakes in automatic accept
    // mode.
    const long accepted = g_messages[t][3];
    if (Orva_Invite(terminal, station) != 0) return "Orva_Invite refused";
    if (!orva::lab::WaitFor([&] { return g_messages[t][3] > accepted; }, 3000, 5))
      return "the station's acceptance did not reach the host";
  }
  // The call's silence, then the host's audio.
  if (!orva::lab::WaitFor([&] { return JsonNumber(st.Request(countOp), "count") >= 12; }, 8000,
                          50))
    return "the call's silence did not reach the station";
  // Waits until the last frame is more than 0.15 s old. Both times come from one reply of the
  // station, so its clock is never compared with the host's. Pushing earlier could mix the host's
  // audio with the silence, of which exactly 12 frames are expected at the end.
  if (!orva::lab::WaitFor(
          [&] {
            const std::string r = st.Request(countOp);
            return JsonDouble(r, "now") - JsonDouble(r, "last_t") > 0.15;
          },
          3000, 20))
    return "the call's silence did not end";
  // 20 * 2048 samples make 81920 bytes, which is 20 frames of 4096 bytes handed over in one call.
  std::vector<unsigned char> pcm = LcgPcm(seed, kCallFrames * 2048);
  if (Orva_SendIntercomAudio(terminal, pcm.data(), static_cast<int>(pcm.size())) != 0)
    return "Orva_SendIntercomAudio refused";

  // The station speaks: coded frames, then one PCM frame whose samples the
  // host must get exactly.
  const long heard = AudioFrom(s);
  // The count of frames heard is read before anything is sent, so the wait further down covers
  // exactly this call's five coded frames and one PCM frame.
  const std::string send = "{\"op\": \"audio_send\", \"to\": \"" + hostIp + "\", \"seed\": " +
                           std::to_string(seed + 7) + ", \"interval_ms\": 20, ";
  if (!st.Ok(send + "\"kind\": \"adpcm\", \"frames\": " + std::to_string(kStationFrames) + "}",
             8000))
    return "the station could not send its audio";
  const std::string raw = st.Request(send + "\"kind\": \"pcm\", \"frames\": 1}", 8000);
  // The reply carries the PCM it sent as hex. The searched text is nine characters long, so the
  // digits start at list + 9 and run to the next quote. Without the text, expected stays empty and
  // the size check below fails the call.
  const size_t list = raw.find("\"pcm\": [\"");
  const std::vector<unsigned char> expected =
      list == std::string::npos ? std::vector<unsigned char>()
                                : FromHex(raw.substr(list + 9, raw.find('"', list + 9) - list - 9));
  if (!orva::lab::WaitFor([&] { return AudioFrom(s) >= heard + kStationFrames + 1; }, 3000, 5))
    return "the station's audio did not reach the host";
  {
    // The PCM frame was sent after the coded ones, so once all six have arrived it is the one kept
    // in g_lastAudio.
    std::lock_guard<std::mutex> lock(g_callAudioLock);
    if (expected.size() != kFrameBytes || g_lastAudio[s] != expected)
      return "the station's PCM frame reached the host changed";
  }
  // 12 frames of silence and 20 of audio: the count must reach 32 before the hang-up, or the end
  // of the host's audio could be cut off.
  if (!orva::lab::WaitFor(
          [&] { return JsonNumber(st.Request(countOp), "count") >= 12 + kCallFrames; }, 6000, 50))
    return "the host's audio did not reach the station";

  if ((n / 2) % 2 == 0) {
    if (Orva_HangUp(terminal) != 0) return "Orva_HangUp refused";
  } else {
    const long hung = g_messages[t][2];
    if (!st.Ok("{\"op\": \"answer\", " + to + ", \"code\": 2}")) return "the station cannot hang up";
    if (!orva::lab::WaitFor([&] { return g_messages[t][2] > hung; }, 3000, 5))
      return "the station's hang-up did not reach the host";
  }
  // Whichever side hung up, the terminal must be back in state 3 before the next call can start
  // from idle.
  if (!orva::lab::WaitFor(
          [&] {
            int state = 0, peer = 0;
            return Orva_GetIntercomStatus(terminal, &state, &peer) == 0 && state == 3;
          },
          2000, 5))
    return "the terminal did not become idle";
  // The station checks what it kept against the seed. All 20 frames must match, with exactly 12
  // silent ones and no mismatch position.
  const std::string v = st.Request("{\"op\": \"audio_verify\", \"intercom\": " +
                                   std::to_string(terminal) + ", \"seed\": " +
                                   std::to_string(seed) + ", \"frames\": " +
                                   std::to_string(kCallFrames) + "}",
                                   8000);
  if (JsonNumber(v, "silent") != 12 || JsonNumber(v, "matched") != kCallFrames ||
      JsonNumber(v, "mismatch_at") != -1)
    return "the station got other audio than the host pushed: " + v.substr(0, 200);
  return "";
}

// ---------------------------------------------------------------------------
// Quiet points: workers (restarts, calls) hold the gate while they work;
// the main thread closes it to measure with nothing in flight.

class Gate {
 public:
  // Waits while the gate is paused. False means the run is over and the caller was not counted, so
  // Leave must follow only a true result.
  bool Enter() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !paused_ || done_; });
    if (done_) return false;
    ++busy_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(m_);
    --busy_;
    // Workers and main wait on one condition variable for different things, so every waiter is
    // woken and checks its own condition.
    cv_.notify_all();
  }
  // Sleeps up to ms; false once the workers are to end.
  bool Sleep(int ms) {
    // Workers sleep outside the gate, so an idle one does not hold up Pause. Wake-ups meant for
    // others do not cut the sleep short; only End does.
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
    return !done_;
  }
  // Closes the gate first, so no new work can start, then waits for the work under way. False
  // means some was still running after the timeout; the gate stays closed either way until Resume
  // or End.
  bool Pause(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    paused_ = true;
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return busy_ == 0; });
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(m_);
    paused_ = false;
    cv_.notify_all();
  }
  // Also releases workers blocked in Enter by a pause, so main can end the run without calling
  // Resume after the last quiet point.
  void End() {
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool paused_ = false, done_ = false;
  int busy_ = 0;
};

// Written by the restarter thread alone and read by main after the join.
struct RestartFigures {
  long restarts = 0, stopTimeouts = 0, startFailures = 0;
};

// Stops and restarts a few tasks at a time, all through the run.
void Restarter(Gate& gate, RestartFigures& figures) {
  int next = 0;
  while (gate.Sleep(kRestartPeriodMs)) {
    if (!gate.Enter()) break;
    std::vector<int> batch;
    // 37 and 200 share no factor, so the walk 1, 38, 75, 112 and so on visits all 200 tasks before
    // it repeats, and the three tasks of a batch always differ.
    for (int i = 0; i < kRestartBatch; ++i, ++next) batch.push_back((next * 37) % kTasks + 1);
    std::vector<long> zeros;
    for (int task : batch) {
      // Once the lock has been held here, no pusher is inside a push for this task and its byte
      // count is final.
      std::lock_guard<std::mutex> lock(g_tasks[task].lock);
      g_tasks[task].pushing = false;
    }
    // Whatever was pushed leaves as packets within a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int task : batch) {
      CloseGeneration(task, true);
      // Read before the stop, since the thread may report its end before the wait below begins.
      zeros.push_back(g_threadZeros[task]);
      Orva_StopTask(task);
    }
    // The task thread reports 0 once it has given its channel back.
    for (size_t i = 0; i < batch.size(); ++i)
      if (!orva::lab::WaitFor([&] { return g_threadZeros[batch[i]] > zeros[i]; }, 3000, 2))
        figures.stopTimeouts++;
    // Starts only after the whole batch has been waited for. A task whose end was not reported is
    // counted as a timeout and started all the same.
    for (int task : batch)
      if (!StartTask(task)) figures.startFailures++;
    // Pushing resumes only at status 2. A refused start and a missed broadcast are counted
    // separately, so one task can add two to startFailures.
    for (int task : batch) {
      if (orva::lab::WaitFor([&] { return Orva_GetTaskStatus(task) == 2; }, 6000, 2)) {
        OpenGeneration(task);
        figures.restarts++;
      } else {
        figures.startFailures++;
      }
    }
    gate.Leave();
  }
}

void Caller(Gate& gate, FakeDevice& st, int index, const std::string& hostIp, CallFigures& f) {
  // n also goes up after a failure, so the next call tries the next combination of sides instead
  // of repeating the failed one.
  for (long n = 0; gate.Sleep(300); ++n) {
    if (!gate.Enter()) break;
    const std::string failure = Call(st, index, index, n, hostIp);
    f.calls++;
    if (failure.empty()) {
      f.framesToStation += kCallFrames;
      f.framesFromStation += kStationFrames + 1;
    } else {
      f.failed++;
      if (f.firstFailure.empty()) f.firstFailure = failure;
      fprintf(stderr, "soak: call %ld of terminal %d: %s\n", n, kTerminals[index], failure.c_str());
      // Clears whatever the failed call left behind and gives it time to settle. This happens
      // before Leave, so no half-open call reaches a quiet point.
      Orva_HangUp(kTerminals[index]);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    gate.Leave();
  }
}

// Asks the play stations to write their books; "" when they did not.
bool StationsReport(const std::string& ip, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(28999);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const std::string request = "report " + path;
  bool ok = false;
  // A datagram can get lost, so the request is sent up to three times with a wait of five seconds
  // each, 15 seconds at worst. Only a reply of at least five bytes that begins with "done" counts.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    char reply[256];
    if (poll(&p, 1, 5000) > 0 && recv(fd, reply, sizeof(reply), 0) > 4)
      ok = strncmp(reply, "done", 4) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

// Returns 2 for bad arguments and 1 when the paging fakes or the library do not start. Otherwise
// it returns 0 even if the figures are bad: judging them is left to whoever reads the output.
int main(int argc, char** argv) {
  orva::lab::RequireLab();
  if (argc != 7) {
    fprintf(stderr,
            "usage: soak_host SECONDS FLEET FLEET_FIRST_IP PLAY_FIRST_IP PAGING_FIRST_IP "
            "RUNS_FILE\n");
    return 2;
  }
  const int seconds = atoi(argv[1]);
  const int fleet = atoi(argv[2]);
  // The 4 stands for two paging stations and two intercom terminals. With the ten play stations,
  // the limit of 500 leaves room for a fleet of 486. atoi gives 0 for text, which the next check
  // refuses.
  const int devices = fleet + kPlayStations + 4;
  if (seconds < 10 || fleet < 1 || fleet >= kPlayFirstId || devices > 500) return 2;
  const std::string hostIp = orva::lab::HostIp(0);
  const std::string runsFile = argv[6];

  // The paging stations' intercom side, on addresses of lab host 1.
  const std::vector<std::string> pagingIps = Addresses(argv[5], 2);
  std::unique_ptr<FakeDevice> paging[2];
  // The fakes outlive the run by two minutes, which covers the setup before it and the shutdown
  // after it. Both are started first and waited for afterwards, so their start-up times overlap.
  for (int s = 0; s < 2; ++s) {
    paging[s].reset(new FakeDevice(1, pagingIps[static_cast<size_t>(s)],
                                   {"intercom", "--id", std::to_string(kPaging[s]), "--duration",
                                    std::to_string(seconds + 120)}));
  }
  for (int s = 0; s < 2; ++s) {
    if (!paging[s]->WaitReady() || !paging[s]->Ok("{\"op\": \"auto\", \"accept\": 0.05}")) {
      fprintf(stderr, "soak: paging station %d did not start\n", kPaging[s]);
      return 1;
    }
  }

  // Read just before the library starts, as the level the thread count should return to after
  // Orva_Deinitialize.
  const long threadsBefore = StatusField("Threads:");
  if (Orva_Initialize() != 0) return 1;
  // The callbacks are in place before any device is added, so no early report goes unseen.
  Orva_SetDeviceCallback(OnStation, OnZones, nullptr, OnTask, OnMonitor, nullptr, nullptr);
  Orva_SetIntercomCallback(OnIntercomMessage, OnIntercomAudio);
  Orva_EnableCallbackLog(1);
  // An id is used up only when its device is accepted, so the fleet holds exactly the ids 1 to
  // registered even if some addresses are refused. The summary at the end relies on this.
  int registered = 0;
  for (const std::string& ip : Addresses(argv[3], fleet))
    if (Orva_AddDevice(registered + 1, 1, ip.c_str()) == 0) ++registered;
  // These ids follow the position and do not close up after a refusal, because StationOf computes
  // them from the task number.
  int playRegistered = 0;
  const std::vector<std::string> playIps = Addresses(argv[4], kPlayStations);
  for (int i = 0; i < kPlayStations; ++i)
    if (Orva_AddDevice(kPlayFirstId + i, 1, playIps[static_cast<size_t>(i)].c_str()) == 0)
      ++playRegistered;
  int others = 0;
  for (int s = 0; s < 2; ++s) {
    others += Orva_AddDevice(kPaging[s], 2, pagingIps[static_cast<size_t>(s)].c_str()) == 0;
    others += Orva_AddDevice(kTerminals[s], 10, "") == 0;
  }
  // The full-registry test applies only with a fleet of 486 and every device accepted. fullRefused
  // is then 1 or 0; -1 means it was not tried.
  const int devicesRegistered = registered + playRegistered + others;
  // The registry holds 500 devices; one more must be refused.
  const int fullRefused =
      devicesRegistered == 500 ? (Orva_AddDevice(999, 1, "10.213.99.99") == -1 ? 1 : 0) : -1;

  // 200 tasks, then the host pushes into each once it broadcasts.
  for (int task = 1; task <= kTasks; ++task)
    if (!StartTask(task)) fprintf(stderr, "soak: task %d refused\n", task);
  const bool allBroadcasting = orva::lab::WaitFor(
      [] {
        for (int task = 1; task <= kTasks; ++task)
          if (Orva_GetTaskStatus(task) != 2) return false;
        return true;
      },
      20000, 20);
  // The run goes on regardless. A task that is not broadcasting keeps generation 0 and gets no
  // audio until a restart brings it up.
  if (!allBroadcasting) fprintf(stderr, "soak: not every task reached broadcasting\n");
  for (int task = 1; task <= kTasks; ++task)
    if (Orva_GetTaskStatus(task) == 2) OpenGeneration(task);
  std::atomic<bool> stopPushing{false};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) pushers.emplace_back(Pusher, p, std::cref(stopPushing));

  // Zone i + 1 of play station i plays task 11 i + 1 (and others when it
  // restarts).
  for (int i = 0; i < kMonitors; ++i) {
    {
      // The entry is filled in before the monitor is switched on; otherwise the first callbacks
      // would find no match and go uncounted.
      std::lock_guard<std::mutex> lock(g_monitorLock);
      g_monitors[i].device = kPlayFirstId + i;
      g_monitors[i].zone = i + 1;
      g_monitors[i].last = Clock::now();
    }
    if (Orva_MonitorZone(kPlayFirstId + i, i + 1, 1) != 0)
      fprintf(stderr, "soak: monitor %d refused\n", i);
  }

  Gate gate;
  RestartFigures restartFigures;
  CallFigures callFigures[2];
  std::thread restarter(Restarter, std::ref(gate), std::ref(restartFigures));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back(Caller, std::ref(gate), std::ref(*paging[i]), i, hostIp,
                         std::ref(callFigures[i]));

  // Memory and threads are compared from the end of a warm-up: by then every
  // list has met its steady size.
  const int warmup = seconds / 5 < 10 ? 10 : seconds / 5;
  long rssStart = 0, threadsStart = 0, rssMax = 0, threadsMax = 0, heapStart = 0;
  bool quietWarmup = true, quietEnd = true;
  Clock::time_point measured;
  const bool trace = getenv("SOAK_TRACE") != nullptr;
  const Clock::time_point start = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    // The seconds are counted from the start, so the time spent in the quiet point does not
    // lengthen the run; samples that fell due meanwhile are taken at once.
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const long rss = StatusField("VmRSS:");
    const long threads = StatusField("Threads:");
    if (trace) {
      const struct mallinfo2 mi = mallinfo2();
      fprintf(stderr, "soak: %d s rss %ld KiB threads %ld heap in use %zu KiB arenas %zu KiB mmapped %zu KiB\n",
              s, rss, threads, mi.uordblks / 1024, mi.arena / 1024, mi.hblkhd / 1024);
    }
    if (s >= warmup) {
      rssMax = std::max(rssMax, rss);
      threadsMax = std::max(threadsMax, threads);
    }
    if (s == warmup) {
      // A timeout does not stop the measurement, but quiet_points is then printed as 0 to show
      // that work was still in progress.
      quietWarmup = gate.Pause(15000);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rssStart = StatusField("VmRSS:");
      threadsStart = StatusField("Threads:");
      heapStart = HeapInUseKiB();
      {
        std::lock_guard<std::mutex> lock(g_statusLock);
        // lastValue is kept, so the first change after the reset is still compared with the right
        // value. events is kept too: status_events covers the whole run, while the change figures
        // cover only the measured part.
        for (StationSeen& seen : g_seen) seen.changes = seen.lost = seen.longestQuietMs = 0;
      }
      {
        std::lock_guard<std::mutex> lock(g_monitorLock);
        for (MonitorSeen& m : g_monitors) {
          m.callbacks = m.badLength = m.longestGapMs = 0;
          // Starts the gap afresh, so the warm-up's last interval is not charged to the measured
          // part.
          m.last = Clock::now();
        }
      }
      measured = Clock::now();
      gate.Resume();
    }
  }
  // No Resume follows: the workers stay out until End releases them, and the figures below are
  // read in the same state as those after the warm-up.
  quietEnd = gate.Pause(15000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssEnd = StatusField("VmRSS:");
  const long threadsEnd = StatusField("Threads:");
  const long heapEnd = HeapInUseKiB();
  const long measuredMs = Ms(measured);
  gate.End();
  restarter.join();
  for (std::thread& t : callers) t.join();

  long changes = 0, lost = 0, events = 0, silent = 0, longestQuiet = 0;
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    for (int id = 1; id <= kMaxStations; ++id) {
      const bool fleetStation = id <= registered;
      const bool playStation = id >= kPlayFirstId && id < kPlayFirstId + kPlayStations;
      if (!fleetStation && !playStation) continue;
      changes += g_seen[id].changes;
      lost += g_seen[id].lost;
      events += g_seen[id].events;
      // Also catches stations that reported only before the warm-up ended or kept repeating one
      // value.
      if (g_seen[id].changes == 0) ++silent;
      longestQuiet = std::max(longestQuiet, g_seen[id].longestQuietMs);
    }
  }
  long monitorMin = -1, monitorTotal = 0, monitorGap = 0, monitorBad = 0, monitorsSilent = 0;
  {
    std::lock_guard<std::mutex> lock(g_monitorLock);
    for (MonitorSeen& m : g_monitors) {
      // The time since the last callback counts as a gap. A monitor that fell silent would
      // otherwise show only the short gaps it had before.
      const long tail = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m.last).count());
      monitorGap = std::max(monitorGap, std::max(m.longestGapMs, tail));
      monitorTotal += m.callbacks;
      monitorBad += m.badLength;
      if (m.callbacks == 0) ++monitorsSilent;
      monitorMin = monitorMin < 0 ? m.callbacks : std::min(monitorMin, m.callbacks);
    }
  }

  // The last generation of every task: pushing stops, what was pushed
  // leaves, then the library stops with every task still broadcasting.
  for (int task = 1; task <= kTasks; ++task) {
    std::lock_guard<std::mutex> lock(g_tasks[task].lock);
    g_tasks[task].pushing = false;
  }
  // The pushers are joined before the generations are closed. The restarter has ended already, so
  // the generation can be read below without the lock.
  stopPushing = true;
  for (std::thread& t : pushers) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int task = 1; task <= kTasks; ++task)
    if (g_tasks[task].generation > 0) CloseGeneration(task, false);

  const Clock::time_point stop = Clock::now();
  const int deinit = Orva_Deinitialize();
  const long stopMs = Ms(stop);
  // Every worker counted itself out; give the last ones a moment to return.
  long threadsAfter = StatusField("Threads:");
  // Waits at most 20 * 50 ms, one second, and stops as soon as the count is back to where it was.
  for (int i = 0; i < 20 && threadsAfter > threadsBefore; ++i) {
    usleep(50000);
    threadsAfter = StatusField("Threads:");
  }

  // The play stations' books against the host's.
  long long due = 0, received = 0, matched = 0, lostPackets = 0, duplicated = 0, outOfOrder = 0,
            badHeader = 0, extra = 0;
  long generationsIncomplete = 0, generationsMissing = 0, generationsUnexpected = 0;
  long stoppedWithoutExit = 0, stoppedWithoutClose = 0, endedWithoutExit = 0,
       endedWithoutClose = 0;
  // Asked only after the library has stopped, so the ends of the last generations can be in the
  // books too.
  const bool booked = StationsReport(playIps[0], runsFile);
  std::map<std::pair<int, uint32_t>, std::vector<long>> runs;
  if (booked) {
    std::ifstream in(runsFile);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The group column is read only to get past it. A line with fewer than eight numbers after
      // it is skipped, and a second line for the same task and generation replaces the first.
      long station, task, generation;
      std::string group;
      std::vector<long> v(8, 0);
      fields >> station >> task >> generation >> group;
      for (long& x : v) fields >> x;
      if (!fields) continue;
      runs[{static_cast<int>(task), static_cast<uint32_t>(generation)}] = v;
    }
  }
  // Read without the lock, as the threads that added records have been joined.
  for (const GenerationRecord& r : g_records) {
    due += r.due;
    auto it = runs.find({r.task, r.generation});
    if (it == runs.end()) {
      // The stations know nothing of this generation, so everything due from it counts as lost.
      generationsMissing++;
      lostPackets += r.due;
      continue;
    }
    const std::vector<long>& v = it->second;
    // received matched lost duplicated out_of_order bad_header exits closed
    received += v[0];
    matched += v[1];
    // The station sees gaps only between packets it received, so missing ones at the end are added
    // from the host's count. With 100 due, 95 matched and 2 lost, another 3 are added, making 5.
    lostPackets += v[2] + std::max(0L, r.due - v[1] - v[2]);
    duplicated += v[3];
    outOfOrder += v[4];
    badHeader += v[5];
    // The opposite case: with 100 due, 100 matched and 1 lost, the station accounts for one packet
    // more than the host pushed.
    extra += std::max(0L, v[1] + v[2] - r.due);
    if (v[1] != r.due || v[0] != r.due) generationsIncomplete++;
    if (r.restarted) {
      // Each comparison adds 0 or 1. Two exits and one close are expected per generation, and
      // restarts are kept apart from the final stop so that a fault can be traced to one of them.
      stoppedWithoutExit += v[6] != 2;
      stoppedWithoutClose += v[7] != 1;
    } else {
      endedWithoutExit += v[6] != 2;
      endedWithoutClose += v[7] != 1;
    }
    // Matched entries are removed, so what is left after the loop are runs the stations saw but
    // the host never booked.
    runs.erase(it);
  }
  generationsUnexpected = static_cast<long>(runs.size());

  // Only the counts are added up; each failure's reason was already printed to stderr when it
  // happened.
  CallFigures calls;
  for (const CallFigures& f : callFigures) {
    calls.calls += f.calls;
    calls.failed += f.failed;
    calls.framesToStation += f.framesToStation;
    calls.framesFromStation += f.framesFromStation;
  }

  printf("seconds=%d\nwarmup_seconds=%d\nmeasured_seconds=%.1f\n", seconds, warmup,
         measuredMs / 1000.0);
  printf("devices_registered=%d\nregistry_full_refused=%d\n", devicesRegistered, fullRefused);
  printf("stations=%d\nfleet_stations=%d\nplay_stations=%d\n", registered + playRegistered,
         registered, playRegistered);
  printf("status_events=%ld\nzone_events=%ld\n", events, g_zoneEvents.load());
  printf("status_changes_seen=%ld\nstatus_changes_coalesced=%ld\nstations_without_change=%ld\n",
         changes, lost, silent);
  printf("longest_ms_without_change=%ld\n", longestQuiet);
  printf("tasks=%d\ntasks_all_broadcasting=%d\ntask_generations=%zu\ntask_restarts=%ld\n", kTasks,
         allBroadcasting ? 1 : 0, g_records.size(), restartFigures.restarts);
  printf("task_failures=%ld\ntask_start_failures=%ld\ntask_stop_timeouts=%ld\n",
         g_taskFailures.load(), restartFigures.startFailures, restartFigures.stopTimeouts);
  printf("pushes=%ld\npushes_refused=%ld\n", g_pushes.load(), g_pushesRefused.load());
  printf("stations_booked=%d\npackets_due=%lld\npackets_received=%lld\npackets_in_order=%lld\n",
         booked ? 1 : 0, due, received, matched);
  printf("packets_lost=%lld\npackets_duplicated=%lld\npackets_out_of_order=%lld\n", lostPackets,
         duplicated, outOfOrder);
  printf("packets_bad_header=%lld\npackets_extra=%lld\n", badHeader, extra);
  printf("generations_incomplete=%ld\ngenerations_missing=%ld\ngenerations_unexpected=%ld\n",
         generationsIncomplete, generationsMissing, generationsUnexpected);
  printf("restarted_without_exit=%ld\nrestarted_without_close=%ld\n", stoppedWithoutExit,
         stoppedWithoutClose);
  printf("stopped_without_exit=%ld\nstopped_without_close=%ld\n", endedWithoutExit,
         endedWithoutClose);
  printf("monitors=%d\nmonitor_callbacks=%ld\nmonitor_callbacks_min=%ld\n", kMonitors,
         monitorTotal, monitorMin);
  printf("monitor_bad_length=%ld\nmonitors_silent=%ld\nmonitor_longest_gap_ms=%ld\n", monitorBad,
         monitorsSilent, monitorGap);
  printf("intercom_calls=%ld\nintercom_calls_failed=%ld\n", calls.calls, calls.failed);
  printf("intercom_frames_to_station=%ld\nintercom_frames_from_station=%ld\n",
         calls.framesToStation, calls.framesFromStation);
  printf("intercom_audio_bad_length=%ld\n", g_audioBadLength);
  printf("quiet_points=%d\n", quietWarmup && quietEnd ? 1 : 0);
  // Growth compares the two quiet points and can be negative. The maximum comes from the samples
  // taken each second since the warm-up, restarts and calls included, so it can lie above both.
  printf("rss_kib_after_warmup=%ld\nrss_kib_end=%ld\nrss_kib_max=%ld\nrss_growth_kib=%ld\n",
         rssStart, rssEnd, rssMax, rssEnd - rssStart);
  printf("heap_in_use_kib_after_warmup=%ld\nheap_in_use_kib_end=%ld\nheap_growth_kib=%ld\n",
         heapStart, heapEnd, heapEnd - heapStart);
  printf("threads_before_start=%ld\nthreads_after_warmup=%ld\nthreads_end=%ld\n", threadsBefore,
         threadsStart, threadsEnd);
  printf("threads_max=%ld\nthreads_after_stop=%ld\n", threadsMax, threadsAfter);
  printf("deinitialize_result=%d\ndeinitialize_ms=%ld\n", deinit, stopMs);
  fflush(stdout);
  return 0;
}
