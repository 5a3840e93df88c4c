#include "player/stream_buffer.h"

#include <stdlib.h>
#include <string.h>

CStreamBuffer::CStreamBuffer()
    : taskId_(0), data_(nullptr), capacity_(0), used_(0), readyLevel_(0xFFFFFFFFu) {
  ready_.Lock();
}

CStreamBuffer::~CStreamBuffer() { Remove(); }

bool CStreamBuffer::New(int taskId, uint32_t capacity) {
  CZRSemLocker locker(&lock_);
  free(data_);
  data_ = static_cast<unsigned char*>(calloc(capacity, 1));
  taskId_ = data_ != nullptr ? taskId : 0;
  capacity_ = data_ != nullptr ? capacity : 0;
  used_ = 0;
  return data_ != nullptr;
}

void CStreamBuffer::Remove() {
  CZRSemLocker locker(&lock_);
  free(data_);
  data_ = nullptr;
  taskId_ = 0;
  capacity_ = 0;
  used_ = 0;
}

int CStreamBuffer::Push(const unsigned char* data, uint32_t length) {
  bool wake = false;
  {
    CZRSemLocker locker(&lock_);
    if (data_ == nullptr || static_cast<uint64_t>(used_) + length > capacity_) return -1;
    memcpy(data_ + used_, data, length);
    wake = used_ < readyLevel_ && used_ + length >= readyLevel_;
    used_ += length;
  }
  if (wake) ready_.UnLock();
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
  if (length >= used_) {
    used_ = 0;
    return;
  }
  memmove(data_, data_ + length, used_ - length);
  used_ -= length;
}

uint32_t CStreamBuffer::Used() {
  CZRSemLocker locker(&lock_);
  return used_;
}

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

void CStreamBuffer::WaitReady(unsigned int ms) { ready_.TryLock_ms(ms); }
