#pragma once

#include <netinet/in.h>

#include <string>

#include "orvasdk.h"

// One unicast socket (a sender to one peer, or bound to a local port) and one
// multicast socket (a group sender or a group receiver).
class ORVA_EXPORT CZRUDP {
 public:
  CZRUDP();
  virtual ~CZRUDP();
  CZRUDP(const CZRUDP&) = delete;
  CZRUDP& operator=(const CZRUDP&) = delete;

  void Close();

  int set_udp_host(const char* host, int port);
  void close_udp();
  int send_udp_data(const char* buffer, int length);
  // senderIp, when given, receives the datagram's source address as text.
  int recv_udp_data(char* buffer, int capacity, int timeoutMs, std::string* senderIp = nullptr);
  int create_udp_host(int port);

  int join_multicast_send(const char* group, int port, const std::string& nic);
  // On failure no multicast socket is left open (mcastFd() is -1).
  int join_multicast_recv(const std::string& group, int port, const std::string& nic,
                          int timeoutMs);
  int recv_multicast_data(char* buffer, int capacity);
  // Sends to the group. A group sender's socket is connected to its group
  // when the system allows, and its datagrams then name no address; else
  // each datagram names the group.
  int send_multicast_data(const char* buffer, int length);
  int leaveGroup();
  void close_multicast();

  static int SendUDPData(const std::string& host, int port, const unsigned char* buffer,
                         int length);

  int udpFd() const { return udpFd_; }
  int mcastFd() const { return mcastFd_; }
  const std::string& host() const { return host_; }
  const std::string& group() const { return group_; }
  const sockaddr_in& mcastAddr() const { return mcastAddr_; }
  // Whether the group sender's socket is connected to the group: its
  // datagrams then go out without naming it (send, not sendto).
  bool mcastConnected() const { return mcastConnected_; }
  const sockaddr_in& udpAddr() const { return udpAddr_; }

 private:
  static int OpenSocket(int protocol);
  // The steps of join_multicast_recv after the socket is open.
  int JoinRecv(const std::string& group, int port, const std::string& nic, int timeoutMs);

  sockaddr_in mcastAddr_;
  sockaddr_in udpAddr_;
  std::string host_;
  int udpFd_;
  int mcastFd_;
  bool mcastConnected_;
  // The receive time-out last set on udpFd_ (SO_RCVTIMEO), -1 for none.
  int udpTimeoutMs_;
  std::string group_;
};
