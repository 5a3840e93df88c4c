#pragma once

#include <semaphore.h>

#include "orvasdk.h"

// The library's one lock: a counting semaphore that starts at 1. It serves as
// a mutex and, when held, as an interruptible sleep (TryLock_ms).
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
