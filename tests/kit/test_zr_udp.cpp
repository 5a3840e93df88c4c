/*
 * Exercises CZRUDP over real sockets on the lab network: unicast, multicast, refused binds and
 * joins, and receive time-outs. The cases build a receiver and one or more senders and judge them
 * mainly by return codes: a byte count for a transfer, 0 for a join, -1 for a refusal and -2 for a
 * wait that ran out. The fixture sends the kit's log lines into a shared, mutex-guarded vector
 * that the unicast and bind-conflict cases inspect. Receivers bind or join before anything is
 * sent, because a datagram that finds no matching socket is lost.
 */
#include "kit/zr_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <stdio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/zr_log_sink.h"
#include "support/lab.h"

namespace {

// Guards g_logLines. It is not recursive, and Capture takes it, so a test must not hold it across
// a call that logs on the same thread.
std::mutex g_logMutex;
std::vector<std::pair<int, std::string>> g_logLines;

// The level is widened from unsigned char to int, so a failed comparison prints a number and not a
// character.
void Capture(unsigned char level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.emplace_back(level, message);
}

class CZRUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKitLogSink(&Capture);
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Cleared once the sink is in place, so the exact line counts in the tests cover this case
    // alone even when several share a process.
    g_logLines.clear();
  }
};

TEST_F(CZRUDPTest, UnicastSendAndReceiveOnBoundPort) {
  CZRUDP rx;
  ASSERT_GT(rx.create_udp_host(28555), 0);
  EXPECT_EQ(rx.host(), "0.0.0.0");
  {
    // The inner scope drops the lock before the next CZRUDP calls, which may log.
    std::lock_guard<std::mutex> lock(g_logMutex);
    ASSERT_EQ(g_logLines.size(), 1u);
    EXPECT_EQ(g_logLines[0].first, 0);
    EXPECT_EQ(g_logLines[0].second,
              "Bind socket:" + std::to_string(rx.udpFd()) + ", port:28555");
  }
  CZRUDP tx;
  ASSERT_GT(tx.set_udp_host(orva::lab::HostIp(0).c_str(), 28555), 0);
  EXPECT_EQ(tx.send_udp_data("hello", 5), 5);
  // The five bytes sent carry no terminator; the zero fill supplies the one EXPECT_STREQ needs.
  char buf[64] = {0};
  EXPECT_EQ(rx.recv_udp_data(buf, sizeof(buf), 1000), 5);
  EXPECT_STREQ(buf, "hello");
  // The static form takes the destination with each call and needs no object.
  EXPECT_EQ(CZRUDP::SendUDPData(orva::lab::HostIp(0), 28555,
                                reinterpret_cast<const unsigned char*>("again"), 5),
            5);
  EXPECT_EQ(rx.recv_udp_data(buf, sizeof(buf), 1000), 5);
  // Nothing more: the wait times out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_udp_data(buf, sizeof(buf), 100), -2);
  // 5 ms below the requested 100 leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  // A wait of 0 only looks: it must not become the socket's "no time-out".
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_udp_data(buf, sizeof(buf), 0), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Shows that the two empty waits left the socket usable and that the time-out of 0 does not
  // stick to later calls.
  EXPECT_EQ(tx.send_udp_data("third", 5), 5);
  EXPECT_EQ(rx.recv_udp_data(buf, sizeof(buf), 1000), 5);
}

TEST_F(CZRUDPTest, BindConflictIsLoggedAndRefused) {
  CZRUDP first;
  ASSERT_GT(first.create_udp_host(29001), 0);
  CZRUDP second;
  EXPECT_EQ(second.create_udp_host(29001), -1);
  EXPECT_EQ(second.udpFd(), -1);
  // Locked only after both create calls have logged. As the last local it is also released before
  // the two sockets are destroyed.
  std::lock_guard<std::mutex> lock(g_logMutex);
  ASSERT_EQ(g_logLines.size(), 2u);
  EXPECT_EQ(g_logLines[1].first, 4);
  // rfind with position 0 is a starts-with test. The descriptor after this prefix varies, so the
  // rest of the line is matched separately.
  EXPECT_EQ(g_logLines[1].second.rfind("******Failed to bind socket:", 0), 0u);
  EXPECT_NE(g_logLines[1].second.find(", port:29001, ret:-1, Address already in use"),
            std::string::npos)
      << g_logLines[1].second;
}

TEST_F(CZRUDPTest, RefusalsWithoutSystemCalls) {
  CZRUDP udp;
  EXPECT_EQ(udp.set_udp_host("", 28001), -1);
  EXPECT_EQ(udp.set_udp_host(nullptr, 28001), -1);
  // A refused host opens no socket, so the calls below meet an object without a descriptor.
  EXPECT_EQ(udp.udpFd(), -1);
  EXPECT_EQ(udp.send_udp_data("x", 1), -1);
  EXPECT_EQ(udp.send_multicast_data("x", 1), -1);
  char buf[8];
  EXPECT_EQ(udp.recv_multicast_data(buf, sizeof(buf)), -1);
  EXPECT_EQ(udp.recv_udp_data(buf, sizeof(buf), 10), -1);
  udp.close_multicast();  // -1: nothing to do
  udp.Close();
  // An unparsable host gives a socket aimed at 255.255.255.255; sends fail.
  ASSERT_GT(udp.set_udp_host("not-an-ip", 28001), 0);
  // The same bit pattern is INADDR_NONE, which inet_addr returns for text it cannot parse.
  EXPECT_EQ(udp.udpAddr().sin_addr.s_addr, htonl(0xFFFFFFFFu));
  EXPECT_EQ(udp.send_udp_data("x", 1), -1);
  EXPECT_EQ(udp.send_udp_data(nullptr, 1), -1);
  EXPECT_EQ(udp.send_udp_data("x", 0), -1);
}

TEST_F(CZRUDPTest, MulticastLoopbackOnOneHost) {
  CZRUDP rx;
  ASSERT_EQ(rx.join_multicast_recv("225.9.0.1", 28100, "0.0.0.0", 200), 0);
  EXPECT_EQ(rx.group(), "225.9.0.1");
  CZRUDP tx;
  ASSERT_EQ(tx.join_multicast_send("225.9.0.1", 28100, ""), 0);
  // sizeof counts the terminator, so 12 bytes travel and the received text ends itself.
  const char payload[] = "audio-frame";
  EXPECT_EQ(tx.send_multicast_data(payload, sizeof(payload)), static_cast<int>(sizeof(payload)));
  char buf[2048] = {0};
  EXPECT_EQ(rx.recv_multicast_data(buf, sizeof(buf)), static_cast<int>(sizeof(payload)));
  EXPECT_STREQ(buf, payload);
  // After a receive, mcastAddr holds the sender's address; here that is this host, since the
  // packet looped back.
  EXPECT_EQ(rx.mcastAddr().sin_addr.s_addr, inet_addr(orva::lab::HostIp(0).c_str()));
  // A group with no traffic times out after about the receive time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_multicast_data(buf, sizeof(buf)), -2);
  auto waited = std::chrono::steady_clock::now() - start;
  // The 200 ms given to the join sets this wait. The upper bound is loose, to allow for a busy
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::milliseconds(600));
  rx.close_multicast();
  EXPECT_EQ(rx.mcastFd(), -1);
}

TEST_F(CZRUDPTest, FailedJoinLeavesNoSocketAndTheNextJoinWorks) {
  // The groups fail at different stages of the join, so the clean-up is checked from different
  // points.
  struct Case {
    std::string group;
    const char* why;
  } cases[] = {
      {"10.213.0.77", "another host's address: the bind is refused"},
      {orva::lab::HostIp(0), "this host's address: bound, but no group to join"},
      {"not-an-address", "unparsable text"},
  };
  for (const Case& c : cases) {
    CZRUDP rx;
    EXPECT_EQ(rx.join_multicast_recv(c.group, 28100, "", 200), -1) << c.why;
    ASSERT_EQ(rx.mcastFd(), -1) << c.why;
    // A reader must not hang on the remains of the failed join.
    char buf[2048] = {0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_multicast_data(buf, sizeof(buf)), -1) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << c.why;
    // The same object then joins a real group and hears it.
    ASSERT_EQ(rx.join_multicast_recv("225.9.0.6", 28100, "", 200), 0) << c.why;
    CZRUDP tx;
    ASSERT_EQ(tx.join_multicast_send("225.9.0.6", 28100, ""), 0);
    const char payload[] = "after-a-failed-join";
    EXPECT_EQ(tx.send_multicast_data(payload, sizeof(payload)), static_cast<int>(sizeof(payload)));
    EXPECT_EQ(rx.recv_multicast_data(buf, sizeof(buf)), static_cast<int>(sizeof(payload))) << c.why;
    EXPECT_STREQ(buf, payload) << c.why;
  }
}

TEST_F(CZRUDPTest, OnlyTheJoinedGroupIsRead) {
  CZRUDP rx;
  ASSERT_EQ(rx.join_multicast_recv("225.9.0.2", 28100, "", 200), 0);
  CZRUDP other;
  ASSERT_EQ(other.join_multicast_send("225.9.0.3", 28100, ""), 0);
  // Both groups use port 28100, so only the group address can keep this packet out. Checking the
  // send matters: without it, silence at the receiver would prove nothing.
  EXPECT_GT(other.send_multicast_data("wrong", 5), 0);
  char buf[64];
  EXPECT_EQ(rx.recv_multicast_data(buf, sizeof(buf)), -2);
}

// Bytes waiting in the receive queues of the sockets bound to the wildcard
// address on `port`, from the kernel's table.
long WildcardQueueBytes(int port) {
  FILE* f = fopen("/proc/net/udp", "r");
  // -1 differs from an empty queue, so an unreadable table cannot pass for 0 bytes.
  if (f == nullptr) return -1;
  char line[512];
  long total = 0;
  char local[64];
  char want[16];
  // The table prints address and port in upper-case hex: port 28100 gives "00000000:6DC4".
  snprintf(want, sizeof(want), "00000000:%04X", port);
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long tx = 0, rx = 0;
    // Starred fields are not counted, so 3 means address and both queue sizes were read. The
    // heading line fails at the leading number and is skipped.
    if (sscanf(line, " %*d: %63s %*s %*x %lx:%lx", local, &tx, &rx) == 3 && strcmp(local, want) == 0)
      total += static_cast<long>(rx);
  }
  fclose(f);
  return total;
}

// A sending socket bound to the wildcard address would otherwise get a copy
// of every group any socket of the host has joined, and 200 of them would
// each hold a full receive queue of another task's audio that nobody reads.
TEST_F(CZRUDPTest, SendingSocketsHearNothing) {
  CZRUDP rx;
  ASSERT_EQ(rx.join_multicast_recv("225.9.0.4", 28100, "", 200), 0);
  std::vector<std::unique_ptr<CZRUDP>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back(new CZRUDP());
    ASSERT_EQ(senders.back()->join_multicast_send(("225.9.0." + std::to_string(4 + i)).c_str(),
                                                  28100, ""),
              0);
  }
  for (int n = 0; n < 5; ++n)
    for (auto& tx : senders) EXPECT_GT(tx->send_multicast_data("audio-frame", 11), 0);
  char buf[64];
  // Of the 15 packets sent, 5 belong to the joined group. The loop ends at the first 200 ms
  // without a packet, which returns -2.
  int heard = 0;
  while (rx.recv_multicast_data(buf, sizeof(buf)) == 11) ++heard;
  EXPECT_EQ(heard, 5) << "the joined group's own packets";
  EXPECT_EQ(WildcardQueueBytes(28100), 0);
}

TEST_F(CZRUDPTest, MulticastFromAnotherLabHost) {
  CZRUDP rx;
  ASSERT_EQ(rx.join_multicast_recv("225.9.0.4", 28100, orva::lab::HostIp(0), 200), 0);
  // A sender on host 1, through the lab's bridge, on the interface of its own.
  orva::lab::Process sender = orva::lab::Spawn(
      1, {"python3", "-c",
          "import socket,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,4)\n"
          "for i in range(50):\n"
          "  s.sendto(b'from-host-1',('225.9.0.4',28100)); time.sleep(0.02)\n"});
  char buf[64] = {0};
  int n = -2;
  // The Python sender needs time to start, so time-outs are retried: 25 waits of 200 ms give it
  // about 5 s. Any result other than -2 ends the loop.
  for (int i = 0; i < 25 && n == -2; ++i) n = rx.recv_multicast_data(buf, sizeof(buf));
  ASSERT_EQ(n, 11);
  EXPECT_EQ(std::string(buf, 11), "from-host-1");
  // Host 1's address proves that the packet crossed the bridge and was not looped back locally.
  EXPECT_EQ(rx.mcastAddr().sin_addr.s_addr, inet_addr(orva::lab::HostIp(1).c_str()));
}

TEST_F(CZRUDPTest, SendThroughAChosenInterface) {
  CZRUDP tx;
  // No interface of this host is expected to have this address, so the join is refused; the same
  // object must still accept a valid one next.
  EXPECT_EQ(tx.join_multicast_send("225.9.0.5", 28100, "10.99.99.99"), -1);
  EXPECT_EQ(tx.join_multicast_send("225.9.0.5", 28100, orva::lab::HostIp(0)), 0);
}

}  // namespace
