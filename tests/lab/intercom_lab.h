/*
 * Gives intercom tests a view of both ends of an exchange between the library and fake paging
 * stations. What the library reports goes through OnMessage and OnAudio into one locked,
 * process-wide record, while what reached a station is read back from it with JSON queries.
 * StartLibrary and StartStations prepare the two sides. RingFromStation needs both, with callbacks
 * on, because it sends an invitation from the station and waits for the record to grow.
 */
#pragma once

// Shared scene of the intercom lab tests: the library on host 0 plays
// intercom terminal 5500 (and 5501); fake paging stations 5001 on host 1 and
// 5002 on host 2 run the intercom side of orvafake.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace intercom_lab {

using orva::fakes::JsonDouble;
using orva::fakes::JsonNumber;
using orva::fakes::JsonStrings;

const int kIntercom = 5500;
const int kIntercom2 = 5501;
const int kStation = 5001;
const int kStation2 = 5002;
const int kCmdHeartBeat = 0x0700;
const int kCmdInvite = 0x0701;
// The two kRsp codes are the kCmd codes with bit 15 set: 0x0700 | 0x8000 = 0x8700.
const int kRspStatus = 0x8700;
const int kRspIntercom = 0x8701;

struct Message {
  int station;
  int intercom;
  int message;
};

struct Audio {
  int station;
  // A copy of its own, so an entry does not depend on the callback's buffer after the call
  // returns.
  std::vector<unsigned char> pcm;
};

// What the host's callbacks saw.
struct HostEvents {
  // Guards both vectors. It is not recursive, so code that holds it, such as OnMessage, must not
  // call the methods below.
  std::mutex mu;
  std::vector<Message> messages;
  std::vector<Audio> audio;

  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mu);
    return messages.size();
  }
  size_t AudioCount() {
    std::lock_guard<std::mutex> lock(mu);
    return audio.size();
  }
  // Returns a copy made under the lock, so a test can walk through it while callbacks go on adding
  // entries.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }
  std::vector<Audio> AudioCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return audio;
  }
};

inline HostEvents& Events() {
  // Never deleted, so a callback that arrives while the process exits still finds a valid record.
  static HostEvents* events = new HostEvents();
  return *events;
}

inline void OnMessage(int station, int intercom, int message) {
  std::lock_guard<std::mutex> lock(Events().mu);
  Events().messages.push_back({station, intercom, message});
}

inline void OnAudio(int station, unsigned char* audio, int length) {
  std::lock_guard<std::mutex> lock(Events().mu);
  // The length must not be negative, as it ends the copied range. A length of 0 stores an empty
  // entry that still counts as a call.
  Events().audio.push_back({station, std::vector<unsigned char>(audio, audio + length)});
}

// A file that cannot be opened reads as empty text, so LogHas can start polling before the log
// exists.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path is relative, so it depends on the working directory of the test process.
inline std::string SdkLog() { return ReadFile("orvalog/orvasdk.log"); }

inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits for the log writer to put `line` in the SDK log file.
inline bool LogHas(const std::string& line, int timeoutMs = 2000) {
  return orva::lab::WaitFor([&] { return SdkLog().find(line) != std::string::npos; }, timeoutMs,
                            20);
}

// One command packet as a fake station received it.
struct Seen {
  int command = -1;
  long long source = -1;
  long long target = -1;
  int length = -1;
  int lport = -1;
  int size = -1;
  int byte0 = -1;
  int byte1 = -1;
  int zeroTail = -1;
  double t = -1;
  std::string src;
};

// A fake paging station's intercom side.
class Station {
 public:
  Station(int host, int id) : id_(id), device_(host, {"intercom", "--id", std::to_string(id)}) {}

  bool WaitReady() { return device_.WaitReady(); }
  int id() const { return id_; }
  std::string ip() const { return device_.ip(); }

  std::string Request(const std::string& json) { return device_.Request(json); }
  bool Ok(const std::string& json) { return device_.Ok(json); }

  // Command packets received with `command` (any code when -1).
  std::vector<Seen> Received(int command = -1, int limit = 50) {
    // The object stays open so that a command filter can be added before the brace. For kCmdInvite
    // the text becomes {"op": "received", "limit": 50, "command": 1793}.
    std::string request = "{\"op\": \"received\", \"limit\": " + std::to_string(limit);
    if (command >= 0) request += ", \"command\": " + std::to_string(command);
    const std::string reply = Request(request + "}");
    std::vector<Seen> out;
    // Entries are found by their first key, so the fake must write "magic" first in each one.
    for (size_t at = reply.find("{\"magic\""); at != std::string::npos;
         at = reply.find("{\"magic\"", at + 1)) {
      // Cuts at the first closing brace, which works only while an entry has no nested object.
      // Parsing the cut text keeps a lookup from running into the next packet.
      const std::string entry = reply.substr(at, reply.find('}', at) - at + 1);
      Seen s;
      s.command = static_cast<int>(JsonNumber(entry, "command"));
      s.source = JsonNumber(entry, "source");
      s.target = JsonNumber(entry, "target");
      s.length = static_cast<int>(JsonNumber(entry, "length"));
      s.lport = static_cast<int>(JsonNumber(entry, "lport"));
      s.size = static_cast<int>(JsonNumber(entry, "size"));
      s.byte0 = static_cast<int>(JsonNumber(entry, "byte0"));
      s.byte1 = static_cast<int>(JsonNumber(entry, "byte1"));
      s.zeroTail = static_cast<int>(JsonNumber(entry, "zero_tail"));
      s.t = JsonDouble(entry, "t");
      // Read as a list of strings, of which only the first is kept; with an empty list src stays
      // empty.
      const std::vector<std::string> src = JsonStrings(entry, "src");
      if (!src.empty()) s.src = src[0];
      out.push_back(s);
    }
    return out;
  }

  long long Count(int command) {
    return JsonNumber(Request("{\"op\": \"count\", \"command\": " + std::to_string(command) + "}"),
                      "count");
  }

  bool WaitCount(int command, long long n, int timeoutMs = 3000) {
    // More than n also passes, so a test that needs an exact number has to check Count as well.
    return orva::lab::WaitFor([&] { return Count(command) >= n; }, timeoutMs, 20);
  }

  // Requests from this station (or from `source` as its header source).
  bool Heartbeat(int intercom) { return Ok(Op("heartbeat", intercom)); }
  bool Invite(int intercom, int source = -1) { return Ok(Op("invite", intercom, source)); }
  bool Answer(int intercom, int code) {
    return Ok(Op("answer", intercom) + ", \"code\": " + std::to_string(code) + "}");
  }

  long long AudioCount(int source) {
    return JsonNumber(
        Request("{\"op\": \"audio_count\", \"source\": " + std::to_string(source) + "}"), "count");
  }

 private:
  // Builds the part the requests share, addressed to host 0. Op("invite", 5500, 5002) ends in
  // "intercom": 5500, "source": 5002}, while a negative source leaves that key out.
  std::string Op(const std::string& op, int intercom, int source = -1) {
    std::string json = "{\"op\": \"" + op + "\", \"to\": \"" + orva::lab::HostIp(0) +
                       "\", \"intercom\": " + std::to_string(intercom);
    if (source >= 0) json += ", \"source\": " + std::to_string(source);
    // Answers carry a code; the caller closes those.
    return op == "answer" ? json : json + "}";
  }

  int id_;
  orva::fakes::FakeDevice device_;
};

// The library starts once per process; ctest runs every case in a process of
// its own. Run by hand in one process, later cases are skipped.
class IntercomLab : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    // A skip raised in SetUp keeps the test body from running, so a second case never reaches
    // Orva_Initialize.
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
  }

  // Starts the library with the terminals and both stations registered.
  void StartLibrary(bool callbacks = true) {
    // A failed ASSERT leaves only this helper, not the test that called it; a caller that must
    // stop has to check for a fatal failure.
    ASSERT_EQ(Orva_Initialize(), 0);
    if (callbacks) {
      ASSERT_EQ(Orva_SetIntercomCallback(OnMessage, OnAudio), 0);
    }
    // The terminals have no address because the library plays them itself, whereas the stations
    // are registered with their lab hosts' addresses.
    ASSERT_EQ(Orva_AddDevice(kIntercom, 10, ""), 0);
    ASSERT_EQ(Orva_AddDevice(kIntercom2, 10, ""), 0);
    ASSERT_EQ(Orva_AddDevice(kStation, 2, orva::lab::HostIp(1).c_str()), 0);
    ASSERT_EQ(Orva_AddDevice(kStation2, 2, orva::lab::HostIp(2).c_str()), 0);
  }

  void StartStations(int count = 1) {
    station_.reset(new Station(1, kStation));
    // Both fakes are created before either is waited for, so their start-up times can overlap.
    // With a count of 1 station2_ stays null.
    if (count > 1) station2_.reset(new Station(2, kStation2));
    ASSERT_TRUE(station_->WaitReady());
    if (station2_) {
      ASSERT_TRUE(station2_->WaitReady());
    }
  }

  static void ExpectStatus(int intercom, int state, int station) {
    // Neither start value is a likely expectation, so a call that returns 0 without filling in its
    // outputs shows up below.
    int s = -9;
    int peer = -9;
    ASSERT_EQ(Orva_GetIntercomStatus(intercom, &s, &peer), 0);
    EXPECT_EQ(s, state) << "intercom " << intercom;
    EXPECT_EQ(peer, station) << "intercom " << intercom;
  }

  // The station invites kIntercom and the host has been told.
  void RingFromStation(Station& station) {
    // Taken before the invitation, or a quick callback would already be in the count and the wait
    // would run out. Any new message ends the wait, so the test must check its contents itself.
    const size_t before = Events().MessageCount();
    ASSERT_TRUE(station.Invite(kIntercom));
    ASSERT_TRUE(orva::lab::WaitFor([&] { return Events().MessageCount() > before; }, 3000));
  }

  // Null until StartStations has run, so tests must call that before they use a station.
  std::unique_ptr<Station> station_;
  std::unique_ptr<Station> station2_;
};

}  // namespace intercom_lab
