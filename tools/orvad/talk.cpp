// Talks: a stream task into zones fed live by a client (the web console's
// push-to-talk sends its microphone over a WebSocket), instead of audio
// rendered before the start.

#include <algorithm>
#include <chrono>

#include "orvasdk.h"
#include "site.h"

namespace orvad {

namespace {

constexpr size_t kBlock = 2048;          // samples per call into the library
constexpr size_t kMaxQueued = 44100 * 2; // a talk is at most 2 s behind its client
constexpr double kTail = 0.15;           // lets the last packets leave before the stop

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Site::StartTalk(const std::vector<std::string>& zoneNames, int priority, int volume,
                     const std::string& actor, json* out, ApiError* err) {
  std::shared_ptr<const Config> cfg = config();
  auto a = std::make_shared<Announcement>();
  std::string error;
  if (!ResolveZones(zoneNames, *cfg, &a->zones, &error)) {
    *err = {400, error, "zones"};
    return false;
  }
  if (!libraryStarted_) {
    *err = {503, "the library is not running", ""};
    return false;
  }
  a->pcm = std::make_shared<const std::vector<int16_t>>();
  a->live = std::make_shared<Announcement::Live>();
  a->zoneNames = zoneNames;
  a->zoneString = ZoneString(a->zones);
  a->message = "talk";
  a->priority = priority;
  a->volume = volume;
  a->startedBy = actor;
  a->created = Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    a->id = NextTaskId();
    if (!a->id) {
      *err = {503, "no free task id", ""};
      return false;
    }
    tasks_[a->id] = a;
  }
  LogEvent("task.start", std::nullopt, a->id, actor,
           "talk " + std::to_string(a->id) + " into " + a->zoneString);  // the network loop asks
  return StartLibraryTask(*a, volume, priority, actor, "talk", out, err);
}

void Site::TalkAudio(int id, const int16_t* pcm, size_t samples) {
  std::shared_ptr<Announcement> a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second->live || it->second->finished) return;
    a = it->second;
  }
  std::lock_guard<std::mutex> lock(a->live->mu);
  if (a->live->ended) return;
  a->live->queue.insert(a->live->queue.end(), pcm, pcm + samples);
  if (a->live->queue.size() > kMaxQueued)  // the task cannot keep up: drop the oldest audio
    a->live->queue.erase(a->live->queue.begin(),
                         a->live->queue.begin() +
                             static_cast<std::ptrdiff_t>(a->live->queue.size() - kMaxQueued));
}

void Site::EndTalk(int id) {
  std::shared_ptr<Announcement> a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second->live) return;
    a = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(a->live->mu);
    if (a->live->ended) return;
    a->live->ended = true;
    a->live->endedAt = SteadyNow();
  }
  {
    // Never broadcast (queued behind a higher priority): the feeder does not
    // see it, so it stops here.
    std::lock_guard<std::mutex> lock(mu_);
    if (a->broadcasting || a->finished || a->stopSent) return;
    a->stopSent = true;
  }
  Orva_StopTask(a->id);
}

// On the feeder thread: hands the queued audio to the library in whole
// blocks (the rest once the client has ended), and stops the task after it.
void Site::FeedTalk(Announcement& a) {
  std::vector<int16_t> block;
  bool drained = false;
  double endedAt = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(a.live->mu);
      auto& q = a.live->queue;
      drained = a.live->ended && q.empty();
      endedAt = a.live->endedAt;
      if (q.empty() || (q.size() < kBlock && !a.live->ended)) break;
      const size_t n = std::min(kBlock, q.size());
      block.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (Orva_SendAudioStreamProc(a.id, reinterpret_cast<unsigned char*>(block.data()),
                                 static_cast<int>(block.size() * 2)) != 0)
      break;  // full or not yet broadcasting: next round
    std::lock_guard<std::mutex> lock(a.live->mu);
    auto& q = a.live->queue;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), q.size())));
    a.pushed += block.size();
    packetsSent_ += block.size();
  }
  if (!drained || SteadyNow() - endedAt < kTail) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (a.finished || a.stopSent) return;
    a.stopSent = true;
  }
  Orva_StopTask(a.id);
}

}  // namespace orvad
