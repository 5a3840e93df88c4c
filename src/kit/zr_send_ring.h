#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "orvasdk.h"

struct io_uring_sqe;

// Sends the datagrams of many sockets with one system call: an io_uring
// submission queue that one thread fills and then flushes. A flush waits
// until the kernel has taken every datagram, so the datagrams leave as a
// loop of sendmsg calls would send them, in the same order and no later,
// with one kernel entry instead of one per datagram.
//
// Where the kernel has no io_uring or refuses it (an old kernel, the
// kernel.io_uring_disabled setting, a container's system call filter), Open
// fails and the caller sends one datagram a call as before; so it does when
// the environment has ORVA_IO_URING=0. One thread uses a ring at a time.
class ORVA_EXPORT CZRSendRing {
 public:
  static constexpr unsigned kMaxEntries = 256;

  CZRSendRing() = default;
  ~CZRSendRing();
  CZRSendRing(const CZRSendRing&) = delete;
  CZRSendRing& operator=(const CZRSendRing&) = delete;

  // A queue of `entries` datagrams (at most kMaxEntries); false when no
  // ring could be made, or rings are not allowed (SetAllowed, ORVA_IO_URING).
  bool Open(unsigned entries);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  unsigned Room() const { return fd_ < 0 ? 0 : entries_ - queued_; }

  // Queues msg for socket fd, sent with MSG_NOSIGNAL. msg, its buffers and
  // its address must stay valid until Flush returns. False when the queue
  // is full or the ring is not open.
  bool Queue(int fd, const msghdr* msg);
  // Queues the bytes for a connected socket fd (a send, which names no
  // peer and carries no message header for the kernel to copy in). They
  // must stay valid until Flush returns.
  bool QueueSend(int fd, const void* data, size_t length);

  // Submits what is queued and waits until the kernel has taken each
  // datagram. Returns how many were sent; a datagram the kernel refused
  // (a closed socket, no route) is not counted, as a failed sendmsg would
  // not be. When the ring itself fails, the datagrams it had not taken are
  // sent with sendmsg and the ring is closed: the caller then sees
  // IsOpen() false and sends without it.
  int Flush();

  // Lets rings be made (the default) or not, for the whole process: tests
  // use it to run the senders' path without a ring on a kernel that has one.
  static void SetAllowed(bool allowed);
  // Lets rings opened from now on use the kernel's plain send for QueueSend
  // (the default) or not, as on a kernel before 5.6: tests use it to run
  // that path.
  static void SetPlainSendAllowed(bool allowed);

 private:
  // Takes every completion there is; returns how many, and adds those
  // that sent their datagram to *sent.
  unsigned Reap(int* sent);

  int fd_ = -1;
  unsigned entries_ = 0;
  unsigned queued_ = 0;
  // Whether the ring knows IORING_OP_SEND.
  bool plainSend_ = false;
  // The kernel's view of the rings, mapped from the ring's file.
  void* sqMap_ = nullptr;
  size_t sqMapBytes_ = 0;
  void* cqMap_ = nullptr;
  size_t cqMapBytes_ = 0;
  void* sqeMap_ = nullptr;
  size_t sqeMapBytes_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  void* cqes_ = nullptr;
  void* sqes_ = nullptr;
  // What was queued since the last flush, to send by hand if the ring
  // fails before the kernel takes it: a message, or bytes for a send.
  struct Queued {
    int fd;
    const msghdr* msg;
    const void* data;
    size_t length;
    // A send's message, where the kernel's ring has no plain send.
    msghdr header;
    iovec bytes;
  };
  io_uring_sqe* NextEntry();
  Queued queued_entries_[kMaxEntries] = {};
};
