#pragma once

// Shared by the virtual station lab tests: a fake controller on lab host 1
// that talks to the library's virtual stations on host 0, and recorders for
// the train callbacks. Byte layouts here are written from the wire formats.

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "orvasdk.h"
#include "support/lab.h"

namespace vlab {

using Clock = std::chrono::steady_clock;

// Little-endian read: bytes 0D 0C 0B 0A give 0x0A0B0C0D. A field that runs past the end reads as
// 0, so a short datagram cannot be told from a real zero here. The casts come before the shifts
// because a byte of 0x80 or more shifted by 24 would overflow int.
inline uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return at + 4 > b.size() ? 0
                           : (uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                              uint32_t(b[at + 3]) << 24);
}
inline uint16_t Le16(const std::vector<unsigned char>& b, size_t at) {
  return at + 2 > b.size() ? 0 : uint16_t(b[at] | b[at + 1] << 8);
}
// Unlike Le32 this does not check the range: the caller sizes the vector first, with at + 4 within
// it. Writing byte by byte also allows odd offsets such as 9 and 13 in PlayRequest.
inline void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Takes whole pairs only, so an odd last digit is dropped; a pair that is not hex becomes 0.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// Every numeric value of "key" in a JSON reply, in order.
inline std::vector<double> JsonNumbers(const std::string& json, const std::string& key) {
  // The pattern includes both quotes, so "t" does not match inside a longer key, and exactly one
  // space after the colon. For a key that holds an array this sees only the opening bracket and
  // yields 0.
  std::vector<double> out;
  const std::string pattern = "\"" + key + "\": ";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at + 1))
    out.push_back(strtod(json.c_str() + at + pattern.size(), nullptr));
  return out;
}

// A datagram the controller heard.
struct Heard {
  double t;
  int lport;
  std::vector<unsigned char> bytes;
  // The accessors read an 18-byte header: source at 6, target at 10, command at 14, payload length
  // at 16. Missing bytes read as 0.
  uint32_t source() const { return Le32(bytes, 6); }
  uint32_t target() const { return Le32(bytes, 10); }
  uint16_t command() const { return Le16(bytes, 14); }
  // The length the header declares, which may differ from the bytes that arrived; compare with
  // bytes.size() - 18 to check it.
  uint16_t length() const { return Le16(bytes, 16); }
  unsigned char version() const { return bytes.size() > 2 ? bytes[2] : 0; }
  // Offsets count from the start of the payload, so at(0) is byte 18 of the datagram.
  unsigned char at(size_t payloadOffset) const {
    return 18 + payloadOffset < bytes.size() ? bytes[18 + payloadOffset] : 0;
  }
  uint32_t at32(size_t payloadOffset) const { return Le32(bytes, 18 + payloadOffset); }
};

// The play request payload of a controller: 66 bytes.
struct PlayRequest {
  uint16_t sequence = 0x1234;
  uint32_t taskId = 7;
  uint32_t zoneMask = 0xFF;
  uint32_t group = 0;  // GroupWord
  uint32_t port = 28100;
  uint32_t source = 4321;
  std::vector<unsigned char> Bytes() const {
    // Offsets not written below stay zero. The last field, at 62, ends exactly at byte 66, so a
    // field added after it needs a larger buffer.
    std::vector<unsigned char> p(66, 0);
    Put16(p, 0, sequence);
    Put16(p, 4, 256 - 100);
    Put32(p, 9, 0x0A0B0C0D);  // echoed to offsets 13 and 10 of the answers
    Put32(p, 13, taskId);
    Put32(p, 17, taskId);
    Put32(p, 21, 3);
    Put16(p, 29, 0xFFFF);
    Put32(p, 38, zoneMask);
    Put32(p, 50, 32);
    Put32(p, 54, group);
    Put32(p, 58, port);
    Put32(p, 62, source);
    return p;
  }
};

// A group address as the play request carries it: a.b.c.d is a << 24 | ... | d.
inline uint32_t GroupWord(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

class Controller {
 public:
  explicit Controller(int id = 4321, int host = 1)
      : id_(id), fake_(host, {"controller", "--id", std::to_string(id)}) {}
  bool Ready() { return fake_.WaitReady(); }
  int id() const { return id_; }
  const std::string& ip() const { return fake_.ip(); }
  orva::fakes::FakeDevice& fake() { return fake_; }

  // The source is free to differ from id(), so one controller can speak for several nodes.
  bool Send(uint32_t source, uint32_t target, int command, const std::vector<unsigned char>& payload,
            int length = -1) {
    std::string json = "{\"op\": \"packet\", \"to\": \"" + orva::lab::HostIp(0) +
                       "\", \"port\": 28001, \"source\": " + std::to_string(source) +
                       ", \"target\": " + std::to_string(target) + ", \"command\": " +
                       std::to_string(command) + ", \"payload\": \"" + orva::fakes::Hex(payload) + "\"";
    // Left out when negative, so the default adds no length to the request; 0 is passed on and can
    // contradict the payload.
    if (length >= 0) json += ", \"length\": " + std::to_string(length);
    return fake_.Ok(json + "}");
  }
  bool Beat(uint32_t target, double interval, uint32_t source = 4321) {
    return fake_.Ok("{\"op\": \"beat\", \"to\": \"" + orva::lab::HostIp(0) + "\", \"target\": " +
                    std::to_string(target) + ", \"source\": " + std::to_string(source) +
                    ", \"interval\": " + std::to_string(interval) + "}");
  }
  bool Clear() { return fake_.Ok("{\"op\": \"clear\"}"); }
  long long Count(int command) { return fake_.Count(command); }
  double Now() { return orva::fakes::JsonDouble(fake_.Request("{\"op\": \"ping\"}"), "t"); }
  std::vector<Heard> Received(int command, int limit = 50) {
    const std::string reply = fake_.Request("{\"op\": \"received\", \"command\": " +
                                            std::to_string(command) + ", \"limit\": " +
                                            std::to_string(limit) + "}");
    const std::vector<std::string> hex = orva::fakes::JsonStrings(reply, "hex");
    const std::vector<double> t = JsonNumbers(reply, "t");
    const std::vector<double> lport = JsonNumbers(reply, "lport");
    std::vector<Heard> out;
    // The three lists are matched by index, so each packet in the reply must carry all three keys;
    // the loop stops at the shortest list.
    for (size_t i = 0; i < hex.size() && i < t.size() && i < lport.size(); ++i)
      out.push_back(Heard{t[i], static_cast<int>(lport[i]), FromHex(hex[i])});
    return out;
  }
  // Starts an audio stream to the group; returns its index.
  int Stream(const std::string& group, int packets, int exitPackets = 0, int exitTarget = 0,
             uint32_t source = 4321) {
    // The index in the reply is what StreamDone needs to ask about this stream.
    const std::string reply = fake_.Request(
        "{\"op\": \"stream\", \"group\": \"" + group + "\", \"packets\": " + std::to_string(packets) +
        ", \"exit\": " + std::to_string(exitPackets) + ", \"exit_target\": " +
        std::to_string(exitTarget) + ", \"source\": " + std::to_string(source) + "}");
    return static_cast<int>(orva::fakes::JsonNumber(reply, "index"));
  }
  // True when the stream is sent; hashes of the audio of each packet.
  bool StreamDone(int index, std::vector<std::string>* hashes) {
    const std::string reply =
        fake_.Request("{\"op\": \"stream_state\", \"index\": " + std::to_string(index) + "}");
    // Until the stream is done the caller's vector is left untouched, so this can be polled.
    if (reply.find("\"done\": true") == std::string::npos) return false;
    const std::vector<std::string> h = orva::fakes::JsonStrings(reply, "hashes");
    hashes->clear();
    // The hashes arrive as one string separated by whitespace; no string at all leaves the result
    // empty.
    if (!h.empty()) {
      std::istringstream in(h[0]);
      std::string one;
      while (in >> one) hashes->push_back(one);
    }
    return true;
  }

 private:
  int id_;
  orva::fakes::FakeDevice fake_;
};

// Train callbacks, recorded.
struct TrainMessage {
  double t;
  int source, zod, message;
};
struct TrainAudio {
  double t;
  int source, task, length;
  std::string hash;
};

// Guards both Messages() and Audio(), which return bare references: hold it while touching either.
// It is not recursive, so do not call the Copy functions or CountMessages with it held. As statics
// of inline functions, the mutex and lists are shared by every source file that includes this
// header.
inline std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<TrainMessage>& Messages() {
  static std::vector<TrainMessage> v;
  return v;
}
inline std::vector<TrainAudio>& Audio() {
  static std::vector<TrainAudio> v;
  return v;
}
// Set on first use, so Seconds() counts from whichever call comes first. Heard::t and
// Controller::Now() come from the fake's replies instead and have a different origin.
inline Clock::time_point& Epoch() {
  static Clock::time_point e = Clock::now();
  return e;
}
inline double Seconds() { return std::chrono::duration<double>(Clock::now() - Epoch()).count(); }

// FNV-1a: xor first, then multiply, wrapping at 64 bits. The text is padded to 16 lowercase
// digits, so equal hashes are equal strings; no data gives cbf29ce484222325.
inline std::string Fnv64(const unsigned char* data, int length) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int i = 0; i < length; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  char text[17];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

inline void OnTrainMessage(int source, int zod, int message) {
  std::lock_guard<std::mutex> lock(Mutex());
  Messages().push_back(TrainMessage{Seconds(), source, zod, message});
}
inline void OnTrainAudio(int source, int task, unsigned char* audio, int length) {
  // Hashed before the lock is taken, to keep the locked part short. Only the hash is kept, so
  // nothing refers to the audio buffer after the callback returns.
  TrainAudio a{Seconds(), source, task, length, Fnv64(audio, length)};
  std::lock_guard<std::mutex> lock(Mutex());
  Audio().push_back(a);
}
inline std::vector<TrainMessage> CopyMessages() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Messages();
}
inline std::vector<TrainAudio> CopyAudio() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Audio();
}
// Counts in a copy, so a message that arrives meanwhile shows only in the next call.
inline int CountMessages(int message) {
  int n = 0;
  for (const TrainMessage& m : CopyMessages()) n += m.message == message;
  return n;
}

// A file that cannot be opened reads as empty text, so a log not yet written simply has no
// matches. Relative paths depend on the working directory.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// True when this host's network namespace has joined the group (a.b.c.d),
// as the kernel lists it in /proc/net/igmp.
inline bool Joined(int a, int b, int c, int d) {
  char word[16];
  snprintf(word, sizeof(word), "%08X",
           static_cast<unsigned>(d) << 24 | static_cast<unsigned>(c) << 16 |
               static_cast<unsigned>(b) << 8 | static_cast<unsigned>(a));
  return ReadFile("/proc/net/igmp").find(word) != std::string::npos;
}

inline std::string SdkLog() { return ReadFile("orvalog/orvasdk.log"); }
// Counts occurrences, not lines, and overlapping ones count separately because the search resumes
// one character further on.
inline int CountInLog(const std::string& text) {
  const std::string log = SdkLog();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace vlab
