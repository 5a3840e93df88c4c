#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "installation.h"

namespace orvactl {

// Exit codes of orvactl, for scripts.
enum Exit {
  kOk = 0,
  kRefused = 1,    // the library refused a call (its code is printed)
  kUsage = 2,      // bad arguments, bad zones, unknown device or command
  kFile = 3,       // a missing, unreadable or malformed file
  kNoAnswer = 4,   // a device did not answer or no audio arrived in time
  kNotLab = 77,    // ORVA_REQUIRE_LAB=1 and not inside the private lab
};

// Last known status of a zone control station, from the callbacks.
struct StationState {
  int state = -1;  // -1: no report yet
  int fault = 0;
  int amplifiers[8] = {0};
  int zones[8] = {0};
  unsigned sources[8] = {0};
  int value5 = 0, value6 = 0;
  int reports = 0;
};

struct PagingState {
  int state = -1;
  int talkState = 0, word1 = 0, byte = 0, word2 = 0;
};

// What the library's callbacks have told this process; shared with the
// library threads under `mutex`.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, StationState> stations;
  std::map<int, PagingState> paging;
  std::map<int, std::vector<int>> volumes;  // last reading per station
  std::map<int, int> volumeReadings;        // count of readings per station
  std::map<int, int> tasks;                 // last status per task
  std::vector<std::string> messages;        // train and intercom messages
  // Audio sinks, called on library threads without `mutex` held.
  std::function<void(int, int, const unsigned char*, int)> monitorAudio;
  std::function<void(int, int, const unsigned char*, int)> trainAudio;
  std::function<void(int, const unsigned char*, int)> pttAudio;
  std::function<void(int, const unsigned char*, int)> intercomAudio;
};

Events& TheEvents();

// Prints "orvactl: <message>" on stderr and returns `code`.
int Fail(int code, const std::string& message);

// Applies the settings, registers the callbacks and the devices. Returns
// kOk or an exit code after printing why.
int StartHost(const Installation& inst);
void StopHost();

// Waits until pred() holds (checked under the events lock) or `ms` pass;
// a stop signal (below) ends the wait early unless `interruptible` is false,
// as for the wait on a task's end after its stop.
bool WaitEvents(const std::function<bool(Events&)>& pred, int ms, bool interruptible = true);

// SIGINT and SIGTERM are taken by a watcher thread, so a long command can stop
// its tasks, calls and monitors before orvactl exits with 128 + the signal.
// A second signal ends the process at once. Call before the library starts
// (its threads inherit the blocked signals).
void CatchStopSignals();
// The stop signal that came (SIGINT, SIGTERM), or 0.
int StopSignal();
inline bool Interrupted() { return StopSignal() != 0; }
// Sleeps `ms`; returns false when a stop signal cut the sleep short.
bool Pause(long ms);

// "Orva_X returned -2" with a word of meaning, for a refused call.
int Refused(const std::string& call, int rc, const std::string& meaning = "");

std::string TaskStatusText(int status);

// Catches SIGINT and SIGTERM from here on: a command that streams checks
// StopSignal() between blocks, stops its task and exits 128 + the signal.
void CatchStopSignals();
int StopSignal();  // 0 until a signal came

}  // namespace orvactl
