#include "kit/zr_send_ring.h"

#include <errno.h>
#include <linux/io_uring.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_allowed{true};
std::atomic<bool> g_plainSendAllowed{true};

int Setup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int Enter(int fd, unsigned toSubmit, unsigned minComplete) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, toSubmit, minComplete,
                                  IORING_ENTER_GETEVENTS, nullptr, 0));
}

unsigned* At(void* base, unsigned offset) {
  return reinterpret_cast<unsigned*>(static_cast<char*>(base) + offset);
}

unsigned LoadAcquire(const unsigned* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreRelease(unsigned* p, unsigned v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace

CZRSendRing::~CZRSendRing() { Close(); }

void CZRSendRing::SetAllowed(bool allowed) { g_allowed.store(allowed); }

void CZRSendRing::SetPlainSendAllowed(bool allowed) { g_plainSendAllowed.store(allowed); }

bool CZRSendRing::Open(unsigned entries) {
  Close();
  if (!g_allowed.load() || entries == 0 || entries > kMaxEntries) return false;
  // The host's way to keep the library off io_uring (a site whose policy
  // forbids it, or to compare): ORVA_IO_URING=0.
  const char* setting = getenv("ORVA_IO_URING");
  if (setting != nullptr && strcmp(setting, "0") == 0) return false;
  io_uring_params params;
  memset(&params, 0, sizeof(params));
  // Keep submitting after a datagram the kernel refuses at once, so that
  // one bad socket does not hold back the others' datagrams.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  int fd = Setup(entries, &params);
  if (fd < 0 && errno == EINVAL) {
    // Kernels before 5.18 know no such flag.
    memset(&params, 0, sizeof(params));
    fd = Setup(entries, &params);
  }
  if (fd < 0) return false;
  fd_ = fd;
  // IORING_OP_SEND came with kernel 5.6, as did this feature bit.
  plainSend_ = (params.features & IORING_FEAT_RW_CUR_POS) != 0 && g_plainSendAllowed.load();
  sqMapBytes_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cqMapBytes_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  sqeMapBytes_ = params.sq_entries * sizeof(io_uring_sqe);
  sqMap_ = mmap(nullptr, sqMapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                IORING_OFF_SQ_RING);
  cqMap_ = mmap(nullptr, cqMapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                IORING_OFF_CQ_RING);
  sqeMap_ = mmap(nullptr, sqeMapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                 IORING_OFF_SQES);
  if (sqMap_ == MAP_FAILED || cqMap_ == MAP_FAILED || sqeMap_ == MAP_FAILED) {
    Close();
    return false;
  }
  sqHead_ = At(sqMap_, params.sq_off.head);
  sqTail_ = At(sqMap_, params.sq_off.tail);
  sqMask_ = *At(sqMap_, params.sq_off.ring_mask);
  cqHead_ = At(cqMap_, params.cq_off.head);
  cqTail_ = At(cqMap_, params.cq_off.tail);
  cqMask_ = *At(cqMap_, params.cq_off.ring_mask);
  cqes_ = static_cast<char*>(cqMap_) + params.cq_off.cqes;
  sqes_ = sqeMap_;
  // Submission slot i always names entry i.
  unsigned* array = At(sqMap_, params.sq_off.array);
  for (unsigned i = 0; i < params.sq_entries; ++i) array[i] = i;
  entries_ = params.sq_entries < entries ? params.sq_entries : entries;
  queued_ = 0;
  return true;
}

void CZRSendRing::Close() {
  if (sqeMap_ != nullptr && sqeMap_ != MAP_FAILED) munmap(sqeMap_, sqeMapBytes_);
  if (cqMap_ != nullptr && cqMap_ != MAP_FAILED) munmap(cqMap_, cqMapBytes_);
  if (sqMap_ != nullptr && sqMap_ != MAP_FAILED) munmap(sqMap_, sqMapBytes_);
  sqeMap_ = cqMap_ = sqMap_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  entries_ = 0;
  queued_ = 0;
}

io_uring_sqe* CZRSendRing::NextEntry() {
  // Only this thread writes the tail; the kernel moves the head.
  const unsigned tail = *sqTail_ + queued_;
  io_uring_sqe* sqe = static_cast<io_uring_sqe*>(sqes_) + (tail & sqMask_);
  memset(sqe, 0, sizeof(*sqe));
  return sqe;
}

bool CZRSendRing::Queue(int fd, const msghdr* msg) {
  if (fd_ < 0 || queued_ >= entries_ || msg == nullptr) return false;
  io_uring_sqe* sqe = NextEntry();
  sqe->opcode = IORING_OP_SENDMSG;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<unsigned long>(msg);
  sqe->len = 1;
  sqe->msg_flags = MSG_NOSIGNAL;
  queued_entries_[queued_++] = {fd, msg, nullptr, 0, {}, {}};
  return true;
}

bool CZRSendRing::QueueSend(int fd, const void* data, size_t length) {
  if (fd_ < 0 || queued_ >= entries_ || data == nullptr) return false;
  Queued& q = queued_entries_[queued_];
  q = {fd, nullptr, data, length, {}, {}};
  io_uring_sqe* sqe = NextEntry();
  sqe->fd = fd;
  sqe->msg_flags = MSG_NOSIGNAL;
  if (plainSend_) {
    sqe->opcode = IORING_OP_SEND;
    sqe->addr = reinterpret_cast<unsigned long>(data);
    sqe->len = static_cast<unsigned>(length);
  } else {
    q.bytes = {const_cast<void*>(data), length};
    q.header.msg_iov = &q.bytes;
    q.header.msg_iovlen = 1;
    sqe->opcode = IORING_OP_SENDMSG;
    sqe->addr = reinterpret_cast<unsigned long>(&q.header);
    sqe->len = 1;
  }
  ++queued_;
  return true;
}

int CZRSendRing::Flush() {
  if (fd_ < 0 || queued_ == 0) return 0;
  const unsigned queued = queued_;
  queued_ = 0;
  const unsigned head = LoadAcquire(sqHead_);
  StoreRelease(sqTail_, *sqTail_ + queued);
  int sent = 0;
  unsigned completed = 0;
  for (;;) {
    const unsigned taken = LoadAcquire(sqHead_) - head;
    // Every datagram not yet reaped is waited for; the kernel waits only
    // once it has taken all it was given.
    const int r = Enter(fd_, queued - taken, queued - completed);
    if (r < 0 && errno != EINTR) break;
    const unsigned got = Reap(&sent);
    completed += got;
    if (completed >= queued) return sent;
    // Neither taken nor done, with no signal to explain it: give up on
    // the ring rather than spin.
    if (r >= 0 && got == 0 && LoadAcquire(sqHead_) - head == taken) break;
  }
  // The ring failed: what the kernel has not taken goes out by hand.
  const unsigned taken = LoadAcquire(sqHead_) - head;
  for (unsigned i = taken; i < queued; ++i) {
    const Queued& q = queued_entries_[i];
    const ssize_t n = q.msg != nullptr ? sendmsg(q.fd, q.msg, MSG_NOSIGNAL)
                                       : send(q.fd, q.data, q.length, MSG_NOSIGNAL);
    if (n >= 0) ++sent;
  }
  Close();
  return sent;
}

unsigned CZRSendRing::Reap(int* sent) {
  unsigned h = *cqHead_;
  const unsigned t = LoadAcquire(cqTail_);
  unsigned n = 0;
  for (; h != t; ++h, ++n)
    if (static_cast<const io_uring_cqe*>(cqes_)[h & cqMask_].res >= 0) ++*sent;
  StoreRelease(cqHead_, h);
  return n;
}
