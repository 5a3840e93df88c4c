#include "kit/zr_send_ring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/lab.h"

namespace {

// A receiving socket on this lab host and senders bound to ports of their
// own, so that each datagram shows which socket it left from.
class SendRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx_, 0);
    to_.sin_family = AF_INET;
    inet_pton(AF_INET, orva::lab::HostIp(0).c_str(), &to_.sin_addr);
    ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr*>(&to_), sizeof(to_)), 0);
    socklen_t len = sizeof(to_);
    getsockname(rx_, reinterpret_cast<sockaddr*>(&to_), &len);
    int big = 4 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  void TearDown() override {
    for (int fd : senders_) close(fd);
    if (rx_ >= 0) close(rx_);
  }

  int Sender() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    senders_.push_back(fd);
    return fd;
  }
  static int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The next datagram with its source port, or an empty text after 1 s.
  std::string Receive(int* port) {
    pollfd p{rx_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return "";
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(rx_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    *port = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // One message per datagram, kept until the flush.
  struct Message {
    std::string text;
    iovec data;
    msghdr msg;
  };
  void Fill(Message& m, const std::string& text, sockaddr_in* to) {
    m.text = text;
    m.data = {&m.text[0], m.text.size()};
    memset(&m.msg, 0, sizeof(m.msg));
    m.msg.msg_name = to;
    m.msg.msg_namelen = sizeof(*to);
    m.msg.msg_iov = &m.data;
    m.msg.msg_iovlen = 1;
  }

  int rx_ = -1;
  sockaddr_in to_{};
  std::vector<int> senders_;
};

#define OPEN_OR_SKIP(ring, n)                                                            \
  if (!(ring).Open(n)) GTEST_SKIP() << "this kernel gives no io_uring (the senders send " \
                                       "one datagram a call here)"

// Batches of many sizes, more in all than the ring holds, so that its
// slots are reused: every datagram arrives once, from its own socket, in
// the order queued.
TEST_F(SendRingTest, FlushSendsEachDatagramFromItsOwnSocketInOrder) {
  CZRSendRing ring;
  OPEN_OR_SKIP(ring, 32);
  EXPECT_EQ(ring.Room(), 32u);
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) fds.push_back(Sender());
  int serial = 0;
  for (int batch : {1, 32, 7, 32, 3, 20}) {
    std::vector<Message> msgs(static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i) {
      Fill(msgs[i], "datagram " + std::to_string(serial + i) + std::string(100 + i, 'x'), &to_);
      ASSERT_TRUE(ring.Queue(fds[i], &msgs[i].msg));
    }
    EXPECT_EQ(ring.Room(), static_cast<unsigned>(32 - batch));
    EXPECT_EQ(ring.Flush(), batch);
    EXPECT_EQ(ring.Room(), 32u);
    for (int i = 0; i < batch; ++i) {
      int port = 0;
      EXPECT_EQ(Receive(&port), msgs[i].text) << "batch of " << batch << ", datagram " << i;
      EXPECT_EQ(port, PortOf(fds[i]));
    }
    serial += batch;
  }
  int port = 0;
  EXPECT_EQ(Receive(&port), "") << "nothing sent twice";
  EXPECT_TRUE(ring.IsOpen());
}

// Datagrams the kernel refuses (not a socket, too large, no address) are
// not counted and do not hold back the others, which still leave in order.
TEST_F(SendRingTest, RefusedDatagramsAreNotCountedAndTheOthersGo) {
  CZRSendRing ring;
  OPEN_OR_SKIP(ring, 8);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int a = Sender(), b = Sender(), c = Sender();
  std::vector<Message> msgs(6);
  Fill(msgs[0], "first", &to_);
  Fill(msgs[1], "to a pipe", &to_);
  Fill(msgs[2], "second", &to_);
  Fill(msgs[3], std::string(70000, 'z'), &to_);
  Fill(msgs[4], "nowhere", nullptr);
  msgs[4].msg.msg_namelen = 0;
  Fill(msgs[5], "third", &to_);
  ASSERT_TRUE(ring.Queue(a, &msgs[0].msg));
  ASSERT_TRUE(ring.Queue(pipeFds[1], &msgs[1].msg));
  ASSERT_TRUE(ring.Queue(b, &msgs[2].msg));
  ASSERT_TRUE(ring.Queue(b, &msgs[3].msg));
  ASSERT_TRUE(ring.Queue(c, &msgs[4].msg));
  ASSERT_TRUE(ring.Queue(c, &msgs[5].msg));
  EXPECT_EQ(ring.Flush(), 3);
  for (const char* want : {"first", "second", "third"}) {
    int port = 0;
    EXPECT_EQ(Receive(&port), want);
  }
  EXPECT_TRUE(ring.IsOpen()) << "a refused datagram is no failure of the ring";
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Sends on connected sockets mixed with messages on unconnected ones, with
// the kernel's plain send and with the message path older kernels take:
// every datagram leaves once, from its socket, in the order queued; a send
// on a socket that is not connected is refused and holds nothing back.
TEST_F(SendRingTest, SendsOnConnectedSocketsMixWithMessagesInOrder) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain send" : "send as a message");
    CZRSendRing::SetPlainSendAllowed(plain);
    CZRSendRing ring;
    const bool open = ring.Open(16);
    CZRSendRing::SetPlainSendAllowed(true);
    if (!open) GTEST_SKIP() << "this kernel gives no io_uring";
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
      fds.push_back(Sender());
      if (i % 2 == 0) {
        ASSERT_EQ(connect(fds.back(), reinterpret_cast<sockaddr*>(&to_), sizeof(to_)), 0);
      }
    }
    const int loose = Sender();
    std::vector<Message> msgs(6);
    // Reserved, so that the bytes queued stay where they are.
    std::vector<std::string> texts;
    texts.reserve(6);
    for (int round = 0; round < 3; ++round) {
      texts.clear();
      for (int i = 0; i < 6; ++i) {
        texts.push_back("round " + std::to_string(round) + " datagram " + std::to_string(i) +
                        std::string(static_cast<size_t>(50 * i), 'y'));
        if (i % 2 == 0) {
          ASSERT_TRUE(ring.QueueSend(fds[i], texts[i].data(), texts[i].size()));
        } else {
          Fill(msgs[i], texts[i], &to_);
          ASSERT_TRUE(ring.Queue(fds[i], &msgs[i].msg));
        }
        if (i == 2) {
          ASSERT_TRUE(ring.QueueSend(loose, "no peer", 7));
        }
      }
      EXPECT_EQ(ring.Flush(), 6);
      for (int i = 0; i < 6; ++i) {
        int port = 0;
        EXPECT_EQ(Receive(&port), texts[i]) << "round " << round << ", datagram " << i;
        EXPECT_EQ(port, PortOf(fds[i]));
      }
    }
    int port = 0;
    EXPECT_EQ(Receive(&port), "") << "nothing else sent";
    EXPECT_TRUE(ring.IsOpen());
  }
}

TEST_F(SendRingTest, QueueIsBoundedAndAClosedRingTakesNothing) {
  CZRSendRing ring;
  std::vector<Message> msgs(3);
  for (Message& m : msgs) Fill(m, "x", &to_);
  const int fd = Sender();
  EXPECT_FALSE(ring.Queue(fd, &msgs[0].msg)) << "not open";
  EXPECT_EQ(ring.Flush(), 0);
  EXPECT_EQ(ring.Room(), 0u);
  EXPECT_FALSE(ring.Open(0));
  EXPECT_FALSE(ring.Open(CZRSendRing::kMaxEntries + 1));
  OPEN_OR_SKIP(ring, 2);
  EXPECT_EQ(ring.Flush(), 0) << "nothing queued";
  EXPECT_TRUE(ring.Queue(fd, &msgs[0].msg));
  EXPECT_TRUE(ring.Queue(fd, &msgs[1].msg));
  EXPECT_FALSE(ring.Queue(fd, &msgs[2].msg)) << "full";
  EXPECT_EQ(ring.Flush(), 2);
  ring.Close();
  EXPECT_FALSE(ring.IsOpen());
  EXPECT_FALSE(ring.Queue(fd, &msgs[2].msg));

  CZRSendRing::SetAllowed(false);
  EXPECT_FALSE(ring.Open(8)) << "rings not allowed";
  CZRSendRing::SetAllowed(true);
  EXPECT_TRUE(ring.Open(8));
}

}  // namespace
