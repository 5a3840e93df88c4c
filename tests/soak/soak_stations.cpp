// Fake zone control stations that play the soak's stream tasks, one address
// each, in one process: they answer heartbeats and push a changed status
// every second like the fleet, accept every play request, join its group
// and check every audio packet of every run of a task against the test
// audio (soak_signal.h) coded with the reference coder, so a lost,
// repeated or reordered packet shows. They answer zone group queries with
// the groups of the tasks playing in each zone, for the zone monitors.
// Written from the wire formats alone (tests/fakes/orvafake describes them);
// the library's own packet code is not used.
//
//   soak_stations FIRST_ID FIRST_IP COUNT NODE_ID SECONDS
//
// Prints "ready" once every socket is bound. A datagram "report PATH" on
// port 28999 of the first address writes one line per run to PATH:
//   station task generation group received matched lost duplicated
//   out_of_order bad_header exits closed
// and is answered "done RUNS".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soak/soak_signal.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kDevicePort = 28001;
const int kControllerPort = 29001;
const int kControlPort = 28999;
const int kAudioPort = 28100;
const size_t kCmdSize = 532;
// The 18 header bytes, 1024 bytes with two 4-bit codes each for 2048 samples, six bytes of coder
// state from offset 1042, and four zero bytes.
const size_t kAudioSize = 1052;
const int kFrameSamples = 2048;
// The longest gap Check can bridge. After more than 64 lost frames in a row no candidate matches,
// so packets count as out of order and the expected frame stays where it was.
const int kLookAhead = 64;

// Little-endian fields.
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// IMA ADPCM, two interleaved predictors (even samples A, odd samples B),
// reconstruction from zero: the coding of stream packets.
const int kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int kIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// The coder runs on from packet to packet, so this state must be carried in frame order. It is
// copied freely: Check tries packets on a copy and keeps the copy only when one of them matches.
struct CoderState {
  int predA = 0, indexA = 0, predB = 0, indexB = 0;
};

// Picks a 4-bit code for x and moves p and index with it; the sender's coder must do exactly the
// same, since packets are compared byte for byte. From p = 0 and index = 0, x = 10 meets step 7:
// the 7 is taken (code 4) and 3 is left, which is not above 3 but is above 1 (code 1), so the code
// is 5, p becomes 8 and index becomes 4.
int EncodeSample(int x, int& p, int& index) {
  const int s = kStep[index];
  int d = x - p;
  int code = 0;
  if (d < 0) {
    code = 8;
    d = -d;
  }
  int v = 0;
  if (d > s) {
    code |= 4;
    d -= s;
    v += s;
  }
  const int s1 = s >> 1;
  if (d > s1) {
    code |= 2;
    d -= s1;
    v += s1;
  }
  if (d > (s1 >> 1)) {
    code |= 1;
    v += s1 >> 1;
  }
  p = (code & 8) ? p - v : p + v;
  p = std::min(32767, std::max(-32768, p));
  index = std::min(88, std::max(0, index + kIndex[code]));
  return code;
}

// The packet a sender makes of frame `frame` of a run, from `state`.
void BuildPacket(uint32_t seed, uint64_t frame, uint32_t source, CoderState& state,
                 unsigned char* out) {
  // Check compares all 1052 bytes, so the bytes not set below must be zero and not stack
  // leftovers.
  memset(out, 0, kAudioSize);
  Put16(out, 0x4A79);
  Put32(out + 6, source);
  Put32(out + 10, 1);
  Put16(out + 14, 341);
  Put16(out + 16, 1032);
  const uint64_t first = frame * kFrameSamples;
  for (int k = 0; k < kFrameSamples / 2; ++k) {
    const int hi = EncodeSample(soak::SignalSample(seed, first + 2 * k), state.predA, state.indexA);
    const int lo =
        EncodeSample(soak::SignalSample(seed, first + 2 * k + 1), state.predB, state.indexB);
    out[18 + k] = static_cast<unsigned char>(hi << 4 | lo);
  }
  Put16(out + 1042, static_cast<uint16_t>(static_cast<int16_t>(state.predA)));
  Put16(out + 1044, static_cast<uint16_t>(static_cast<int16_t>(state.predB)));
  out[1046] = static_cast<unsigned char>(state.indexA);
  out[1047] = static_cast<unsigned char>(state.indexB);
}

// Returns a bound socket that the caller owns, or -1. An empty ip binds to every local address,
// which OnPlay uses for multicast. The socket must be non-blocking, because the drain loops read
// until a receive fails.
int UdpSocket(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Before the bind: a socket on the audio port would otherwise get, for a
  // moment, the packets of every group joined on this host.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = ip.empty() ? htonl(INADDR_ANY) : inet_addr(ip.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Station {
  uint32_t id;
  std::string ip;
  int fd = -1;
  std::map<std::string, uint32_t> controllers;  // ip -> node id
  uint8_t tick = 0;
};

// One run of a task on a station.
struct TaskRun {
  int station;
  uint32_t task, generation, group, zoneMask;
  // Open while the run is listening; Finish sets it to -1. A run replaced by a newer play request
  // is finished without a close command, so this and closed are separate facts.
  int fd = -1;
  uint32_t seed;
  CoderState state;
  uint64_t next = 0;  // frame expected next
  std::vector<unsigned char> last;
  // Each received packet adds to exactly one of matched, duplicated, outOfOrder and badHeader.
  // lost counts the frames that were skipped, and exits are left out of received.
  long received = 0, matched = 0, lost = 0, duplicated = 0, outOfOrder = 0, badHeader = 0,
       exits = 0;
  bool closed = false;
};

// One thread runs everything from a single epoll loop, so nothing is locked. The constructor opens
// the sockets, Ok tells whether all of them opened, and Run must come after that check because it
// registers them without looking. Play requests add runs, and the audio arriving on their sockets
// goes through DrainRun to Check.
class Stations {
 public:
  Stations(uint32_t firstId, const std::string& firstIp, int count, uint32_t node)
      : node_(node) {
    epoll_ = epoll_create1(0);
    in_addr a;
    inet_pton(AF_INET, firstIp.c_str(), &a);
    uint32_t host = ntohl(a.s_addr);
    for (int i = 0; i < count; ++i) {
      Station s;
      s.id = firstId + static_cast<uint32_t>(i);
      in_addr x;
      x.s_addr = htonl(host + static_cast<uint32_t>(i));
      s.ip = inet_ntoa(x);
      s.fd = UdpSocket(s.ip, kDevicePort);
      stations_.push_back(s);
    }
    control_ = UdpSocket(stations_.empty() ? "" : stations_[0].ip, kControlPort);
  }

  bool Ok() const {
    if (epoll_ < 0 || control_ < 0) return false;
    for (const Station& s : stations_)
      if (s.fd < 0) return false;
    return true;
  }

  void Run(double seconds) {
    for (size_t i = 0; i < stations_.size(); ++i) Watch(stations_[i].fd, kStationTag | i);
    Watch(control_, kControlTag);
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    Clock::time_point nextPush = Clock::now() + std::chrono::seconds(1);
    epoll_event events[64];
    while (Clock::now() < end) {
      // The wait ends at the next push and lasts at most 100 ms: with 730 ms to go it is 100, with
      // 40 ms to go it is 40. The cap also lets the loop notice its end time when no traffic
      // comes.
      const long wait = std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(nextPush - Clock::now()).count());
      const int n = epoll_wait(epoll_, events, 64, static_cast<int>(std::min<long>(wait, 100)));
      for (int e = 0; e < n; ++e) {
        const uint64_t tag = events[e].data.u64;
        if (tag == kControlTag)
          OnControl();
        else if ((tag & kKindMask) == kStationTag)
          DrainStation(static_cast<size_t>(tag & ~kKindMask));
        else
          DrainRun(static_cast<size_t>(tag & ~kKindMask));
      }
      if (Clock::now() >= nextPush) {
        nextPush += std::chrono::seconds(1);
        for (Station& s : stations_) {
          ++s.tick;
          for (const auto& c : s.controllers) SendStatus(s, c.first, c.second);
        }
      }
    }
  }

 private:
  // The top byte of an epoll tag tells the kind of socket and the low 56 bits hold the index, so
  // run 5 is tagged 0x0200000000000005.
  static const uint64_t kKindMask = 0xFF00000000000000ull;
  static const uint64_t kStationTag = 0x0100000000000000ull;
  static const uint64_t kRunTag = 0x0200000000000000ull;
  static const uint64_t kControlTag = 0x0300000000000000ull;

  void Watch(int fd, uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  // The payload must fit in the 514 bytes after the header; the longest one here is 85. The packet
  // goes to kControllerPort at ip, not to the port a request came from, and leaves from the
  // station's own socket so that its source address is the station's.
  void Send(const Station& s, const std::string& ip, uint32_t target, uint16_t command,
            const unsigned char* payload, uint16_t length) {
    unsigned char p[kCmdSize] = {0};
    Put16(p, 0x4A79);
    p[2] = 3;
    Put32(p + 6, s.id);
    Put32(p + 10, target);
    Put16(p + 14, command);
    Put16(p + 16, length);
    memcpy(p + 18, payload, length);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kControllerPort);
    to.sin_addr.s_addr = inet_addr(ip.c_str());
    sendto(s.fd, p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // The 85-byte status report; byte 58 counts up once a second.
  void SendStatus(const Station& s, const std::string& ip, uint32_t node) {
    unsigned char r[85] = {0};
    r[0] = 1;
    for (int z = 0; z < 8; ++z) r[1 + z] = 4;
    for (int a = 0; a < 4; ++a) r[9 + a] = r[60 + a] = 1;
    Put32(r + 13, s.id);
    r[58] = s.tick;
    Send(s, ip, node, 0x8126, r, sizeof(r));
  }

  void DrainStation(size_t index) {
    Station& s = stations_[index];
    unsigned char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n;
    while ((n = recvfrom(s.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len)) >=
           0) {
      // recvfrom overwrites len, so it is restored before any of the continues below.
      len = sizeof(from);
      if (static_cast<size_t>(n) < 18 || U16(buf) != 0x4A79) continue;
      const std::string ip = inet_ntoa(from.sin_addr);
      const uint32_t source = U32(buf + 6), target = U32(buf + 10);
      const uint16_t command = U16(buf + 14), length = U16(buf + 16);
      const unsigned char* p = buf + 18;
      if (static_cast<size_t>(n) != kCmdSize || target != s.id) continue;
      // A heartbeat repeats the sender's id in its payload. It enrols the sender for the pushes
      // made by Run, and a new id from the same address replaces the old one. A status follows the
      // answer at once, without waiting for the next push.
      if (command == 0x0125 && buf[2] == 3 && length == 4 && U32(p) == source) {
        s.controllers[ip] = source;
        unsigned char answer[6];
        Put16(answer, 1);
        Put32(answer + 2, s.id);
        Send(s, ip, source, 0x8125, answer, sizeof(answer));
        SendStatus(s, ip, source);
      } else if (command == 0x0205) {
        OnPlay(index, ip, source, p);
      } else if (command == 0x0101) {
        OnClose(index, U32(p));
      } else if (command == 0x0303) {
        OnZoneQuery(s, ip, source);
      }
    }
  }

  // The order matters: older runs are ended, the group is joined, and only then do the two answers
  // go out, so a sender that waits for them finds the socket listening. The first answer accepts
  // in any case; the second carries 1 or 0 for the join.
  void OnPlay(size_t index, const std::string& ip, uint32_t source, const unsigned char* p) {
    Station& s = stations_[index];
    const uint32_t task = U32(p + 17);
    const uint32_t group = U32(p + 54);
    // A group or task still held by an earlier run: that run is over.
    for (size_t r = 0; r < runs_.size(); ++r)
      if (runs_[r]->fd >= 0 && (runs_[r]->group == group || runs_[r]->task == task)) Finish(r);
    std::unique_ptr<TaskRun> run(new TaskRun);
    run->station = static_cast<int>(index);
    run->task = task;
    // Counts a task's runs across all stations, starting at 1. The sender must seed its audio with
    // the same number or no packet will match.
    run->generation = ++generations_[task];
    run->group = group;
    run->zoneMask = U32(p + 38);
    run->seed = soak::SignalSeed(task, run->generation);
    run->fd = UdpSocket("", kAudioPort);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = inet_addr(s.ip.c_str());
    const bool joined =
        run->fd >= 0 && setsockopt(run->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
    if (!joined) fprintf(stderr, "soak_stations: cannot join for task %u\n", task);
    // The tag holds the index the run is about to get from push_back, so this must come first.
    Watch(run->fd, kRunTag | runs_.size());
    runs_.push_back(std::move(run));

    unsigned char answer[29] = {0};
    answer[0] = 1;
    Put16(answer + 1, 1);
    memcpy(answer + 3, p, 2);
    Put32(answer + 5, source);
    memcpy(answer + 9, p + 17, 4);
    memcpy(answer + 13, p + 9, 4);
    memcpy(answer + 17, p + 13, 4);
    memcpy(answer + 21, p + 17, 4);
    memcpy(answer + 25, p + 21, 4);
    Send(s, ip, source, 0x8205, answer, sizeof(answer));
    unsigned char join[26] = {0};
    Put16(join, joined ? 1 : 0);
    Put32(join + 2, source);
    memcpy(join + 6, p + 17, 4);
    memcpy(join + 10, p + 9, 4);
    memcpy(join + 14, p + 13, 4);
    memcpy(join + 18, p + 17, 4);
    memcpy(join + 22, p + 21, 4);
    Send(s, ip, source, 0x8206, join, sizeof(join));
  }

  // The run may be over already: a later play request on another station
  // can be read first and take its group.
  void OnClose(size_t index, uint32_t task) {
    // The search goes from the newest run back, and one close marks one run: with runs 1 and 2
    // both unclosed, the first close marks 2 and the next marks 1.
    for (size_t r = runs_.size(); r-- > 0;) {
      TaskRun& run = *runs_[r];
      if (run.task != task || run.station != static_cast<int>(index) || run.closed) continue;
      if (run.fd >= 0) Finish(r);
      run.closed = true;
      break;
    }
  }

  // Zone z plays the group of the lowest task playing in it.
  void OnZoneQuery(const Station& s, const std::string& ip, uint32_t source) {
    unsigned char answer[65] = {0};
    answer[0] = 1;
    for (int z = 0; z < 8; ++z) {
      // s must be the element of stations_ itself, since its address is compared. A zone in which
      // nothing plays keeps its zeros; zone 2 has its group at byte 17 and its port at byte 21.
      const TaskRun* best = nullptr;
      for (const auto& run : runs_)
        if (run->fd >= 0 && &stations_[static_cast<size_t>(run->station)] == &s &&
            (run->zoneMask & (1u << z)) && (best == nullptr || run->task < best->task))
          best = run.get();
      if (best != nullptr) {
        Put32(answer + 1 + 8 * z, best->group);
        Put32(answer + 5 + 8 * z, kAudioPort);
      }
    }
    Send(s, ip, source, 0x8303, answer, sizeof(answer));
  }

  // Queued packets are checked before the socket goes, or they would be missing from the counts.
  // The run stays in runs_, so the indexes in the other runs' epoll tags stay right and the report
  // still lists it.
  void Finish(size_t r) {
    DrainRun(r);
    TaskRun& run = *runs_[r];
    epoll_ctl(epoll_, EPOLL_CTL_DEL, run.fd, nullptr);
    close(run.fd);
    run.fd = -1;
  }

  void DrainRun(size_t r) {
    TaskRun& run = *runs_[r];
    // An event for this run may still be waiting in the same batch in which an earlier event
    // finished it.
    if (run.fd < 0) return;
    unsigned char buf[4200];
    ssize_t n;
    while ((n = recv(run.fd, buf, sizeof(buf), 0)) >= 0) Check(run, buf, static_cast<size_t>(n));
  }

  // Tries the expected frame, then a repeat of the last match, then up to kLookAhead later frames.
  // What fits none of them, such as a late frame, an older repeat or altered audio, counts as out
  // of order and leaves the expected frame and the coder state as they were.
  void Check(TaskRun& run, const unsigned char* data, size_t n) {
    const uint16_t type = n >= 18 ? U16(data + 14) : 0;
    if (n == kAudioSize && U16(data) == 0x4A79 && type == 33042 && U32(data + 6) == node_ &&
        U32(data + 10) == stations_[static_cast<size_t>(run.station)].id &&
        U16(data + 16) == 1032) {
      ++run.exits;
      return;
    }
    ++run.received;
    if (n != kAudioSize || U16(data) != 0x4A79 || type != 341 || U32(data + 6) != node_ ||
        U32(data + 10) != 1 || U16(data + 16) != 1032) {
      ++run.badHeader;
      return;
    }
    unsigned char want[kAudioSize];
    CoderState state = run.state;
    BuildPacket(run.seed, run.next, node_, state, want);
    if (memcmp(want, data, kAudioSize) == 0) {
      Accept(run, data, state, 1);
      return;
    }
    if (!run.last.empty() && memcmp(run.last.data(), data, kAudioSize) == 0) {
      ++run.duplicated;
      return;
    }
    // A later frame: the ones between were lost.
    for (int ahead = 1; ahead <= kLookAhead; ++ahead) {
      // state has already passed the expected frame, and each build moves it one frame further, so
      // the loop cannot skip any. With next at 10, frame 13 matches at ahead = 3: frames 10 to 12
      // are lost and next becomes 14.
      BuildPacket(run.seed, run.next + static_cast<uint64_t>(ahead), node_, state, want);
      if (memcmp(want, data, kAudioSize) == 0) {
        run.lost += ahead;
        Accept(run, data, state, static_cast<uint64_t>(ahead) + 1);
        return;
      }
    }
    ++run.outOfOrder;
  }

  // state must be the one left after the matched frame, and frames counts that frame plus the lost
  // ones before it.
  void Accept(TaskRun& run, const unsigned char* data, const CoderState& state, uint64_t frames) {
    ++run.matched;
    run.state = state;
    run.next += frames;
    run.last.assign(data, data + kAudioSize);
  }

  void OnControl() {
    char buf[1024];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(control_, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    buf[n] = 0;
    std::string reply = "?";
    if (strcmp(buf, "ping") == 0) {
      reply = "ready";
    } else if (strncmp(buf, "report ", 7) == 0) {
      // Takes in packets that have arrived but are still unread, so that the counts are current.
      for (size_t r = 0; r < runs_.size(); ++r) DrainRun(r);
      FILE* f = fopen(buf + 7, "w");
      if (f != nullptr) {
        for (const auto& run : runs_) {
          in_addr g;
          g.s_addr = htonl(run->group);
          fprintf(f, "%u %u %u %s %ld %ld %ld %ld %ld %ld %ld %d\n",
                  stations_[static_cast<size_t>(run->station)].id, run->task, run->generation,
                  inet_ntoa(g), run->received, run->matched, run->lost, run->duplicated,
                  run->outOfOrder, run->badHeader, run->exits, run->closed ? 1 : 0);
        }
        // Closed before the reply is sent, so the file is complete when "done" arrives.
        fclose(f);
        reply = "done " + std::to_string(runs_.size());
      }
    }
    sendto(control_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  uint32_t node_;
  int epoll_ = -1;
  int control_ = -1;
  std::vector<Station> stations_;
  std::vector<std::unique_ptr<TaskRun>> runs_;
  std::map<uint32_t, uint32_t> generations_;
};

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  if (argc != 6) {
    fprintf(stderr, "usage: soak_stations FIRST_ID FIRST_IP COUNT NODE_ID SECONDS\n");
    return 2;
  }
  Stations stations(static_cast<uint32_t>(atoi(argv[1])), argv[2], atoi(argv[3]),
                    static_cast<uint32_t>(atoi(argv[4])));
  if (!stations.Ok()) {
    fprintf(stderr, "soak_stations: cannot bind: %s\n", strerror(errno));
    return 1;
  }
  // A piped stdout is block-buffered, so without the flush this line would stay inside the
  // process. Datagrams that arrive before Run starts wait in the bound sockets.
  printf("ready\n");
  fflush(stdout);
  stations.Run(atof(argv[5]));
  return 0;
}
