/*
 * Keeps the live state of the site and carries out the actions on it, between the C-style Orva
 * library on one side and the API on the other. Library callbacks pass through free functions and
 * g_site into the On... methods, which update stations, tasks and calls under mu_ and then log and
 * publish what changed. Actions check their input, call the library with mu_ released, because its
 * callbacks take that same lock, and record what was asked; for many of them the confirmation
 * comes later through a callback. Two threads run between Start and Stop: Feeder pushes
 * announcement audio in real time and checks deadlines, and Scheduler starts announcements when
 * their cron rules fire. Configurations are immutable shared snapshots, replaced as a whole by
 * Apply. EventBus numbers the events and keeps the recent ones for streaming clients.
 */
#include "site.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "orvasdk.h"
#include "sounds.h"

namespace orvad {

namespace {

// The library's callbacks are plain functions without a user pointer, so they find their object
// here. That allows one active Site per process.
Site* g_site = nullptr;

// Threads take the name of the thread that creates them: the library's are
// named "orvasdk" and orvad's own "orvad-...", so that their processor time
// can be told apart (scripts/bench-service).
class LibraryThreadName {
 public:
  LibraryThreadName() {
    prctl(PR_GET_NAME, saved_, 0, 0, 0);
    prctl(PR_SET_NAME, "orvasdk", 0, 0, 0);
  }
  ~LibraryThreadName() { prctl(PR_SET_NAME, saved_, 0, 0, 0); }

 private:
  // The kernel's thread name takes at most 16 bytes with its terminating NUL, so the buffer always
  // ends in a zero.
  char saved_[17] = {0};
};

void NameThread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

// Monotonic seconds for pacing and timeouts, unaffected by clock changes. Its values have no
// relation to Now(), so the two must not be mixed in one comparison.
double Steady() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CbZod(int id, int state, int fault, int* amps, int v5, int v6) {
  if (g_site) g_site->OnZodStatus(id, state, fault, amps, v5, v6);
}
void CbZones(int id, int* zones, unsigned* sources) {
  if (g_site) g_site->OnZoneStatus(id, zones, sources);
}
void CbVolume(int id, int* volumes) {
  if (g_site) g_site->OnVolume(id, volumes);
}
void CbTask(int id, int status) {
  if (g_site) g_site->OnTask(id, status);
}
void CbMonitor(int id, int zone, unsigned char* audio, int length) {
  if (g_site) g_site->OnMonitor(id, zone, audio, length);
}
void CbVuma(int id, int state, int talk, int w1, int b, int w2) {
  if (g_site) g_site->OnVumaStatus(id, state, talk, w1, b, w2);
}
void CbPtt(int, int, unsigned char*, int) {}
void CbIntercom(int station, int terminal, int message) {
  if (g_site) g_site->OnIntercom(station, terminal, message);
}
void CbIntercomAudio(int, unsigned char*, int) {}

std::string TaskStatusText(int s) {
  switch (s) {
    case 1: return "queued";
    case 2: return "broadcasting";
    case 0: return "stopped";
    case -1: return "no channel or too many tasks";
    case -2: return "multicast join failed";
    case -3: return "no station confirmed";
    default: return "status " + std::to_string(s);
  }
}

// Decides whether StationJson shows amplifiers, zones and volumes. It is wider than the test used
// for volume and voice-alarm requests, which accept library types 0 and 1 but not 9.
bool IsZoneStation(const Station& s) {
  return s.config.libraryType == 0 || s.config.libraryType == 1 || s.config.libraryType == 9;
}

// How many finished announcements stay available to queries; Finish removes the oldest beyond
// this.
constexpr size_t kKeepFinished = 500;
constexpr double kMaxSeconds = 600;
constexpr size_t kMaxHeldBytes = size_t{1} << 30;  // 1 GiB of PCM under way at most

}  // namespace

// Text from outside may hold invalid UTF-8, on which the default dump() throws. The replace
// handler writes a replacement character instead. The result is a single line.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The function is wrapped in a shared_ptr so that Publish can take a reference under the lock and
// call it afterwards. A Publish already under way on another thread may therefore still call the
// old hook shortly after this returns.
void EventBus::SetHook(std::function<void()> hook) {
  auto h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(h);
}

// Gives the event its number and stores its frame under one lock, so ring order and number order
// agree. This file often calls it with Site::mu_ held, so the lock order is mu_ before mutex_, and
// a hook must neither take mu_ nor block.
uint64_t EventBus::Publish(const std::string& type, json data) {
  uint64_t seq;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
    seq = nextSeq_++;
    json frame = {{"seq", seq}, {"time", Now()}, {"type", type}, {"data", std::move(data)}};
    ring_.push_back(std::make_shared<const std::string>(Dump(frame)));
    // The ring holds the newest 10000 frames. firstSeq_ must move with each pop, because Since
    // computes an index as the number minus firstSeq_.
    if (ring_.size() > 10000) {
      ring_.pop_front();
      ++firstSeq_;
    }
  }
  // Called after mutex_ is released, so that a hook may itself read from the bus without a
  // deadlock.
  if (hook) (*hook)();
  return seq;
}

// Returns up to max frames numbered above `after`. With frames 101 to 10100 kept, after = 90 and
// max = 1, `from` starts at 91, lost is 10, `from` moves to 101, and frame 101 comes back with
// last = 101. If nothing is newer, the result is empty and last equals `after`, so the caller's
// position does not move.
std::vector<std::shared_ptr<const std::string>> EventBus::Since(uint64_t after, size_t max,
                                                                uint64_t* lost, uint64_t* last) {
  std::vector<std::shared_ptr<const std::string>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  *lost = 0;
  uint64_t from = after + 1;
  if (from < firstSeq_) {
    *lost = firstSeq_ - from;
    from = firstSeq_;
  }
  for (uint64_t s = from; s < nextSeq_ && out.size() < max; ++s)
    out.push_back(ring_[static_cast<size_t>(s - firstSeq_)]);
  *last = from + out.size() - 1;
  return out;
}

uint64_t EventBus::LastSeq() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextSeq_ - 1;
}

// The joins are skipped if Stop has already done them. g_site is cleared only once the two threads
// are gone; later callbacks then find a null pointer and return.
Site::~Site() {
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
  if (scheduler_.joinable()) scheduler_.join();
  g_site = nullptr;
}

// Hands out a snapshot. A caller that keeps the pointer sees one consistent configuration even if
// Apply installs another meanwhile, and pointers into it stay valid as long as the snapshot is
// held.
std::shared_ptr<const Config> Site::config() {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

// Writes to stderr and to the event log. With sync set it goes through WriteNow, which is used
// where the row must be stored before the work goes on, such as the start of an announcement.
void Site::LogEvent(const std::string& kind, std::optional<int> device, std::optional<int> task,
                    const std::string& actor, const std::string& message, bool sync) {
  LogEntry e;
  e.kind = kind;
  e.device = device;
  e.task = task;
  e.actor = actor;
  e.message = message;
  fprintf(stderr, "orvad: %s%s%s\n", kind.c_str(), message.empty() ? "" : ": ", message.c_str());
  if (sync)
    log_->WriteNow(std::move(e));
  else
    log_->Write(std::move(e));
}

// Fills the station and schedule tables from a configuration without touching the library or
// starting threads.
void Site::UseConfig(std::shared_ptr<const Config> cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  config_ = cfg;
  for (const auto& d : cfg->devices) stations_[d.id].config = d;
  for (const auto& s : cfg->schedules) {
    std::string e;
    schedules_[s.name].cron.Parse(s.cron, &e);
    schedules_[s.name].enabled = s.enabled;
  }
}

// Brings the library up, then fills the tables, registers the devices and starts the threads, in
// that order. A refusal returns false with *error set. libraryStarted_ becomes true only once the
// callbacks are accepted; until then the actions answer 503.
bool Site::Start(std::shared_ptr<const Config> cfg, std::string* error) {
  // Set before the callbacks are registered, since the library may call them as soon as it has
  // them.
  g_site = this;
  started_ = Now();
  LibraryThreadName library;
  if (Orva_SetNodeID(cfg->nodeId) != 0) {
    *error = "the library refused node id " + std::to_string(cfg->nodeId);
    return false;
  }
  if (Orva_SetFirstMulticastIP(cfg->firstMulticast.c_str()) != 0) {
    *error = "the library refused first multicast address " + cfg->firstMulticast;
    return false;
  }
  if (!cfg->interface.empty() && Orva_SetNIC(cfg->interface.c_str()) != 0) {
    *error = "the library refused interface address " + cfg->interface;
    return false;
  }
  Orva_SetAudioStreamFormat(0);
  if (Orva_SetDeviceCallback(CbZod, CbZones, CbVolume, CbTask, CbMonitor, CbVuma, CbPtt) != 0) {
    *error = "the library could not start";
    return false;
  }
  Orva_SetIntercomCallback(CbIntercom, CbIntercomAudio);
  libraryStarted_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = cfg;
    // Ids start at a point taken from the clock, between 1 and 40000, so a restarted service does
    // not begin again at the same id. A time of 1700000123 gives 123 as the remainder and 124 as
    // the first id.
    nextTask_ = 1 + static_cast<int>(time(nullptr) % 40000);
    for (const auto& s : cfg->schedules) {
      ScheduleState st;
      std::string e;
      st.cron.Parse(s.cron, &e);
      st.enabled = s.enabled;
      st.next = static_cast<double>(NextRun(st.cron, s.timezone, time(nullptr)));
      schedules_[s.name] = st;
    }
  }
  RegisterDevices(*cfg, nullptr);
  // The new threads inherit the name "orvasdk", because `library` is still in scope here, so each
  // one names itself first.
  feeder_ = std::thread([this] {
    NameThread("orvad-feed");
    Feeder();
  });
  scheduler_ = std::thread([this] {
    NameThread("orvad-sched");
    Scheduler();
  });
  return true;
}

// Brings the library's device list in line with cfg; old is null at the first start. Devices that
// are gone, or whose type or address changed, are removed first, so a changed one can be added
// again under the same id. The library is called without mu_ held.
void Site::RegisterDevices(const Config& cfg, const Config* old) {
  if (old) {
    for (const auto& d : old->devices) {
      const DeviceConfig* now = cfg.FindDevice(d.id);
      if (!now || now->libraryType != d.libraryType || now->address != d.address) {
        Orva_RemoveDevice(d.id);
        std::lock_guard<std::mutex> lock(mu_);
        // The erased entry takes its reported state with it; a device added again starts out as
        // not yet reported.
        stations_.erase(d.id);
      }
    }
  }
  for (const auto& d : cfg.devices) {
    const DeviceConfig* before = old ? old->FindDevice(d.id) : nullptr;
    // A change of name, for instance, leaves the device registered and its live state intact; only
    // s.config is replaced below.
    const bool same = before && before->libraryType == d.libraryType && before->address == d.address;
    if (!same) {
      const int rc = Orva_AddDevice(d.id, d.libraryType, d.address.c_str());
      if (rc != 0)
        LogEvent("device.refused", d.id, std::nullopt, "config",
                 "the library refused device " + std::to_string(d.id) + " (" + d.type + " " +
                     d.address + ")");
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Reached for refused devices too: they stay in the table and are listed, just without any
    // report.
    Station& s = stations_[d.id];
    s.config = d;
    // Creates the call entry now, so that CallsJson lists the terminal before its first call.
    if (d.libraryType == 10) calls_[d.id].terminal = d.id;
  }
}

// Installs a new configuration while the service runs. Settings that were used once at startup
// keep their old values, with a note for each difference: if port 8080 is in use and the new file
// says 9090, the result holds 8080 and one note.
void Site::Apply(std::shared_ptr<const Config> cfg, std::vector<std::string>* notes) {
  std::shared_ptr<const Config> old = config();
  Config merged = *cfg;
  auto keep = [&](auto& field, const auto& was, const char* name) {
    if (field != was) {
      notes->push_back(std::string(name) + " changes only with a restart; it stays as it was");
      field = was;
    }
  };
  keep(merged.nodeId, old->nodeId, "node_id");
  keep(merged.firstMulticast, old->firstMulticast, "first_multicast");
  keep(merged.interface, old->interface, "interface");
  keep(merged.listen, old->listen, "listen");
  keep(merged.port, old->port, "port");
  keep(merged.tlsCert, old->tlsCert, "tls_cert");
  keep(merged.tlsKey, old->tlsKey, "tls_key");
  keep(merged.database, old->database, "database");
  auto next = std::make_shared<const Config>(std::move(merged));
  // The devices are done before the lock is taken, because RegisterDevices takes mu_ itself and
  // the lock is not recursive.
  RegisterDevices(*next, old.get());
  std::lock_guard<std::mutex> lock(mu_);
  config_ = next;
  // The schedule table is built afresh, so removed schedules vanish and the enabled flag returns
  // to the configured value, which undoes an earlier SetScheduleEnabled. Only the time of the last
  // run is carried over. config_ and schedules_ change under the same lock because
  // ScheduleJsonLocked looks up each configured name with at(), which throws if it is absent.
  std::map<std::string, ScheduleState> schedules;
  for (const auto& s : next->schedules) {
    ScheduleState st;
    std::string e;
    st.cron.Parse(s.cron, &e);
    st.enabled = s.enabled;
    auto it = schedules_.find(s.name);
    if (it != schedules_.end()) st.last = it->second.last;
    st.next = static_cast<double>(NextRun(st.cron, s.timezone, time(nullptr)));
    schedules[s.name] = st;
  }
  schedules_.swap(schedules);
}

// Shuts down in stages within the deadline: the own threads first, so nothing new starts and no
// audio is pushed, then the running tasks, and the library last.
void Site::Stop(double deadlineSeconds) {
  const double end = Steady() + deadlineSeconds;
  stop_ = true;
  if (scheduler_.joinable()) scheduler_.join();
  if (feeder_.joinable()) feeder_.join();
  std::vector<int> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, a] : tasks_)
      if (!a->finished) running.push_back(id);
  }
  for (int id : running) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = tasks_.find(id);
      if (it != tasks_.end() && !it->second->finished) {
        // Marked before the library is asked, so that a late "broadcasting" report does not
        // overwrite the status "stopping".
        it->second->status = "stopping";
        it->second->stopSent = true;
      }
    }
    Orva_StopTask(id);
  }
  // Each task's thread sends its exit packets and close request and then
  // reports 0; wait for those, within the deadline.
  for (;;) {
    bool all = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int id : running) {
        auto it = tasks_.find(id);
        if (it != tasks_.end() && !it->second->finished) all = false;
      }
    }
    // Keeps the last 0.6 s for the log row and the library's own shutdown: with a deadline of 5 s
    // this wait gives up after 4.4 s. A task becomes finished only through OnTask, so the
    // callbacks must stay installed until the loop ends.
    if (all || Steady() > end - 0.6) break;
    usleep(10000);
  }
  if (!running.empty())
    LogEvent("service.tasks_stopped", std::nullopt, std::nullopt, "service",
             std::to_string(running.size()) + " task(s) stopped for shutdown", true);
  if (libraryStarted_) {
    Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    Orva_SetIntercomCallback(nullptr, nullptr);
    // The library waits for its threads; do not let it hold the exit past
    // the deadline.
    std::atomic<bool> done{false};
    std::thread t([&] {
      Orva_Deinitialize();
      done = true;
    });
    while (!done && Steady() < end) usleep(5000);
    if (done)
      t.join();
    else
      t.detach();
  }
}

// ---------------------------------------------------------------- callbacks

void Site::OnZodStatus(int id, int state, int fault, int* amps, int v5, int v6) {
  bool changed = false, onlineChanged = false, faultChanged = false, online = false;
  int oldFault = 0;
  json data;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(id);
    if (it == stations_.end()) return;
    Station& s = it->second;
    online = state > 0;
    changed = !s.reported || s.state != state || s.fault != fault || s.value5 != v5 ||
              s.value6 != v6;
    // amps may be null; the loop then does not run and the stored amplifier values stay.
    for (int i = 0; i < 8 && amps; ++i)
      if (s.amplifiers[i] != amps[i]) changed = true;
    // A change to offline is logged only for a station that has reported before, so one that is
    // absent from the start gives no "station.offline" row.
    onlineChanged = s.online != online && (s.reported || online);
    faultChanged = s.fault != fault;
    oldFault = s.fault;
    s.state = state;
    s.fault = fault;
    for (int i = 0; i < 8 && amps; ++i) s.amplifiers[i] = amps[i];
    s.value5 = v5;
    s.value6 = v6;
    s.online = online;
    s.reported = true;
    // Updated only by online reports, so the age in StationJson and Metrics counts from the last
    // time the station was online.
    if (online) s.lastReport = Now();
    name = s.config.name;
    if (changed) data = StationJson(s);
  }
  if (onlineChanged)
    LogEvent(online ? "station.online" : "station.offline", id, std::nullopt, "station",
             name + (online ? " is online" : " is offline"));
  if (faultChanged)
    LogEvent(fault ? "station.fault" : "station.fault_cleared", id, std::nullopt, "station",
             fault ? name + " reports fault " + std::to_string(fault)
                   : name + " cleared fault " + std::to_string(oldFault));
  if (changed) bus_->Publish("station", std::move(data));
}

// Takes the state and source of a station's eight zones; either array may be null, which leaves
// that half as it was. The same report also settles voice-alarm requests, because the mode can be
// seen only in the zone states.
void Site::OnZoneStatus(int id, int* zones, unsigned* sources) {
  json data;
  bool changed = false;
  std::vector<std::pair<std::string, std::string>> logs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(id);
    if (it == stations_.end()) return;
    Station& s = it->second;
    for (int i = 0; i < 8; ++i) {
      if (zones && s.zones[i] != zones[i]) changed = true, s.zones[i] = zones[i];
      if (sources && s.sources[i] != sources[i]) changed = true, s.sources[i] = sources[i];
    }
    if (changed) {
      json station = StationJson(s);
      data = {{"device", id}, {"zones", station["zones"]}};
    }
    // Voice-alarm mode shows in the zone states.
    const int vaState = config_->vaZoneState;
    bool inVa = false;
    for (int i = 0; i < 8; ++i)
      if ((s.zones[i] & 0x3F) == vaState) inVa = true;
    std::string before = s.va;
    // Only a pending request can be confirmed here. "unconfirmed" counts as pending too, with
    // vaWanted telling the direction, so a station that answers after the deadline still reaches
    // "on" or "off". While s.va is "on" or "off", zone reports do not change it.
    if (s.va == "requested-on" || (s.va == "unconfirmed" && s.vaWanted)) {
      if (inVa) s.va = "on";
    } else if (s.va == "requested-off" || (s.va == "unconfirmed" && !s.vaWanted)) {
      if (!inVa) s.va = "off";
    }
    if (s.va != before) {
      s.vaSince = Now();
      logs.emplace_back("va.confirmed", s.config.name + " shows voice-alarm mode " + s.va);
      bus_->Publish("va", {{"device", id}, {"mode", s.va}, {"since", s.vaSince}});
    }
  }
  for (auto& [k, m] : logs) LogEvent(k, id, std::nullopt, "station", m);
  if (changed) bus_->Publish("zones", std::move(data));
}

void Site::OnVolume(int id, int* volumes) {
  json data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(id);
    if (it == stations_.end() || !volumes) return;
    // The array comes without a length; its size follows from the library type, ten values for
    // type 1 and eight otherwise.
    const int n = it->second.config.libraryType == 1 ? 10 : 8;
    it->second.volumes.assign(volumes, volumes + n);
    it->second.volumeTime = Now();
    data = {{"device", id}, {"volumes", it->second.volumes}};
  }
  bus_->Publish("volume", std::move(data));
}

// Marks an announcement as done and trims the history. The caller must hold mu_. The reason is
// kept only for "failed", and an error that is already set is not replaced.
void Site::Finish(Announcement& a, const std::string& status, const std::string& why) {
  a.status = status;
  a.ended = Now();
  a.finished = true;
  if (!why.empty() && a.error.empty() && status == "failed") a.error = why;
  finishedOrder_.push_back(a.id);
  while (finishedOrder_.size() > kKeepFinished) {
    auto it = tasks_.find(finishedOrder_.front());
    // An id in this list may have been given to a newer announcement by NextTaskId, so the entry
    // is erased only if it is finished; a running one with the same id stays.
    if (it != tasks_.end() && it->second->finished) tasks_.erase(it);
    finishedOrder_.pop_front();
  }
}

// Moves an announcement along as the library reports: 1 queued, 2 broadcasting, 0 ended, anything
// else a failure. Unknown ids are ignored, so the record must be in tasks_ before the library task
// starts. The first final status wins; reports after it are dropped.
void Site::OnTask(int id, int status) {
  json data;
  std::string kind, message, actor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    Announcement& a = *it->second;
    if (a.finished) return;
    a.taskStatus = status;
    if (status == 2) {
      // The status "stopping" stays visible if the stop was asked for before the broadcast began.
      // The broadcasting flag is what lets Feeder start pushing audio.
      if (!a.stopSent) a.status = "broadcasting";
      a.broadcasting = true;
      kind = "task.broadcasting";
      message = "announcement " + std::to_string(id) + " is broadcasting into " + a.zoneString;
    } else if (status == 1) {
      a.status = "queued";
    } else if (status == 0) {
      // Tells a natural end from a stop: one pass of 48000 samples with repeat 2 is complete at
      // 96000 pushed samples. A record without pcm is never complete, so its end is logged as
      // stopped.
      const bool complete = a.pcm && a.pushed >= a.pcm->size() * static_cast<uint64_t>(a.repeat);
      Finish(a, "ended", "");
      kind = "task.end";
      message = "announcement " + std::to_string(id) +
                (complete ? " ended after its last pass" : " was stopped");
    } else {
      ++tasksFailed_;
      Finish(a, "failed", TaskStatusText(status));
      kind = "task.failed";
      message = "announcement " + std::to_string(id) + " failed: " + TaskStatusText(status);
    }
    actor = a.startedBy;
    data = AnnouncementJsonLocked(a);
  }
  // The start of broadcasting is published as an event but gets no log row.
  if (!kind.empty() && kind != "task.broadcasting") LogEvent(kind, std::nullopt, id, actor, message);
  bus_->Publish("task", std::move(data));
}

// The counterpart of OnZodStatus for paging stations. data stays null when nothing changed, and
// that alone decides whether an event goes out. Unlike there, lastReport is updated by offline
// reports too.
void Site::OnVumaStatus(int id, int state, int talk, int, int, int) {
  json data;
  bool onlineChanged = false;
  std::string name;
  const bool online = state > 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(id);
    if (it == stations_.end()) return;
    Station& s = it->second;
    const bool changed = !s.reported || s.state != state || s.talkState != talk;
    onlineChanged = s.online != online && (s.reported || online);
    s.state = state;
    s.talkState = talk;
    s.online = online;
    s.reported = true;
    s.lastReport = Now();
    name = s.config.name;
    if (changed) data = {{"device", id}, {"state", state}, {"talk_state", talk}};
  }
  if (onlineChanged)
    LogEvent(online ? "station.online" : "station.offline", id, std::nullopt, "station",
             name + (online ? " is online" : " is offline"));
  if (!data.is_null()) bus_->Publish("paging", std::move(data));
}

void Site::OnIntercom(int station, int terminal, int message) {
  json data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Call& c = calls_[terminal];
    c.terminal = terminal;
    c.station = station;
    // Message 1 is ringing, 3 talking and the rest idle. These numbers differ from those of
    // Orva_GetIntercomStatus, where CallsJson reads 2 as talking, so the two mappings cannot be
    // shared.
    c.state = message == 1 ? "ringing" : message == 3 ? "talking" : "idle";
    data = {{"terminal", terminal}, {"state", c.state}, {"station", station}};
  }
  static const char* kinds[] = {"", "call.ringing", "call.hung_up", "call.accepted"};
  // Values outside 1 to 3 have no entry in kinds; they are published as idle but not logged.
  if (message >= 1 && message <= 3)
    LogEvent(kinds[message], station, std::nullopt, "station",
             "terminal " + std::to_string(terminal) + " and station " + std::to_string(station));
  bus_->Publish("call", std::move(data));
}

// Runs on the calling thread without mu_. The buffer is passed on as it is, so a receiver that
// needs the audio later has to copy it.
void Site::OnMonitor(int id, int zone, unsigned char* audio, int length) {
  if (onMonitorAudio) onMonitorAudio(id, zone, audio, length);
}

// ---------------------------------------------------------------- views

json Site::StationJson(const Station& s) const {
  json j = {{"id", s.config.id},
            {"type", s.config.type},
            {"address", s.config.address},
            {"name", s.config.name},
            {"online", s.online},
            {"state", s.state},
            {"fault", s.fault},
            {"age", s.reported && s.lastReport > 0 ? json(Now() - s.lastReport) : json(nullptr)}};
  if (IsZoneStation(s)) {
    j["amplifiers"] = std::vector<int>(s.amplifiers, s.amplifiers + 8);
    json zones = json::array();
    for (int i = 0; i < 8; ++i) {
      // A source word holds the device in its upper 16 bits and the task in its lower 16:
      // 0x00070102 is device 7 and task 258. Zones are numbered from 1 here but from 0 in the
      // arrays.
      json z = {{"zone", i + 1},
                {"state", s.zones[i]},
                {"source", s.sources[i]},
                {"source_device", s.sources[i] >> 16},
                {"source_task", s.sources[i] & 0xFFFF}};
      // volumes is empty until the first volume report, so the size check turns an unknown value
      // into null.
      z["volume"] = static_cast<size_t>(i) < s.volumes.size() ? json(s.volumes[static_cast<size_t>(i)]) : json(nullptr);
      zones.push_back(z);
    }
    j["zones"] = zones;
    j["volumes"] = s.volumes;
    j["va"] = {{"device", s.config.id}, {"mode", s.va},
               {"since", s.vaSince > 0 ? json(s.vaSince) : json(nullptr)}};
  }
  return j;
}

json Site::StatusJson() {
  std::lock_guard<std::mutex> lock(mu_);
  int online = 0, tasks = 0;
  for (const auto& [id, s] : stations_) online += s.online;
  for (const auto& [id, a] : tasks_) tasks += !a->finished;
  return {{"version", ORVAD_VERSION},
          {"node_id", config_->nodeId},
          {"site", config_->siteName},
          {"started", started_},
          {"uptime", Now() - started_},
          {"devices", stations_.size()},
          {"online", online},
          {"tasks", tasks}};
}

json Site::DevicesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& [id, s] : stations_) list.push_back(StationJson(s));
  return {{"devices", list}};
}

bool Site::DeviceJson(int id, json* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stations_.find(id);
  if (it == stations_.end()) return false;
  *out = StationJson(it->second);
  return true;
}

// Describes one zone of a station as it was last reported. r.zone must be 1 to 8, as it is used as
// an index after subtracting 1. State and source are null for a station that is unknown or has not
// reported, which keeps "unknown" apart from a real 0.
json Site::MemberJson(const ZoneRef& r) const {
  json j = {{"device", r.device}, {"zone", r.zone}};
  auto it = stations_.find(r.device);
  if (it != stations_.end() && it->second.reported) {
    j["state"] = it->second.zones[r.zone - 1];
    j["source"] = it->second.sources[r.zone - 1];
  } else {
    j["state"] = nullptr;
    j["source"] = nullptr;
  }
  if (it != stations_.end() && static_cast<size_t>(r.zone - 1) < it->second.volumes.size())
    j["volume"] = it->second.volumes[static_cast<size_t>(r.zone - 1)];
  else
    j["volume"] = nullptr;
  return j;
}

json Site::ZonesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json zones = json::array(), groups = json::array();
  auto members = [&](const std::vector<ZoneRef>& refs, bool* busy) {
    json m = json::array();
    for (const ZoneRef& r : refs) {
      json j = MemberJson(r);
      // A zone or group is busy as soon as one member shows a source other than 0. Members with an
      // unknown source do not count.
      if (j["source"].is_number() && j["source"].get<unsigned>() != 0) *busy = true;
      m.push_back(j);
    }
    return m;
  };
  for (const auto& z : config_->zones) {
    bool busy = false;
    json m = members(z.members, &busy);
    zones.push_back({{"name", z.name}, {"kind", "zone"}, {"members", m}, {"busy", busy}});
  }
  for (const auto& g : config_->groups) {
    bool busy = false;
    json m = members(g.members, &busy);
    groups.push_back(
        {{"name", g.name}, {"kind", "group"}, {"zones", g.zones}, {"members", m}, {"busy", busy}});
  }
  return {{"zones", zones}, {"groups", groups}};
}

// Builds the full list and picks from it, so the result has the same form as in ZonesJson. Zones
// are searched first: if a group has the same name, the zone is returned.
bool Site::ZoneJson(const std::string& name, json* out) {
  json all = ZonesJson();
  for (const auto& z : all["zones"])
    if (z["name"] == name) return *out = z, true;
  for (const auto& g : all["groups"])
    if (g["name"] == name) return *out = g, true;
  return false;
}

json Site::MessagesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& m : config_->messages) {
    json els = json::array();
    for (const auto& e : m.elements) {
      json j;
      // A tone is described by its value and length and a silence by its value alone; any other
      // kind becomes the key itself, with its text.
      if (e.kind == "tone") j = {{"tone", e.value}, {"seconds", e.seconds}};
      else if (e.kind == "silence") j = {{"silence", e.value}};
      else j = {{e.kind, e.text}};
      els.push_back(j);
    }
    list.push_back({{"name", m.name}, {"elements", els}});
  }
  return {{"messages", list}};
}

// The caller must hold mu_, because OnTask changes these fields. "seconds" is the length of one
// pass and is not multiplied by "repeat"; it is 0 for a record without pcm.
json Site::AnnouncementJsonLocked(const Announcement& a) const {
  return {{"id", a.id},
          {"status", a.status},
          {"task_status", a.taskStatus},
          {"zones", a.zoneNames},
          {"zone_string", a.zoneString},
          {"message", a.message.empty() ? json(nullptr) : json(a.message)},
          {"priority", a.priority},
          {"volume", a.volume},
          {"repeat", a.repeat},
          {"started_by", a.startedBy},
          {"created", a.created},
          {"ended", a.ended > 0 ? json(a.ended) : json(nullptr)},
          {"seconds", a.pcm ? static_cast<double>(a.pcm->size()) / kRate : 0.0},
          {"error", a.error.empty() ? json(nullptr) : json(a.error)}};
}

json Site::AnnouncementsJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& [id, a] : tasks_) list.push_back(AnnouncementJsonLocked(*a));
  return {{"announcements", list}};
}

bool Site::AnnouncementJson(int id, json* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  *out = AnnouncementJsonLocked(*it->second);
  return true;
}

// Joins the configured part with the live state; null if the configuration has no such schedule.
// The caller must hold mu_. "next" is shown only while the schedule is enabled and a next run is
// known.
json Site::ScheduleJsonLocked(const std::string& name) const {
  for (const auto& s : config_->schedules) {
    if (s.name != name) continue;
    const ScheduleState& st = schedules_.at(name);
    return {{"name", s.name},
            {"cron", s.cron},
            {"timezone", s.timezone},
            {"enabled", st.enabled},
            {"message", s.message},
            {"zones", s.zones},
            {"priority", s.priority},
            {"volume", s.volume},
            {"next", st.enabled && st.next > 0 ? json(st.next) : json(nullptr)},
            {"last", st.last > 0 ? json(st.last) : json(nullptr)}};
  }
  return nullptr;
}

json Site::SchedulesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& s : config_->schedules) list.push_back(ScheduleJsonLocked(s.name));
  return {{"schedules", list}};
}

bool Site::ScheduleJson(const std::string& name, json* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!schedules_.count(name)) return false;
  *out = ScheduleJsonLocked(name);
  return !out->is_null();
}

json Site::VaJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& [id, s] : stations_)
    if (s.config.libraryType == 0 || s.config.libraryType == 1)
      list.push_back({{"device", id}, {"mode", s.va},
                      {"since", s.vaSince > 0 ? json(s.vaSince) : json(nullptr)}});
  return {{"stations", list}};
}

// Copies the terminal ids under the lock and then asks the library without it. If the library is
// not running or refuses the terminal, the entry reads as idle.
json Site::CallsJson() {
  std::vector<int> terminals;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : calls_) terminals.push_back(id);
  }
  json list = json::array();
  for (int t : terminals) {
    int state = 3, station = 0;
    if (!libraryStarted_ || Orva_GetIntercomStatus(t, &state, &station) != 0) state = 3;
    list.push_back({{"terminal", t},
                    {"state", state == 1 ? "ringing" : state == 2 ? "talking" : "idle"},
                    {"station", station}});
  }
  return {{"calls", list}};
}

json Site::MonitorJson() {
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& [r, n] : monitors_)
    list.push_back({{"device", r.device}, {"zone", r.zone}, {"listeners", n}});
  return {{"zones", list}};
}

// Builds the Prometheus text under one lock, so the numbers belong to the same moment.
// bus_->LastSeq() takes the bus's lock inside mu_, the same order as when Publish is called under
// mu_.
std::string Site::Metrics() {
  std::ostringstream m;
  std::lock_guard<std::mutex> lock(mu_);
  int online = 0, faults = 0;
  std::map<std::string, int> byStatus;
  for (const auto& [id, s] : stations_) {
    online += s.online;
    faults += s.fault != 0;
  }
  for (const auto& [id, a] : tasks_)
    if (!a->finished) ++byStatus[a->status];
  const double now = Now();
  m << "# HELP orvad_devices Devices of the site configuration.\n"
       "# TYPE orvad_devices gauge\norvad_devices " << stations_.size() << "\n"
    << "# HELP orvad_stations_online Devices that report themselves online.\n"
       "# TYPE orvad_stations_online gauge\norvad_stations_online " << online << "\n"
    << "# HELP orvad_stations_faulted Stations that report a fault byte other than 0.\n"
       "# TYPE orvad_stations_faulted gauge\norvad_stations_faulted " << faults << "\n"
    << "# HELP orvad_station_fault The fault byte each station last reported.\n"
       "# TYPE orvad_station_fault gauge\n";
  for (const auto& [id, s] : stations_)
    if (s.reported) m << "orvad_station_fault{device=\"" << id << "\"} " << s.fault << "\n";
  m << "# HELP orvad_station_online 1 when the device reports itself online.\n"
       "# TYPE orvad_station_online gauge\n";
  for (const auto& [id, s] : stations_)
    m << "orvad_station_online{device=\"" << id << "\"} " << (s.online ? 1 : 0) << "\n";
  m << "# HELP orvad_status_age_seconds Seconds since the device's last status report.\n"
       "# TYPE orvad_status_age_seconds gauge\n";
  for (const auto& [id, s] : stations_)
    if (s.lastReport > 0)
      m << "orvad_status_age_seconds{device=\"" << id << "\"} " << (now - s.lastReport) << "\n";
  m << "# HELP orvad_tasks Announcements under way by status.\n# TYPE orvad_tasks gauge\n";
  // The three statuses are listed by name, and operator[] yields 0 for one without tasks, so each
  // series is present in each scrape and does not come and go.
  for (const char* st : {"queued", "broadcasting", "stopping"})
    m << "orvad_tasks{status=\"" << st << "\"} " << byStatus[st] << "\n";
  m << "# HELP orvad_tasks_started_total Announcements started.\n"
       "# TYPE orvad_tasks_started_total counter\norvad_tasks_started_total " << tasksStarted_
    << "\n# HELP orvad_tasks_failed_total Announcements that failed.\n"
       "# TYPE orvad_tasks_failed_total counter\norvad_tasks_failed_total " << tasksFailed_
    << "\n# HELP orvad_audio_packets_sent_total Audio packets handed to the library (2048 samples each).\n"
       "# TYPE orvad_audio_packets_sent_total counter\norvad_audio_packets_sent_total "
    << packetsSent_ / 2048
    << "\n# HELP orvad_api_requests_total API requests answered.\n"
       "# TYPE orvad_api_requests_total counter\norvad_api_requests_total " << apiRequests
    << "\n# HELP orvad_api_errors_total API requests answered with a status of 400 or more.\n"
       "# TYPE orvad_api_errors_total counter\norvad_api_errors_total " << apiErrors
    << "\n# HELP orvad_api_auth_failures_total Requests refused for a missing or unknown token.\n"
       "# TYPE orvad_api_auth_failures_total counter\norvad_api_auth_failures_total "
    << authFailures
    << "\n# HELP orvad_stream_clients Open event streams.\n"
       "# TYPE orvad_stream_clients gauge\norvad_stream_clients " << streamClients
    << "\n# HELP orvad_events_published_total Events pushed to the stream.\n"
       "# TYPE orvad_events_published_total counter\norvad_events_published_total "
    << bus_->LastSeq() << "\n";
  return m.str();
}

// ---------------------------------------------------------------- actions

int Site::NextTaskId() {
  for (int i = 0; i < 50000; ++i) {
    const int id = nextTask_;
    nextTask_ = nextTask_ >= 50000 ? 1 : nextTask_ + 1;
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return id;
    if (it->second->finished) {
      tasks_.erase(it);
      return id;
    }
  }
  return 0;
}

// Checks and renders a request, registers it and starts it in the library. Rendering can take
// long, so it is done before mu_ is taken. A named message replaces the elements passed in. On
// false, *err holds the status, the text and the field at fault.
bool Site::Announce(const std::vector<std::string>& zoneNames, const std::string& message,
                    const std::vector<Element>& elements, int priority, int volume, int repeat,
                    const std::string& actor, json* out, ApiError* err) {
  std::shared_ptr<const Config> cfg = config();
  auto a = std::make_shared<Announcement>();
  std::string error;
  if (!ResolveZones(zoneNames, *cfg, &a->zones, &error)) {
    *err = {400, error, "zones"};
    return false;
  }
  std::vector<Element> els = elements;
  bool trusted = false;
  if (!message.empty()) {
    const Message* m = cfg->FindMessage(message);
    if (!m) {
      *err = {400, "unknown message '" + message + "'", "message"};
      return false;
    }
    els = m->elements;
    trusted = true;
  }
  if (els.empty()) {
    *err = {400, "an announcement needs 'message' or 'elements'", "elements"};
    return false;
  }
  auto pcm = std::make_shared<std::vector<int16_t>>();
  if (!RenderElements(els, cfg->mediaDir, trusted, kMaxSeconds, pcm.get(), &error)) {
    *err = {400, error, message.empty() ? "elements" : "message"};
    return false;
  }
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  a->pcm = pcm;
  a->zoneNames = zoneNames;
  a->zoneString = ZoneString(a->zones);
  a->message = message;
  a->priority = priority;
  a->volume = volume;
  a->repeat = repeat;
  a->startedBy = actor;
  a->created = Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The audio of every running announcement is held in memory: bound it.
    size_t held = 0;
    // Counts the samples of unfinished tasks at two bytes each. Repeats do not add to this, since
    // Feeder reads the same buffer again for each pass. The test and the insertion below share one
    // lock, so two requests cannot both take the last of the space.
    for (const auto& [id, t] : tasks_)
      if (!t->finished && t->pcm) held += t->pcm->size() * sizeof(int16_t);
    if (held + pcm->size() * sizeof(int16_t) > kMaxHeldBytes) {
      *err = {503, "too much announcement audio is under way; try again later", ""};
      return false;
    }
    a->id = NextTaskId();
    if (!a->id) {
      *err = {503, "no free task id", ""};
      return false;
    }
    // Registered before the library is asked to start, because OnTask drops reports for ids it
    // does not know.
    tasks_[a->id] = a;
  }
  // The start is on disk before anyone is told it happened.
  LogEvent("task.start", std::nullopt, a->id, actor,
           "announcement " + std::to_string(a->id) + " into " + a->zoneString +
               (message.empty() ? "" : " (" + message + ")"),
           true);
  return StartLibraryTask(*a, volume, priority, actor, "announcement", out, err);
}

// Starts an announcement's stream task in the library; a refusal finishes it
// as failed, with a log row that names it as `what`.
bool Site::StartLibraryTask(Announcement& a, int volume, int priority, const std::string& actor,
                            const std::string& what, json* out, ApiError* err) {
  int rc;
  {
    // The name applies only to this block, so threads that the library starts in the call take it
    // and this thread has its own back right after. mu_ is not held, since the library may report
    // a status while the call is still running.
    LibraryThreadName library;
    rc = Orva_StartAudioStreamTask(a.id, volume, priority, 0, a.zoneString.c_str(), 0);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (rc != 0) {
    const std::string why = rc == -3 ? "the library's running-task limit is reached"
                                     : "the library refused the task (" + std::to_string(rc) + ")";
    // OnTask may already have reported the failure; the check keeps it from being counted and
    // finished twice.
    if (!a.finished) {
      ++tasksFailed_;
      Finish(a, "failed", why);
    }
    *err = {503, why, ""};
    log_->Write({0, 0, "task.failed", std::nullopt, a.id, actor,
                 what + " " + std::to_string(a.id) + " failed: " + why});
    return false;
  }
  ++tasksStarted_;
  *out = AnnouncementJsonLocked(a);  // its "task" event came with the library's status 1
  return true;
}

// Asks for a stop and returns the record as it then stands, usually still "stopping"; the end
// arrives through OnTask. For an announcement that has already finished, the record is left as it
// is and the call still succeeds.
bool Site::StopAnnouncement(int id, const std::string& actor, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      *err = {404, "no announcement " + std::to_string(id), "id"};
      return false;
    }
    if (!it->second->finished) {
      it->second->status = "stopping";
      // Set under the lock before the library call: from its next round on, Feeder leaves this
      // task alone.
      it->second->stopSent = true;
    }
  }
  LogEvent("task.stop", std::nullopt, id, actor, "announcement " + std::to_string(id) + " stop requested");
  Orva_StopTask(id);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) *out = AnnouncementJsonLocked(*it->second);
  return true;
}

bool Site::SetVolume(int device, const std::vector<int>& volumes, const std::string& actor,
                     ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(device);
    if (it == stations_.end() || (it->second.config.libraryType != 0 && it->second.config.libraryType != 1)) {
      *err = {404, "no zone control station " + std::to_string(device), "id"};
      return false;
    }
  }
  // The library takes a pointer to non-const int, so it gets a copy and the caller's values cannot
  // change.
  std::vector<int> v = volumes;
  const int rc = Orva_SetVolume(device, v.data());
  if (rc != 0) {
    *err = {503, "the library refused the volume (" + std::to_string(rc) + ")", "volumes"};
    return false;
  }
  std::string text;
  for (int x : volumes) text += (text.empty() ? "" : ",") + std::to_string(x);
  LogEvent("volume.set", device, std::nullopt, actor, "volumes " + text);
  return true;
}

// Groups the members by station, so each station gets one call. With volume 60 for zones 1 and 4
// of device 3 and zone 2 of device 5, device 3 gets 60,-1,-1,60,-1,-1,-1,-1 and device 5 gets
// -1,60 and six times -1. The first refusal ends the loop; stations already done keep their new
// volume.
bool Site::SetZoneVolume(const std::string& name, int volume, const std::string& actor,
                         ApiError* err) {
  std::shared_ptr<const Config> cfg = config();
  std::vector<ZoneRef> refs;
  std::string error;
  if (!ResolveZones({name}, *cfg, &refs, &error)) {
    *err = {404, error, "name"};
    return false;
  }
  std::map<int, std::vector<int>> per;
  for (const ZoneRef& r : refs) {
    auto& v = per[r.device];
    if (v.empty()) v.assign(8, -1);
    v[static_cast<size_t>(r.zone - 1)] = volume;
  }
  for (auto& [dev, v] : per)
    if (!SetVolume(dev, v, actor, err)) return false;
  return true;
}

// Answers at once with the values last reported and their age, then asks the station for new ones.
// Those arrive later through OnVolume and a "volume" event, so this reply does not hold them.
bool Site::GetVolume(int device, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stations_.find(device);
    if (it == stations_.end() || (it->second.config.libraryType != 0 && it->second.config.libraryType != 1)) {
      *err = {404, "no zone control station " + std::to_string(device), "id"};
      return false;
    }
    *out = {{"device", device},
            {"volumes", it->second.volumes},
            {"age", it->second.volumeTime > 0 ? json(Now() - it->second.volumeTime) : json(nullptr)}};
  }
  Orva_GetVolume(device);
  return true;
}

bool Site::CloseZones(const std::vector<std::string>& zones, const std::string& actor,
                      ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  std::shared_ptr<const Config> cfg = config();
  std::vector<ZoneRef> refs;
  std::string error;
  if (!ResolveZones(zones, *cfg, &refs, &error)) {
    *err = {400, error, "zones"};
    return false;
  }
  const std::string zs = ZoneString(refs);
  if (Orva_CloseZones(zs.c_str()) != 0) {
    *err = {503, "the library refused the zones", "zones"};
    return false;
  }
  LogEvent("zones.close", std::nullopt, std::nullopt, actor, "close requested for " + zs);
  std::lock_guard<std::mutex> lock(mu_);
  // Success of the call only means that the library took the request. This entry lets
  // CheckDeadlines watch the reported sources and log the zones if they are not free in time.
  closeChecks_.push_back({refs, Now() + cfg->confirmSeconds, actor});
  return true;
}

// Asks stations to enter or leave voice-alarm mode; an empty list stands for the stations of
// library type 0 or 1. The ids are all checked before the first command goes out, so an unknown
// one changes nothing. The mode is only "requested" here: OnZoneStatus confirms it, or
// CheckDeadlines marks it unconfirmed.
bool Site::SetVa(bool enabled, const std::vector<int>& stations, int priority,
                 const std::string& actor, json* out, ApiError* err) {
  std::vector<int> ids = stations;
  std::shared_ptr<const Config> cfg = config();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ids.empty())
      for (const auto& [id, s] : stations_)
        if (s.config.libraryType == 0 || s.config.libraryType == 1) ids.push_back(id);
    for (int id : ids) {
      auto it = stations_.find(id);
      if (it == stations_.end() || (it->second.config.libraryType != 0 && it->second.config.libraryType != 1)) {
        *err = {400, "no zone control station " + std::to_string(id), "stations"};
        return false;
      }
    }
  }
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  json list = json::array();
  for (int id : ids) {
    const int rc = enabled ? Orva_EnterVAMode(id, priority) : Orva_ExitVAMode(id, priority);
    std::lock_guard<std::mutex> lock(mu_);
    Station& s = stations_[id];
    // If the library refuses a station, its earlier mode stays, and the list returned shows that
    // mode, not the requested one.
    if (rc == 0) {
      s.va = enabled ? "requested-on" : "requested-off";
      s.vaWanted = enabled;
      s.vaSince = Now();
      s.vaDeadline = s.vaSince + cfg->confirmSeconds;
    }
    json j = {{"device", id}, {"mode", s.va}, {"since", s.vaSince}};
    list.push_back(j);
    bus_->Publish("va", j);
  }
  LogEvent(enabled ? "va.enter" : "va.exit", std::nullopt, std::nullopt, actor,
           std::string("voice-alarm mode ") + (enabled ? "on" : "off") + " requested for " +
               std::to_string(ids.size()) + " station(s)", true);
  *out = {{"stations", list}};
  return true;
}

// Starts a call from a terminal to a station. The library's -3 becomes a 409, as the terminal is
// busy; other refusals become a 400. The new state is stored and published here at once, without
// waiting for OnIntercom.
bool Site::Invite(int terminal, int station, const std::string& actor, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  const int rc = Orva_Invite(terminal, station);
  if (rc != 0) {
    *err = {rc == -3 ? 409 : 400,
            rc == -2 ? "not an intercom terminal and paging station of the site"
            : rc == -3 ? "the terminal is ringing or talking" : "the library refused the call",
            rc == -2 ? "terminal" : ""};
    return false;
  }
  LogEvent("call.invite", station, std::nullopt, actor,
           "terminal " + std::to_string(terminal) + " calls station " + std::to_string(station));
  *out = {{"terminal", terminal}, {"state", "ringing"}, {"station", station}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[terminal] = {terminal, "ringing", station};
  }
  bus_->Publish("call", *out);
  return true;
}

bool Site::Accept(int terminal, const std::string& actor, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  int state = 3, station = 0;
  // Supplies the station that belongs to the terminal's call, which Orva_Accept needs; a terminal
  // the library does not know ends here with a 404.
  if (Orva_GetIntercomStatus(terminal, &state, &station) != 0) {
    *err = {404, "no intercom terminal " + std::to_string(terminal), "terminal"};
    return false;
  }
  // In force until the method returns, so that threads the library starts while accepting take its
  // name.
  LibraryThreadName library;
  const int rc = Orva_Accept(terminal, station);
  if (rc != 0) {
    *err = {409, rc == -3 ? "the terminal is not ringing" : "the library refused", "terminal"};
    return false;
  }
  LogEvent("call.accept", station, std::nullopt, actor, "terminal " + std::to_string(terminal));
  *out = {{"terminal", terminal}, {"state", "talking"}, {"station", station}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[terminal] = {terminal, "talking", station};
  }
  bus_->Publish("call", *out);
  return true;
}

// Does not look at the state it reads: hanging up an idle terminal is also logged, published and
// reported as success.
bool Site::HangUp(int terminal, const std::string& actor, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  int state = 3, station = 0;
  if (Orva_GetIntercomStatus(terminal, &state, &station) != 0) {
    *err = {404, "no intercom terminal " + std::to_string(terminal), "terminal"};
    return false;
  }
  Orva_HangUp(terminal);
  LogEvent("call.hang_up", station, std::nullopt, actor, "terminal " + std::to_string(terminal));
  *out = {{"terminal", terminal}, {"state", "idle"}, {"station", station}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[terminal] = {terminal, "idle", station};
  }
  bus_->Publish("call", *out);
  return true;
}

// Switches the monitoring of a zone on or off. Each successful enable adds one to the zone's
// count, but a disable drops the entry whole. WsSession::Close therefore calls it only when no
// other session listens to that zone.
bool Site::Monitor(int device, int zone, bool enable, json* out, ApiError* err) {
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  LibraryThreadName library;
  const int rc = Orva_MonitorZone(device, zone, enable ? 1 : 0);
  if (rc < 0) {
    *err = {rc == -2 ? 409 : 400,
            rc == -2 ? "five zones are already monitored" : "not a zone of the site", "device"};
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (enable)
    ++monitors_[{device, zone}];
  else
    monitors_.erase({device, zone});
  *out = {{"device", device}, {"zone", zone}, {"listeners", enable ? monitors_[{device, zone}] : 0}};
  return true;
}

// Changes the live flag only; the configuration keeps its value, which returns with the next
// Apply. The lock is released before logging and publishing.
bool Site::SetScheduleEnabled(const std::string& name, bool enabled, const std::string& actor,
                              json* out, ApiError* err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = schedules_.find(name);
    if (it == schedules_.end()) {
      *err = {404, "no schedule '" + name + "'", "name"};
      return false;
    }
    it->second.enabled = enabled;
    *out = ScheduleJsonLocked(name);
  }
  LogEvent(enabled ? "schedule.enabled" : "schedule.disabled", std::nullopt, std::nullopt, actor,
           "schedule '" + name + "'");
  bus_->Publish("schedule", *out);
  return true;
}

// Runs a schedule at once, whether or not it is enabled, and for one pass. The time of the last
// run is set before the attempt, so it also moves if Announce then fails.
bool Site::RunSchedule(const std::string& name, const std::string& actor, json* out,
                       ApiError* err) {
  std::shared_ptr<const Config> cfg = config();
  for (const auto& s : cfg->schedules) {
    if (s.name != name) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      schedules_[name].last = Now();
    }
    return Announce(s.zones, s.message, {}, s.priority, s.volume, 1, actor, out, err);
  }
  *err = {404, "no schedule '" + name + "'", "name"};
  return false;
}

// ---------------------------------------------------------------- threads

void Site::Feeder() {
  // Pushes each broadcasting task's audio at the real-time pace, a little
  // ahead, and stops the task once its last pass is out.
  constexpr double kAhead = 0.1;  // seconds buffered ahead of the clock
  // Holds shared_ptrs, so a record stays alive for this round even if Finish or NextTaskId erases
  // it from tasks_ after the lock is released.
  std::vector<std::shared_ptr<Announcement>> work;
  std::vector<int16_t> block;
  while (!stop_) {
    const double t0 = Steady();
    work.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, a] : tasks_)
        if (!a->finished && a->broadcasting && !a->stopSent) work.push_back(a);
    }
    for (auto& a : work) {
      if (a->live) {
        FeedTalk(*a);
        continue;
      }
      // Counted in samples over all passes. If the pcm is empty, total is 0 and the branch below
      // is taken, so the modulo by len further down never divides by zero.
      const uint64_t total = a->pcm->size() * static_cast<uint64_t>(a->repeat);
      if (a->feedStart == 0) a->feedStart = t0;
      if (a->pushed >= total) {
        // Let the last packets leave (the library sends 2048 samples at a time).
        if (t0 - a->feedStart > static_cast<double>(total) / kRate + 0.15) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (a->finished || a->stopSent) continue;
            a->stopSent = true;
          }
          Orva_StopTask(a->id);
        }
        continue;
      }
      // The position where the audio should be by now plus the lead: 0.5 s after the start, 0.6 s
      // of samples are due. A late round catches up by itself, since the amount follows from the
      // clock and not from the number of rounds.
      const uint64_t due = std::min<uint64_t>(
          total, static_cast<uint64_t>((t0 - a->feedStart + kAhead) * kRate));
      while (a->pushed < due) {
        const uint64_t n = std::min<uint64_t>(2048, due - a->pushed);
        block.resize(static_cast<size_t>(n));
        const size_t len = a->pcm->size();
        // The modulo joins the passes without a gap: with len 1000, pushed 900 and n 300, the
        // block takes samples 900 to 999 and then 0 to 199.
        for (uint64_t i = 0; i < n; ++i)
          block[static_cast<size_t>(i)] = (*a->pcm)[static_cast<size_t>((a->pushed + i) % len)];
        const int rc = Orva_SendAudioStreamProc(a->id, reinterpret_cast<unsigned char*>(block.data()),
                                                static_cast<int>(n * 2));
        // pushed has not moved, so the next round offers the same samples again and nothing is
        // lost.
        if (rc != 0) break;  // full or not yet broadcasting: next round
        a->pushed += n;
        packetsSent_ += n;
      }
    }
    CheckDeadlines();
    // A round lasts about 20 ms including its work; one that took longer is followed by the next
    // without a pause.
    const double left = 0.02 - (Steady() - t0);
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
  }
}

// Runs on the feeder thread after each round. Gathers log rows under mu_ and writes them after
// releasing it. A voice-alarm request past its deadline becomes "unconfirmed", which OnZoneStatus
// can still turn into a confirmed mode.
void Site::CheckDeadlines() {
  std::vector<std::tuple<std::string, std::optional<int>, std::string>> logs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = Now();
    for (auto& [id, s] : stations_) {
      if ((s.va == "requested-on" || s.va == "requested-off") && now > s.vaDeadline) {
        s.va = "unconfirmed";
        logs.emplace_back("va.unconfirmed", id,
                          s.config.name + " did not show voice-alarm mode " +
                              (s.vaWanted ? "on" : "off") + " in time");
        bus_->Publish("va", {{"device", id}, {"mode", s.va}, {"since", s.vaSince}});
      }
    }
    for (auto it = closeChecks_.begin(); it != closeChecks_.end();) {
      bool closed = true;
      for (const ZoneRef& r : it->zones) {
        auto st = stations_.find(r.device);
        // Closed means that the zones of the request all report source 0. A station that has left
        // the table cannot show this, so its check stays open until the deadline. Success removes
        // the check without a log row.
        if (st == stations_.end() || st->second.sources[r.zone - 1] != 0) closed = false;
      }
      if (closed) {
        it = closeChecks_.erase(it);
      } else if (now > it->deadline) {
        logs.emplace_back("zones.close_unconfirmed", std::nullopt,
                          "the stations still show a source in " + ZoneString(it->zones));
        it = closeChecks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [k, d, m] : logs) LogEvent(k, d, std::nullopt, "station", m);
}

void Site::Scheduler() {
  time_t last = time(nullptr);
  while (!stop_) {
    usleep(100000);
    const time_t now = time(nullptr);
    // Wakes ten times a second but acts only when the whole second has changed, so a rule is not
    // tested twice for the same second.
    if (now == last) continue;
    std::shared_ptr<const Config> cfg = config();
    std::vector<const ScheduleConfig*> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& s : cfg->schedules) {
        auto it = schedules_.find(s.name);
        if (it == schedules_.end() || !it->second.enabled) continue;
        // Tests the whole span since the last round and not just the present second. If starting
        // announcements took from 100 to 104, the seconds 101 to 104 are examined now. A schedule
        // is started once per round, however many of those seconds match.
        if (FiresBetween(it->second.cron, s.timezone, last, now)) {
          due.push_back(&s);
          it->second.last = static_cast<double>(now);
          it->second.next = static_cast<double>(NextRun(it->second.cron, s.timezone, now));
        }
      }
    }
    last = now;
    // Runs after the lock is released, because Announce takes mu_ itself. The pointers in due lead
    // into cfg, which this round keeps alive even if Apply installs a new configuration.
    for (const ScheduleConfig* s : due) {
      json out;
      ApiError err;
      if (!Announce(s->zones, s->message, {}, s->priority, s->volume, 1, "schedule:" + s->name,
                    &out, &err))
        LogEvent("schedule.failed", std::nullopt, std::nullopt, "schedule:" + s->name,
                 "schedule '" + s->name + "' could not start: " + err.message);
      json sj;
      if (ScheduleJson(s->name, &sj)) bus_->Publish("schedule", sj);
    }
  }
}

}  // namespace orvad
