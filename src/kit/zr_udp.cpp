#include "kit/zr_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/zr_log_sink.h"
#include "kit/zr_string.h"

namespace {

sockaddr_in MakeAddr(const char* ip, int port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // A null ip means all local interfaces. inet_addr already returns network byte order, so only
  // the constant and the port are converted.
  addr.sin_addr.s_addr = ip ? inet_addr(ip) : htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

CZRUDP::CZRUDP()
    : mcastAddr_(),
      udpAddr_(),
      udpFd_(-1),
      mcastFd_(-1),
      mcastConnected_(false),
      udpTimeoutMs_(-1) {}

CZRUDP::~CZRUDP() { Close(); }

void CZRUDP::Close() {
  close_multicast();
  close_udp();
}

int CZRUDP::OpenSocket(int protocol) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 1) {
    // Descriptor 0 reads as "not open" everywhere, so ask once more.
    // A descriptor 0 stays open, so the second one cannot be 0 as well.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  }
  return fd;
}

// Returns the descriptor rather than 0 on success. Nothing is sent or connected here; the address
// is only stored for send_udp_data.
int CZRUDP::set_udp_host(const char* host, int port) {
  if (host == nullptr || host[0] == '\0') return -1;
  host_ = host;
  close_udp();
  udpFd_ = OpenSocket(0);
  udpAddr_ = MakeAddr(host, port);
  return udpFd_;
}

void CZRUDP::close_udp() {
  if (udpFd_ >= 1) close(udpFd_);
  udpFd_ = -1;
  udpTimeoutMs_ = -1;
}

int CZRUDP::send_udp_data(const char* buffer, int length) {
  if (udpFd_ < 0 || buffer == nullptr || length <= 0) return -1;
  ssize_t n = sendto(udpFd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&udpAddr_), sizeof(udpAddr_));
  return n < 0 ? -1 : static_cast<int>(n);
}

int CZRUDP::recv_udp_data(char* buffer, int capacity, int timeoutMs, std::string* senderIp) {
  if (udpFd_ < 0 || buffer == nullptr || capacity <= 0) return -1;
  // The wait is the socket's receive time-out, set when it changes, so a
  // datagram costs one system call instead of a select and a read (the
  // listening threads take one for every report of every station).
  int flags = 0;
  if (timeoutMs <= 0) {
    flags = MSG_DONTWAIT;
  } else if (timeoutMs != udpTimeoutMs_) {
    struct timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    if (setsockopt(udpFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -1;
    udpTimeoutMs_ = timeoutMs;
  }
  sockaddr_in from;
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(udpFd_, buffer, static_cast<size_t>(capacity), flags,
                       reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  if (senderIp != nullptr) *senderIp = ConvertIPToString(ntohl(from.sin_addr.s_addr));
  return static_cast<int>(n);
}

int CZRUDP::create_udp_host(int port) {
  close_udp();
  host_ = "0.0.0.0";
  udpFd_ = OpenSocket(0);
  if (udpFd_ < 0) return -1;
  udpAddr_ = MakeAddr("0.0.0.0", port);
  int r = bind(udpFd_, reinterpret_cast<const sockaddr*>(&udpAddr_), sizeof(udpAddr_));
  if (r != 0) {
    // errno is copied before other calls can overwrite it.
    int err = errno;
    KitLog(4, "******Failed to bind socket:%d, port:%d, ret:%d, %s", udpFd_, port, r,
           strerror(err));
    close(udpFd_);
    udpFd_ = -1;
    return -1;
  }
  KitLog(0, "Bind socket:%d, port:%d", udpFd_, port);
  // The 5 MiB buffers are a request only. The results are ignored, so a host that refuses them
  // still gets a working socket.
  int size = 5242880;
  setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(udpFd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return udpFd_;
}

int CZRUDP::join_multicast_send(const char* group, int port, const std::string& nic) {
  if (group == nullptr) return -1;
  close_multicast();
  group_ = group;
  mcastFd_ = OpenSocket(0);
  if (mcastFd_ < 0) return -1;
  int on = 1;
  if (setsockopt(mcastFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return -1;
  sockaddr_in local = MakeAddr(nic.empty() ? nullptr : nic.c_str(), port);
  if (bind(mcastFd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    printf("********failed to bind mcast: %s\n", nic.c_str());
    return -1;
  }
  struct timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = 100000;
  if (setsockopt(mcastFd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return -1;
  int size = 10485760;
  setsockopt(mcastFd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  unsigned char ttl = 64;
  if (setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) return -1;
  unsigned char loop = 1;
  if (setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) return -1;
#ifdef IP_MULTICAST_ALL
  // Bound to the port, the socket would otherwise get a copy of every group
  // any socket of the host has joined, and hold it unread.
  int all = 0;
  setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all));
#endif
  if (!nic.empty()) {
    // Send through the chosen interface rather than the routing table's.
    in_addr iface;
    iface.s_addr = inet_addr(nic.c_str());
    setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface));
  }
  mcastAddr_ = MakeAddr(group, port);
  // Connected, the socket sends without naming the group, so that the
  // senders hand the kernel plain sends with no address or message header
  // to copy in (the kernel still finds a group's route for every datagram).
  // The datagrams are the same either way. Where connecting fails (no route
  // to the group yet), each datagram names the group, as before.
  mcastConnected_ =
      connect(mcastFd_, reinterpret_cast<const sockaddr*>(&mcastAddr_), sizeof(mcastAddr_)) == 0;
  return 0;
}

int CZRUDP::join_multicast_recv(const std::string& group, int port, const std::string& nicIn,
                                int timeoutMs) {
  std::string nic = zrstring().trimString(nicIn);
  if (nic == "0.0.0.0") nic.clear();
  close_multicast();
  group_ = group;
  mcastFd_ = OpenSocket(IPPROTO_UDP);
  if (mcastFd_ < 0) return -1;
  // A socket left open by a failed join would receive nothing, and one that
  // failed before its receive time-out was set would block its reader for
  // good: a failed join leaves no socket behind.
  if (JoinRecv(group, port, nic, timeoutMs) != 0) {
    close(mcastFd_);
    mcastFd_ = -1;
    return -1;
  }
  return 0;
}

int CZRUDP::JoinRecv(const std::string& group, int port, const std::string& nic, int timeoutMs) {
  int on = 1;
  if (setsockopt(mcastFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return -1;
  sockaddr_in local = MakeAddr(group.c_str(), port);
  if (bind(mcastFd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return -1;
  int size = 10485760;
  setsockopt(mcastFd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  struct timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(mcastFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  unsigned char ttl = 64;
  setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  unsigned char loop = 1;
  setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_multiaddr.s_addr = inet_addr(group.c_str());
  mreq.imr_interface.s_addr = nic.empty() ? htonl(INADDR_ANY) : inet_addr(nic.c_str());
  if (setsockopt(mcastFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) return -1;
  if (setsockopt(mcastFd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface,
                 sizeof(mreq.imr_interface)) != 0)
    return -1;
  return 0;
}

int CZRUDP::recv_multicast_data(char* buffer, int capacity) {
  if (mcastFd_ < 0 || buffer == nullptr || capacity <= 0) return -1;
  // recvfrom writes the sender into mcastAddr_, so after a receive mcastAddr() gives the last
  // sender and not the group.
  socklen_t len = sizeof(mcastAddr_);
  ssize_t n = recvfrom(mcastFd_, buffer, static_cast<size_t>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&mcastAddr_), &len);
  if (n < 0) {
    // A receive time-out shows up as EAGAIN or EWOULDBLOCK. Together with an interrupted call it
    // becomes -2, telling the caller to try again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
  return static_cast<int>(n);
}

int CZRUDP::send_multicast_data(const char* buffer, int length) {
  if (mcastFd_ < 0 || buffer == nullptr || length <= 0) return -1;
  ssize_t n = mcastConnected_
                  ? send(mcastFd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL)
                  : sendto(mcastFd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&mcastAddr_), sizeof(mcastAddr_));
  return n < 0 ? -1 : static_cast<int>(n);
}

int CZRUDP::leaveGroup() {
  if (mcastFd_ < 0) return -1;
  ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_multiaddr.s_addr = inet_addr(group_.c_str());
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(mcastFd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
}

void CZRUDP::close_multicast() {
  if (mcastFd_ > 0) {
    leaveGroup();
    close(mcastFd_);
    mcastFd_ = -1;
  }
  mcastConnected_ = false;
}

int CZRUDP::SendUDPData(const std::string& host, int port, const unsigned char* buffer,
                        int length) {
  CZRUDP udp;
  // The result needs no check: without an open socket send_udp_data returns -1, and that is what
  // the caller gets.
  udp.set_udp_host(host.c_str(), port);
  int r = udp.send_udp_data(reinterpret_cast<const char*>(buffer), length);
  udp.close_udp();
  return r;
}
