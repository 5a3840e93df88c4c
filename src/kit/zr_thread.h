#pragma once

#include <list>

#include "orvasdk.h"

typedef void* (*ORVA_THREAD_FN)(void*);

// Starts fn(arg) on a new thread; detaches it at once when detach is 1.
ORVA_EXPORT int createThread(unsigned long& id, ORVA_THREAD_FN fn, void* arg, int detach);
ORVA_EXPORT int CloseThreadHandle(unsigned long id);
ORVA_EXPORT void CloseThreadHandle(std::list<unsigned long> ids);

// The running-thread counter that shutdown waits on.
ORVA_EXPORT void INTHREAD();
ORVA_EXPORT void DETHREAD();
ORVA_EXPORT int GetRunningThreadCount();
ORVA_EXPORT void ResetRunningThreadCount();

// Raises the open-file limit to 50000; refusals are ignored.
ORVA_EXPORT void SetSystemLimit();

// Counts the calling thread in for its lifetime.
class CZRThreadScope {
 public:
  CZRThreadScope() { INTHREAD(); }
  ~CZRThreadScope() { DETHREAD(); }
  CZRThreadScope(const CZRThreadScope&) = delete;
  CZRThreadScope& operator=(const CZRThreadScope&) = delete;
};
