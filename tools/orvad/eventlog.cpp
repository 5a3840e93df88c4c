/*
 * Stores events as rows of one SQLite table and reads them back newest first. WriteNow inserts on
 * the caller's thread, while Write only queues the entry for a writer thread that commits in
 * batches; either way a stored row is then handed to onWritten. Writes and queries use separate
 * connections under separate mutexes, and WAL mode lets a query run beside a commit. Rows are
 * stored only after Open has succeeded, and Close drains the queue and joins the thread before it
 * frees the connections.
 */
#include "eventlog.h"

#include <sys/prctl.h>
#include <sys/time.h>

#include <chrono>

namespace orvad {

// Wall-clock seconds since the epoch, with microseconds as the fraction. The clock can be set
// back, so a later row may carry an earlier time; Query therefore gets its newest-first order from
// the id.
double Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

EventLog::~EventLog() { Close(); }

bool EventLog::Open(const std::string& path, std::string* error) {
  // The message is built before Close, which nulls db_, because sqlite3_errmsg reads it from the
  // handle. SQLite leaves a handle even after a failed open, except when it could not allocate
  // one.
  auto fail = [&](const std::string& what) {
    *error = path + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  };
  // NOMUTEX drops SQLite's own lock on the connection, so once the writer thread runs, db_ and
  // insert_ may be used only under dbMutex_.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail("cannot open the event log");
  sqlite3_busy_timeout(db_, 2000);
  // With synchronous=FULL each commit syncs the WAL, which is what lets WriteNow promise a durable
  // row. AUTOINCREMENT never reuses the id of a pruned row, so ids keep rising.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS events ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " time REAL NOT NULL,"
      " kind TEXT NOT NULL,"
      " device INTEGER,"
      " task INTEGER,"
      " actor TEXT,"
      " message TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS events_time ON events(time);"
      "CREATE INDEX IF NOT EXISTS events_kind ON events(kind);";
  char* msg = nullptr;
  if (sqlite3_exec(db_, setup, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "";
    sqlite3_free(msg);
    return fail("cannot set up the event log (" + m + ")");
  }
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO events(time, kind, device, task, actor, message) "
                         "VALUES(?,?,?,?,?,?)",
                         -1, &insert_, nullptr) != SQLITE_OK)
    return fail("cannot prepare the insert");
  // Opened after the setup, since a read-only connection can create neither the file nor the
  // table.
  if (sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail("cannot open the event log for reading");
  sqlite3_busy_timeout(reader_, 2000);
  stop_ = false;
  // The thread starts last, so a failed Open has none to join.
  writer_ = std::thread([this] {
    prctl(PR_SET_NAME, "orvad-log", 0, 0, 0);
    Writer();
  });
  return true;
}

void EventLog::Close() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  queued_.notify_all();
  // Join before taking dbMutex_: the writer needs that mutex to commit its last batch, and holding
  // it here would deadlock.
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(dbMutex_);
  // Statements go before their connection; sqlite3_close refuses while one is still open.
  if (insert_) sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (reader_) sqlite3_close(reader_);
  reader_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// The caller holds dbMutex_. On success the entry gets its new row id.
bool EventLog::Insert(LogEntry* e) {
  if (!insert_) return false;
  sqlite3_reset(insert_);
  sqlite3_bind_double(insert_, 1, e->time);
  sqlite3_bind_text(insert_, 2, e->kind.c_str(), -1, SQLITE_TRANSIENT);
  if (e->device)
    sqlite3_bind_int(insert_, 3, *e->device);
  else
    sqlite3_bind_null(insert_, 3);
  if (e->task)
    sqlite3_bind_int(insert_, 4, *e->task);
  else
    sqlite3_bind_null(insert_, 4);
  sqlite3_bind_text(insert_, 5, e->actor.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_, 6, e->message.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(insert_) != SQLITE_DONE) return false;
  e->id = sqlite3_last_insert_rowid(db_);
  return true;
}

LogEntry EventLog::WriteNow(LogEntry entry) {
  if (entry.time == 0) entry.time = Now();
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    if (!Insert(&entry)) entry.id = 0;
  }
  // Called after dbMutex_ is released, so the callback does not hold up other writers.
  if (entry.id && onWritten) onWritten(entry);
  return entry;
}

void EventLog::Write(LogEntry entry) {
  if (entry.time == 0) entry.time = Now();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A full queue drops its oldest entry, so Write neither blocks nor grows memory without bound.
    if (queue_.size() >= 100000) queue_.pop_front();
    queue_.push_back(std::move(entry));
  }
  queued_.notify_one();
}

void EventLog::Writer() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queued_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      // stop_ counts only once the queue is empty, so entries queued before Close are still
      // written.
      if (stop_) return;
      continue;
    }
    std::deque<LogEntry> batch;
    // Taking the whole queue lets Write go on while the disk works, and one transaction costs one
    // sync for the batch instead of one per row.
    batch.swap(queue_);
    lock.unlock();
    {
      std::lock_guard<std::mutex> db(dbMutex_);
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
      for (LogEntry& e : batch)
        if (!Insert(&e)) e.id = 0;
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (onWritten)
      for (const LogEntry& e : batch)
        if (e.id) onWritten(e);
    lock.lock();
  }
}

std::vector<LogEntry> EventLog::Query(const LogQuery& q, std::string* error) {
  std::vector<LogEntry> out;
  std::string sql = "SELECT id, time, kind, device, task, actor, message FROM events WHERE 1";
  // "service." matches "service.start" by comparing the first 8 characters. Unlike LIKE, substr
  // gives % and _ no special meaning.
  if (!q.kind.empty())
    sql += q.kind.back() == '.' ? " AND substr(kind, 1, length(?1)) = ?1" : " AND kind = ?1";
  if (q.device) sql += " AND device = ?2";
  if (q.since) sql += " AND time >= ?3";
  if (q.until) sql += " AND time < ?4";
  if (q.before) sql += " AND id < ?5";
  // The numbered parameters keep their slots when a clause is left out, so the binds below need no
  // counting.
  sql += " ORDER BY id DESC LIMIT ?6";
  std::lock_guard<std::mutex> lock(readMutex_);
  sqlite3_stmt* st = nullptr;
  if (!reader_ || sqlite3_prepare_v2(reader_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *error = reader_ ? sqlite3_errmsg(reader_) : "no event log";
    return out;
  }
  if (!q.kind.empty()) sqlite3_bind_text(st, 1, q.kind.c_str(), -1, SQLITE_TRANSIENT);
  if (q.device) sqlite3_bind_int(st, 2, *q.device);
  if (q.since) sqlite3_bind_double(st, 3, *q.since);
  if (q.until) sqlite3_bind_double(st, 4, *q.until);
  if (q.before) sqlite3_bind_int64(st, 5, *q.before);
  sqlite3_bind_int(st, 6, q.limit);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    LogEntry e;
    e.id = sqlite3_column_int64(st, 0);
    e.time = sqlite3_column_double(st, 1);
    e.kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (sqlite3_column_type(st, 3) != SQLITE_NULL) e.device = sqlite3_column_int(st, 3);
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) e.task = sqlite3_column_int(st, 4);
    if (const unsigned char* a = sqlite3_column_text(st, 5)) e.actor = reinterpret_cast<const char*>(a);
    if (const unsigned char* m = sqlite3_column_text(st, 6)) e.message = reinterpret_cast<const char*>(m);
    out.push_back(std::move(e));
  }
  // Rows read before a failure are still returned, so the caller must look at the error as well.
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(reader_);
  sqlite3_finalize(st);
  return out;
}

int EventLog::Prune(double olderThanSeconds) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  if (!db_) return 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM events WHERE time < ?", -1, &st, nullptr) != SQLITE_OK)
    return 0;
  sqlite3_bind_double(st, 1, Now() - olderThanSeconds);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return sqlite3_changes(db_);
}

int64_t EventLog::Count() {
  std::lock_guard<std::mutex> lock(readMutex_);
  sqlite3_stmt* st = nullptr;
  int64_t n = 0;
  if (reader_ && sqlite3_prepare_v2(reader_, "SELECT count(*) FROM events", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  // Finalizing a null statement does nothing, so this also serves the failed paths, which return
  // 0.
  sqlite3_finalize(st);
  return n;
}

}  // namespace orvad
