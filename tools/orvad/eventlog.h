#pragma once
// The event log: one SQLite database in WAL mode.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvad {

struct LogEntry {
  int64_t id = 0;
  double time = 0;
  std::string kind;
  std::optional<int> device;
  std::optional<int> task;
  std::string actor;
  std::string message;
};

struct LogQuery {
  std::string kind;  // exact, or a prefix ending in "."
  std::optional<int> device;
  std::optional<double> since, until;
  std::optional<int64_t> before;
  int limit = 100;
};

class EventLog {
 public:
  ~EventLog();
  bool Open(const std::string& path, std::string* error);
  void Close();

  // Written and synced before it returns: for what the API acknowledges.
  // Returns the row (id 0 when the write failed).
  LogEntry WriteNow(LogEntry entry);
  // Queued; the writer thread commits within about 100 ms.
  void Write(LogEntry entry);

  std::vector<LogEntry> Query(const LogQuery& q, std::string* error);
  int Prune(double olderThanSeconds);
  int64_t Count();

  // Called (on the writer's thread or the caller's of WriteNow) with every row
  // once it is stored.
  std::function<void(const LogEntry&)> onWritten;

 private:
  bool Insert(LogEntry* e);
  void Writer();

  sqlite3* db_ = nullptr;       // writes, under dbMutex_
  sqlite3* reader_ = nullptr;   // queries, under readMutex_
  sqlite3_stmt* insert_ = nullptr;
  std::mutex dbMutex_, readMutex_;
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<LogEntry> queue_;
  bool stop_ = false;
  std::thread writer_;
};

double Now();

}  // namespace orvad
