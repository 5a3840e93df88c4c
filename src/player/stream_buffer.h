#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kit/zr_sem.h"
#include "orvasdk.h"

// A byte FIFO between the host's pushes and one sender. Its storage is
// mapped once per task straight from the system, so that pages the task
// never reaches stay untouched and all of them go back when it ends. Pulls
// take from a moving front; what is left is moved back to the start of the
// storage only now and then, so that a frame is not copied twice and the
// data stays within the first pages.
class ORVA_EXPORT CStreamBuffer {
 public:
  CStreamBuffer();
  virtual ~CStreamBuffer();
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  // Frees any old storage and allocates capacity zeroed bytes; false when
  // the allocation fails (the record is then cleared).
  bool New(int taskId, uint32_t capacity);
  void Remove();
  // Remove, only while the storage is still taskId's.
  void Remove(int taskId);
  // Appends the whole block or nothing: 0, or -1 when it does not fit.
  // readyAt is the fill level at which the reader has work; crossing it
  // wakes the reader.
  int Push(const unsigned char* data, uint32_t length);
  // Takes exactly length bytes from the front; false when fewer wait.
  bool Pull(unsigned char* out, uint32_t length);
  // The same, with `copy(out, front, length, arg)` in place of a plain
  // copy, so that a reader that changes the bytes on the way reads them
  // once.
  using Copier = void (*)(unsigned char* out, const unsigned char* in, uint32_t length, int arg);
  bool Pull(unsigned char* out, uint32_t length, Copier copy, int arg);
  // The fill level, read without the lock: a hint that may be stale.
  uint32_t Used();
  uint32_t Capacity();
  int TaskId();

  // Level at which a push signals the reader.
  void SetReadyLevel(uint32_t level);
  // Where a push that reaches the ready level gives its unit: the buffer's
  // own wake-up (null) or a reader serving many buffers.
  void SetWaker(CZRSem* waker);
  // Sleeps until a push reaches the ready level, or ms pass.
  void WaitReady(unsigned int ms);

  // For the converter: the lock, and the data under it.
  CZRSem& lock() { return lock_; }
  unsigned char* dataLocked() { return data_ == nullptr ? nullptr : data_ + head_; }
  uint32_t usedLocked() const { return used_.load(std::memory_order_relaxed); }
  void DropFrontLocked(uint32_t length);

 private:
  void RemoveLocked();

  CZRSem lock_;
  // A wake-up for the reader, held (count 0) while nothing is ready.
  CZRSem ready_;
  int taskId_;
  unsigned char* data_;
  // Offset of the front in data_.
  uint32_t head_;
  uint32_t capacity_;
  // Written under the lock; Used() reads it without, as a hint, and then
  // also sees the bytes pushed up to that level.
  std::atomic<uint32_t> used_;
  uint32_t readyLevel_;
  CZRSem* waker_;
};
