#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "orvasdk.h"

// The library's lock: a counting semaphore that starts at 1. It serves as a
// mutex and, when held, as an interruptible sleep (TryLock_ms).
class ORVA_EXPORT CZRSem {
 public:
  CZRSem();
  virtual ~CZRSem();
  CZRSem(const CZRSem&) = delete;
  CZRSem& operator=(const CZRSem&) = delete;

  int Lock();
  int UnLock();
  // Waits until a unit is taken or ms have passed; always returns 0.
  int TryLock_ms(unsigned int ms);
  int TryLock_us(unsigned int us);
  int value();
  // Takes every unit given so far, without waiting: a wake-up semaphore
  // then stands for "something happened since the last look".
  void Drain();

 private:
  sem_t sem_;
};

// Holds a CZRSem for the lifetime of the scope.
class ORVA_EXPORT CZRSemLocker {
 public:
  explicit CZRSemLocker(CZRSem* sem);
  virtual ~CZRSemLocker();
  CZRSemLocker(const CZRSemLocker&) = delete;
  CZRSemLocker& operator=(const CZRSemLocker&) = delete;

 private:
  CZRSem* sem_;
};

// A lock that readers share and a writer holds alone, for a table that every
// call of a busy path reads and only a task's start or end changes: with
// many host threads pushing at once, readers neither wait for one another
// nor sleep while another reader holds it. A waiting writer goes before
// readers that come after it. Not recursive.
class ORVA_EXPORT CZRSharedLock {
 public:
  CZRSharedLock();
  virtual ~CZRSharedLock();
  CZRSharedLock(const CZRSharedLock&) = delete;
  CZRSharedLock& operator=(const CZRSharedLock&) = delete;

  void LockShared();
  void Lock();
  void UnLock();

 private:
  pthread_rwlock_t lock_;
};

// Holds a CZRSharedLock, shared, for the lifetime of the scope.
class ORVA_EXPORT CZRReadLocker {
 public:
  explicit CZRReadLocker(CZRSharedLock* lock) : lock_(lock) { lock_->LockShared(); }
  ~CZRReadLocker() { lock_->UnLock(); }
  CZRReadLocker(const CZRReadLocker&) = delete;
  CZRReadLocker& operator=(const CZRReadLocker&) = delete;

 private:
  CZRSharedLock* lock_;
};

// Holds a CZRSharedLock alone for the lifetime of the scope.
class ORVA_EXPORT CZRWriteLocker {
 public:
  explicit CZRWriteLocker(CZRSharedLock* lock) : lock_(lock) { lock_->Lock(); }
  ~CZRWriteLocker() { lock_->UnLock(); }
  CZRWriteLocker(const CZRWriteLocker&) = delete;
  CZRWriteLocker& operator=(const CZRWriteLocker&) = delete;

 private:
  CZRSharedLock* lock_;
};
