#include "player/stream_buffer.h"

#include <string.h>

#include "kit/zr_pages.h"

namespace {

// The front is moved back to the start of the storage once it is this far
// in and at least as far as the bytes still waiting: with a host pushing in
// real time fewer than a frame wait, so the move costs a fraction of what
// moving them after every pull did and the data stays within the first
// pages; a host far ahead has each byte moved at most once, and its data
// spans at most twice what waits.
constexpr uint32_t kCompactAtBytes = 16 * 1024;

}  // namespace

CStreamBuffer::CStreamBuffer()
    : taskId_(0),
      data_(nullptr),
      head_(0),
      capacity_(0),
      used_(0),
      readyLevel_(0xFFFFFFFFu),
      waker_(nullptr) {
  ready_.Lock();
}

CStreamBuffer::~CStreamBuffer() { Remove(); }

bool CStreamBuffer::New(int taskId, uint32_t capacity) {
  CZRSemLocker locker(&lock_);
  UnmapPages(data_, capacity_);
  data_ = MapZeroPages(capacity);
  taskId_ = data_ != nullptr ? taskId : 0;
  head_ = 0;
  capacity_ = data_ != nullptr ? capacity : 0;
  used_ = 0;
  return data_ != nullptr;
}

void CStreamBuffer::Remove() {
  CZRSemLocker locker(&lock_);
  RemoveLocked();
}

void CStreamBuffer::Remove(int taskId) {
  CZRSemLocker locker(&lock_);
  if (data_ != nullptr && taskId_ == taskId) RemoveLocked();
}

void CStreamBuffer::RemoveLocked() {
  UnmapPages(data_, capacity_);
  data_ = nullptr;
  taskId_ = 0;
  head_ = 0;
  capacity_ = 0;
  used_ = 0;
}

int CStreamBuffer::Push(const unsigned char* data, uint32_t length) {
  CZRSem* wake = nullptr;
  {
    CZRSemLocker locker(&lock_);
    const uint32_t used = used_.load(std::memory_order_relaxed);
    if (data_ == nullptr || static_cast<uint64_t>(used) + length > capacity_) return -1;
    if (static_cast<uint64_t>(head_) + used + length > capacity_) {
      memmove(data_, data_ + head_, used);
      head_ = 0;
    }
    memcpy(data_ + head_ + used, data, length);
    if (used < readyLevel_ && used + length >= readyLevel_)
      wake = waker_ != nullptr ? waker_ : &ready_;
    used_.store(used + length, std::memory_order_release);
  }
  if (wake != nullptr) wake->UnLock();
  return 0;
}

bool CStreamBuffer::Pull(unsigned char* out, uint32_t length) {
  return Pull(out, length, nullptr, 0);
}

bool CStreamBuffer::Pull(unsigned char* out, uint32_t length, Copier copy, int arg) {
  CZRSemLocker locker(&lock_);
  if (data_ == nullptr || used_ < length) return false;
  if (copy != nullptr)
    copy(out, data_ + head_, length, arg);
  else
    memcpy(out, data_ + head_, length);
  DropFrontLocked(length);
  return true;
}

void CStreamBuffer::DropFrontLocked(uint32_t length) {
  const uint32_t used = used_.load(std::memory_order_relaxed);
  if (length >= used) {
    head_ = 0;
    used_.store(0, std::memory_order_relaxed);
    return;
  }
  const uint32_t left = used - length;
  head_ += length;
  if (head_ >= kCompactAtBytes && head_ >= left) {
    memmove(data_, data_ + head_, left);
    head_ = 0;
  }
  used_.store(left, std::memory_order_release);
}

uint32_t CStreamBuffer::Used() { return used_.load(std::memory_order_acquire); }

uint32_t CStreamBuffer::Capacity() {
  CZRSemLocker locker(&lock_);
  return capacity_;
}

int CStreamBuffer::TaskId() {
  CZRSemLocker locker(&lock_);
  return taskId_;
}

void CStreamBuffer::SetReadyLevel(uint32_t level) {
  CZRSemLocker locker(&lock_);
  readyLevel_ = level;
}

void CStreamBuffer::SetWaker(CZRSem* waker) {
  CZRSemLocker locker(&lock_);
  waker_ = waker;
}

void CStreamBuffer::WaitReady(unsigned int ms) { ready_.TryLock_ms(ms); }
