#include "player/stream_buffer.h"

#include <string.h>

#include "kit/zr_pages.h"

CStreamBuffer::CStreamBuffer()
    : taskId_(0), data_(nullptr), capacity_(0), used_(0), readyLevel_(0xFFFFFFFFu), waker_(nullptr) {
  ready_.Lock();
}

CStreamBuffer::~CStreamBuffer() { Remove(); }

bool CStreamBuffer::New(int taskId, uint32_t capacity) {
  CZRSemLocker locker(&lock_);
  UnmapPages(data_, capacity_);
  data_ = MapZeroPages(capacity);
  taskId_ = data_ != nullptr ? taskId : 0;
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
  capacity_ = 0;
  used_ = 0;
}

int CStreamBuffer::Push(const unsigned char* data, uint32_t length) {
  CZRSem* wake = nullptr;
  {
    CZRSemLocker locker(&lock_);
    const uint32_t used = used_.load(std::memory_order_relaxed);
    if (data_ == nullptr || static_cast<uint64_t>(used) + length > capacity_) return -1;
    memcpy(data_ + used, data, length);
    if (used < readyLevel_ && used + length >= readyLevel_)
      wake = waker_ != nullptr ? waker_ : &ready_;
    used_.store(used + length, std::memory_order_relaxed);
  }
  if (wake != nullptr) wake->UnLock();
  return 0;
}

bool CStreamBuffer::Pull(unsigned char* out, uint32_t length) {
  CZRSemLocker locker(&lock_);
  if (data_ == nullptr || used_ < length) return false;
  memcpy(out, data_, length);
  DropFrontLocked(length);
  return true;
}

void CStreamBuffer::DropFrontLocked(uint32_t length) {
  const uint32_t used = used_.load(std::memory_order_relaxed);
  if (length >= used) {
    used_.store(0, std::memory_order_relaxed);
    return;
  }
  memmove(data_, data_ + length, used - length);
  used_.store(used - length, std::memory_order_relaxed);
}

uint32_t CStreamBuffer::Used() { return used_.load(std::memory_order_relaxed); }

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
