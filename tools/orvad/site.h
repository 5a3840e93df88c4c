#pragma once
// The site as orvad sees it: the library host, the state model fed by the
// library's callbacks, announcements, schedules, and the stream of changes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "eventlog.h"
#include "schedule.h"

namespace orvad {

using json = nlohmann::json;

// Serialises without throwing on broken UTF-8 (it is replaced).
std::string Dump(const json& j);

// Every change as a numbered JSON frame, the last 10000 kept for replay.
class EventBus {
 public:
  uint64_t Publish(const std::string& type, json data);
  // Frames with seq > after, at most `max`; `lost` counts frames that were
  // already dropped from the ring.
  std::vector<std::shared_ptr<const std::string>> Since(uint64_t after, size_t max,
                                                        uint64_t* lost, uint64_t* last);
  uint64_t LastSeq();
  uint64_t Published() { return LastSeq(); }
  // Called after every publish (no lock held); must not block.
  void SetHook(std::function<void()> hook);

 private:
  std::shared_ptr<const std::function<void()>> hook_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> ring_;
  uint64_t firstSeq_ = 1;  // seq of ring_.front()
  uint64_t nextSeq_ = 1;
};

struct Station {
  DeviceConfig config;
  int state = -1;
  int fault = 0;
  int amplifiers[8] = {0};
  int zones[8] = {0};
  unsigned sources[8] = {0};
  int value5 = 0, value6 = 0;
  bool online = false;
  bool reported = false;
  double lastReport = 0;  // wall clock
  std::vector<int> volumes;
  double volumeTime = 0;
  int talkState = 0;  // paging stations
  // Voice-alarm mode: off, requested-on, on, requested-off, unconfirmed.
  std::string va = "off";
  double vaSince = 0, vaDeadline = 0;
  bool vaWanted = false;
};

struct Announcement {
  int id = 0;
  std::vector<std::string> zoneNames;
  std::vector<ZoneRef> zones;
  std::string zoneString;
  std::string message;
  int priority = 100, volume = 100, repeat = 1;
  std::string startedBy;
  double created = 0, ended = 0;
  std::string status = "queued";  // queued, broadcasting, stopping, ended, failed
  int taskStatus = 1;
  std::string error;
  std::shared_ptr<const std::vector<int16_t>> pcm;
  // Owned by the feeder thread.
  std::atomic<uint64_t> pushed{0};
  double feedStart = 0;  // steady seconds when broadcasting began
  bool stopSent = false;
  std::atomic<bool> broadcasting{false};
  std::atomic<bool> finished{false};
  // A talk (talk.cpp): its audio arrives from a client while it plays, and
  // `pcm` stays empty.
  struct Live {
    std::mutex mu;
    std::deque<int16_t> queue;
    bool ended = false;
    double endedAt = 0;
  };
  std::shared_ptr<Live> live;
};

struct Call {
  int terminal = 0;
  std::string state = "idle";
  int station = 0;
};

struct ApiError {
  int status = 400;
  std::string message;
  std::string field;
};

class Site {
 public:
  explicit Site(EventLog* log, EventBus* bus) : log_(log), bus_(bus) {}
  ~Site();

  // Starts the library with the configuration's settings and devices.
  bool Start(std::shared_ptr<const Config> config, std::string* error);
  // Takes a configuration without starting the library: the views work, the
  // actions answer 503 (for the request fuzzer).
  void UseConfig(std::shared_ptr<const Config> config);
  // Ends every task (exit packets and close requests), then the library.
  void Stop(double deadlineSeconds);
  // Takes a new configuration; settings that need a restart stay as they
  // were and are named in `notes`.
  void Apply(std::shared_ptr<const Config> config, std::vector<std::string>* notes);
  std::shared_ptr<const Config> config();
  EventLog* log() { return log_; }
  EventBus* bus() { return bus_; }

  json StatusJson();
  json DevicesJson();
  bool DeviceJson(int id, json* out);
  json ZonesJson();
  bool ZoneJson(const std::string& name, json* out);
  json MessagesJson();
  json AnnouncementsJson();
  bool AnnouncementJson(int id, json* out);
  json SchedulesJson();
  bool ScheduleJson(const std::string& name, json* out);
  json VaJson();
  json CallsJson();
  json MonitorJson();
  std::string Metrics();

  // Actions; false with `err` filled when refused.
  bool Announce(const std::vector<std::string>& zones, const std::string& message,
                const std::vector<Element>& elements, int priority, int volume, int repeat,
                const std::string& actor, json* out, ApiError* err);
  bool StopAnnouncement(int id, const std::string& actor, json* out, ApiError* err);
  bool SetVolume(int device, const std::vector<int>& volumes, const std::string& actor,
                 ApiError* err);
  bool SetZoneVolume(const std::string& name, int volume, const std::string& actor,
                     ApiError* err);
  bool GetVolume(int device, json* out, ApiError* err);
  bool CloseZones(const std::vector<std::string>& zones, const std::string& actor, ApiError* err);
  bool SetVa(bool enabled, const std::vector<int>& stations, int priority,
             const std::string& actor, json* out, ApiError* err);
  bool Invite(int terminal, int station, const std::string& actor, json* out, ApiError* err);
  bool Accept(int terminal, const std::string& actor, json* out, ApiError* err);
  bool HangUp(int terminal, const std::string& actor, json* out, ApiError* err);
  bool Monitor(int device, int zone, bool enable, json* out, ApiError* err);
  bool SetScheduleEnabled(const std::string& name, bool enabled, const std::string& actor,
                          json* out, ApiError* err);
  bool RunSchedule(const std::string& name, const std::string& actor, json* out, ApiError* err);
  // Talks (talk.cpp): a stream task fed with a client's 16-bit mono PCM at
  // 44.1 kHz as it arrives; EndTalk lets the queued audio out, then stops it.
  bool StartTalk(const std::vector<std::string>& zones, int priority, int volume,
                 const std::string& actor, json* out, ApiError* err);
  void TalkAudio(int id, const int16_t* pcm, size_t samples);
  void EndTalk(int id);

  void LogEvent(const std::string& kind, std::optional<int> device, std::optional<int> task,
                const std::string& actor, const std::string& message, bool sync = false);

  // Audio of monitored zones, on the library's receiving threads.
  std::function<void(int device, int zone, const unsigned char* pcm, int length)> onMonitorAudio;
  std::atomic<uint64_t> apiRequests{0}, apiErrors{0}, authFailures{0};
  std::atomic<int> streamClients{0};

  // Library callbacks.
  void OnZodStatus(int id, int state, int fault, int* amps, int v5, int v6);
  void OnZoneStatus(int id, int* zones, unsigned* sources);
  void OnVolume(int id, int* volumes);
  void OnTask(int id, int status);
  void OnVumaStatus(int id, int state, int talk, int w1, int b, int w2);
  void OnIntercom(int station, int terminal, int message);
  void OnMonitor(int id, int zone, unsigned char* audio, int length);

 private:
  json StationJson(const Station& s) const;
  json AnnouncementJsonLocked(const Announcement& a) const;
  bool StartLibraryTask(Announcement& a, int volume, int priority, const std::string& actor,
                        const std::string& what, json* out, ApiError* err);
  json ScheduleJsonLocked(const std::string& name) const;
  json MemberJson(const ZoneRef& r) const;
  void RegisterDevices(const Config& cfg, const Config* old);
  void Feeder();
  void FeedTalk(Announcement& a);
  void Scheduler();
  void CheckDeadlines();
  int NextTaskId();
  void Finish(Announcement& a, const std::string& status, const std::string& why);

  EventLog* log_;
  EventBus* bus_;
  std::mutex mu_;
  std::shared_ptr<const Config> config_;
  std::map<int, Station> stations_;
  std::map<int, std::shared_ptr<Announcement>> tasks_;  // by id, running and recent
  std::deque<int> finishedOrder_;
  std::map<int, Call> calls_;
  std::map<ZoneRef, int> monitors_;  // monitored zones
  struct ScheduleState {
    bool enabled = true;
    double next = 0, last = 0;
    Cron cron;
  };
  std::map<std::string, ScheduleState> schedules_;
  struct CloseCheck {
    std::vector<ZoneRef> zones;
    double deadline;
    std::string actor;
  };
  std::vector<CloseCheck> closeChecks_;
  int nextTask_ = 1;
  double started_ = 0;
  std::atomic<uint64_t> packetsSent_{0}, tasksStarted_{0}, tasksFailed_{0};
  std::atomic<bool> stop_{false};
  std::thread feeder_, scheduler_;
  bool libraryStarted_ = false;
};

}  // namespace orvad
