// The subcommands of orvactl. Each registers the installation, does its one
// job through the public API, and returns an exit code (host.h).
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host.h"
#include "orvasdk.h"
#include "audio.h"

namespace orvactl {

namespace {

// Rate of the PCM the command handlers here work in: sources are read, files are saved and
// durations are computed at 44100 samples a second, mono, 16-bit. Only PushStream can send at
// another rate, and it converts on the way out, so a count of samples read divided by kRate stays
// a time in seconds.
const int kRate = 44100;
// 44100 / 50 = 882 samples, or 1764 bytes. PushStream and Talk hand over one block per 20 ms
// period, so this size and the 20 given to Orva_SleepEnd have to change together.
const int kBlockSamples = kRate / 50;  // 20 ms

using Clock = std::chrono::steady_clock;

// Reads an optional whole-number option. The fallback is not checked against lo and hi, so a
// caller can pass a value outside the range to mean "not given": --remove allows 1 to 99999 and
// falls back to 0, --state allows 0 to 255 and falls back to -1. On false only *error is meant to
// be used.
bool Number(const Args& a, const std::string& name, long lo, long hi, int fallback, int* out,
            std::string* error) {
  if (!a.Has(name)) {
    *out = fallback;
    return true;
  }
  if (ParseInt(a.Get(name), lo, hi, out)) return true;
  *error = "bad " + name + " '" + a.Get(name) + "' (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
  return false;
}

// Reads an optional duration. Zero is refused when typed but accepted as a fallback, which lets
// status, page and play-files treat 0 as "option absent".
bool Seconds(const Args& a, const std::string& name, double fallback, double max, double* out,
             std::string* error) {
  *out = fallback;
  if (!a.Has(name)) return true;
  const std::string text = a.Get(name);
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // strtod on an empty text leaves end at the terminator, so emptiness needs its own test. Writing
  // !(v > 0) instead of v <= 0 also turns away "nan", for which every comparison is false; "inf"
  // fails on v > max. Text left after the number, as in "5s", fails on *end.
  if (text.empty() || *end != '\0' || !(v > 0) || v > max) {
    *error = "bad " + name + " '" + a.Get(name) + "' (0 to " + std::to_string(int(max)) + " s)";
    return false;
  }
  *out = v;
  return true;
}

// Like Number, but for a required argument. It indexes a.positional without a size check, so the
// caller must know that argument i exists, either from the counts in its row of Commands() or from
// its own test of the size.
bool Positional(const Args& a, size_t i, const std::string& what, long lo, long hi, int* out,
                std::string* error) {
  if (ParseInt(a.positional[i], lo, hi, out)) return true;
  *error = "bad " + what + " '" + a.positional[i] + "' (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
  return false;
}

// A started library for one command, stopped when the command ends.
struct Session {
  // Result of StartHost: kOk, or the exit code the command should return at once. Handlers build
  // the Session after checking their arguments, so a usage error never starts the library.
  int rc;
  explicit Session(const Installation& inst) : rc(StartHost(inst)) {}
  // Runs on every return path, also when StartHost failed. Locals declared before the Session
  // outlive it, which is why recorders, files and mutexes used by audio callbacks are declared
  // above it in the handlers.
  ~Session() { StopHost(); }
};

// Turns a station's state number into the text of the status table. States 1 to 3 share one text,
// and an unlisted number is printed as it is, for example "state 7", so a new value stays visible.
std::string StateText(int state) {
  switch (state) {
    case -1: return "no report";
    case 0: return "offline";
    case 1: case 2: case 3: return "online";
    case 4: return "online/idle";
    default: return "state " + std::to_string(state);
  }
}

// States 1 to 4 count as online, the same ones StateText prints as "online" or "online/idle". A
// station with no report (-1) and one that is offline (0) both fail.
bool Online(int state) { return state >= 1 && state <= 4; }

// Waits until every listed zone control station reported online.
bool WaitOnline(const std::set<int>& ids, int ms) {
  // The condition holds only when all ids are online at the same moment; a station that came up
  // and dropped again makes it false. With an empty set the loop finds nothing missing, so the
  // wait is satisfied at the first check.
  return WaitEvents(
      [&](Events& e) {
        for (int id : ids) {
          auto it = e.stations.find(id);
          if (it == e.stations.end() || !Online(it->second.state)) return false;
        }
        return true;
      },
      ms);
}

// Lists the devices to wait for before a task starts on these zones. It reads the string
// ParseZones produced, not what the user typed.
std::set<int> StationsOf(const std::string& zones, const Installation& inst) {
  std::set<int> ids;
  // "FFFFFF" stands for all zones and is not an id with a mask, so it must be handled before the
  // group loop, which would read it as station 0xFFFF.
  if (zones == "FFFFFF") {
    for (const DeviceEntry& d : inst.devices)
      if (d.type == 0 || d.type == 1) ids.insert(d.id);
    return ids;
  }
  // Each group is four hex digits of station id and two of zone mask, followed by one separator,
  // hence the step of 7. "000C05" gives id 0x000C = 12. The test i + 6 <= size stops before an
  // incomplete group, and the last group needs no separator.
  for (size_t i = 0; i + 6 <= zones.size(); i += 7) {
    const int id = static_cast<int>(strtol(zones.substr(i, 4).c_str(), nullptr, 16));
    const DeviceEntry* d = inst.Find(id);
    // Ids that the installation lacks are dropped, and so are type 9 devices, the type CmdVirtual
    // registers for itself. Neither is waited for, so they cannot hold up the start of a task.
    if (d && d->type != 9) ids.insert(id);
  }
  return ids;
}

// The --wait time in seconds, 5 when it is not given. Callers scale it themselves: station waits
// multiply by 1000 to get milliseconds, and CmdCall allows four times as long for a call to be
// taken.
int WaitSeconds(const Args& a) { return a.Has("--wait") ? atoi(a.Get("--wait").c_str()) : 5; }

using orvaaudio::ErrorKind;
using orvaaudio::Source;

// A source that fails while being read ends the command with kNoAnswer if its device failed, and
// with kFile for any other kind of error.
int SourceExit(ErrorKind kind) { return kind == ErrorKind::kDevice ? kNoAnswer : kFile; }

// Reads an optional decimal number within lo to hi, both ends included. Its message leaves the
// range out, so each caller appends one with the unit, such as " (20 to 20000 Hz)".
bool Fraction(const Args& a, const std::string& name, double lo, double hi, double fallback,
              double* out, std::string* error) {
  *out = fallback;
  if (!a.Has(name)) return true;
  const std::string text = a.Get(name);
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // Negating the whole range test makes "nan" fail, since neither comparison holds for it. As in
  // Seconds, the empty text needs a separate test because strtod stops at its terminator.
  if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) {
    *error = "bad " + name + " '" + text + "'";
    return false;
  }
  *out = v;
  return true;
}

// A tone as asked by --tone, --seconds and --level.
int ToneSource(const Args& a, double defaultSeconds, std::unique_ptr<Source>* out) {
  std::string error;
  double seconds = 0;
  // The caller chooses the default length: 3 s for play, and the length of the call for CmdCall,
  // so that a tone lasts as long as the conversation.
  if (!Seconds(a, "--seconds", defaultSeconds, 3600, &seconds, &error)) return Fail(kUsage, error);
  double hz = 1000, level = 0.5;
  if (!Fraction(a, "--tone", 20, 20000, 1000, &hz, &error))
    return Fail(kUsage, error + " (20 to 20000 Hz)");
  // The lower limit of 1e-6 keeps a level of exactly 0 out, while the message rounds it to 0.
  if (!Fraction(a, "--level", 1e-6, 1, 0.5, &level, &error)) return Fail(kUsage, error + " (0 to 1)");
  *out = orvaaudio::Tone(hz, seconds, level);
  return kOk;
}

// Shared by play, where the option is --speech-rate because --rate sets the sample rate, and by
// say, where --rate itself means words a minute. The name is a parameter so that the error shows
// the option the user typed.
int SpeechRate(const Args& a, const std::string& name, int* wpm) {
  std::string error;
  if (!Number(a, name, 80, 450, 175, wpm, &error)) return Fail(kUsage, error + " words a minute");
  return kOk;
}

// The audio play sends: a sequence of a chime, files and spoken texts in the
// order given (the chime first), or a tone. Every element is opened before
// the library starts, so a bad one leaves nothing running.
int BuildSequence(const Args& a, std::unique_ptr<Source>* out) {
  std::string error;
  // Any one of these makes a sequence; a lone --chime is enough. With none of them the result is a
  // tone, so play with only --zones sends the default 1000 Hz for 3 s.
  const bool elements = a.Has("--wav") || a.Has("--say") || a.Has("--chime");
  if (elements && a.Has("--tone")) return Fail(kUsage, "give --wav, --say or --tone, not both");
  if (!elements) return ToneSource(a, 3.0, out);
  double gap = 0;
  if (!Fraction(a, "--gap", 0, 60, 0.5, &gap, &error)) return Fail(kUsage, error + " (0 to 60 s)");
  orvaaudio::Voice voice;
  voice.name = a.Get("--voice", "en");
  if (int rc = SpeechRate(a, "--speech-rate", &voice.wordsPerMinute)) return rc;
  std::unique_ptr<orvaaudio::Sequence> seq(new orvaaudio::Sequence(gap));
  std::vector<std::pair<std::string, std::string>> order;
  // The chimes are put at the front, wherever they stood on the command line, and files and texts
  // follow in typed order. "--say A --chime C --wav B" becomes C, A, B. The loop reads a.ordered
  // because a lookup by name gives neither the order nor the repeats.
  for (const auto& o : a.ordered)
    if (o.first == "--chime") order.insert(order.begin(), o);
  // At this point order holds nothing but chimes, so the count finds a repeated --chime.
  if (std::count_if(order.begin(), order.end(), [](const std::pair<std::string, std::string>& o) {
        return o.first == "--chime";
      }) > 1)
    return Fail(kUsage, "give one --chime");
  for (const auto& o : a.ordered)
    if (o.first == "--wav" || o.first == "--say") order.push_back(o);
  // Opens or synthesizes each element now. The first failure returns kFile, and the elements
  // already added are released along with seq. *out is set only when the whole sequence is ready.
  for (const auto& o : order) {
    std::unique_ptr<Source> element;
    if (o.first == "--say") {
      element = orvaaudio::Speak(o.second, voice, &error);
    } else {
      ErrorKind kind = ErrorKind::kFile;
      element = orvaaudio::OpenFile(o.second, &error, &kind);
    }
    if (!element) return Fail(kFile, error);
    seq->Add(std::move(element));
  }
  *out = std::move(seq);
  return kOk;
}

// The whole of a source in memory, for a command that sends it as it is.
int LoadAll(std::unique_ptr<Source> source, std::vector<int16_t>* pcm) {
  std::vector<int16_t> block(4096);
  long n;
  while ((n = source->Read(block.data(), block.size())) > 0)
    pcm->insert(pcm->end(), block.begin(), block.begin() + n);
  if (n < 0) return Fail(SourceExit(source->errorKind()), source->error());
  return kOk;
}

// The audio call sends: a file of any format, or a tone.
int LoadAudio(const Args& a, double defaultSeconds, std::vector<int16_t>* pcm) {
  std::string error;
  if (a.Has("--wav") && a.Has("--tone")) return Fail(kUsage, "give --wav or --tone, not both");
  std::unique_ptr<Source> source;
  if (a.Has("--wav")) {
    source = orvaaudio::OpenFile(a.Get("--wav"), &error);
    if (!source) return Fail(kFile, error);
  } else if (int rc = ToneSource(a, defaultSeconds, &source)) {
    return rc;
  }
  return LoadAll(std::move(source), pcm);
}

// One updating line on a terminal: elapsed / total time (or the elapsed
// time of a live input) and the level; nothing when stderr is not a terminal.
class ProgressLine {
 public:
  // Keeps the pointer and not a copy, so the text must outlive the object; the callers pass string
  // literals. Whether stderr is a terminal is decided once, here.
  explicit ProgressLine(const char* what) : what_(what), tty_(isatty(2) != 0) {}
  ~ProgressLine() { Done(); }
  void Show(double done, double total, double db) {
    if (!tty_) return;
    char time[64];
    // A total of 0 or less means the length is unknown, as for a page without --seconds, and only
    // the elapsed time is shown.
    if (total > 0) snprintf(time, sizeof time, "%6.1f / %.1f s", done, total);
    else snprintf(time, sizeof time, "%6.1f s", done);
    // The carriage return rewrites the same line, and the escape sequence after the text clears
    // the rest of it, so a shorter text leaves no tail of a longer one.
    fprintf(stderr, "\r%s %s %s\033[K", what_, time, orvaaudio::MeterText(db).c_str());
    fflush(stderr);
    shown_ = true;
  }
  // Ends the updating line so that the next message starts on its own line. It must be called
  // before an error is printed while the line is showing. A second call does nothing, since shown_
  // is cleared, which is why the destructor can call it again.
  void Done() {
    if (shown_) fputs("\n", stderr);
    shown_ = false;
  }

 private:
  const char* what_;
  bool tty_;
  bool shown_ = false;
};

// Pushes a source into a broadcasting task in 20 ms blocks paced by the
// library, saving what it sends at 44.1 kHz when asked. Returns kOk (also
// when a stop signal ended it early) or an exit code after printing why.
int PushStream(int task, Source& source, int rate, orvaaudio::WavWriter* save,
               const char* what) {
  // Record that the library's sleep calls keep between periods. It is cleared before the first use
  // and must last for the whole loop, so it is not declared inside it.
  ORVA_SLEEP_RECORD beat;
  memset(&beat, 0, sizeof beat);
  const double total = source.Seconds();
  std::unique_ptr<orvaaudio::Resampler> down;
  // Without a resampler the blocks go through unchanged. With one, the source is still read at
  // 44.1 kHz, and only what lands in pending has the lower rate.
  if (rate != kRate) down.reset(new orvaaudio::Resampler(kRate, rate));
  // Samples in 20 ms at the sending rate: 882 at 44100 and 441 at 22050. The block that is read
  // always has room for 882, since reading happens before the conversion.
  const size_t sendBlock = static_cast<size_t>(rate / 50);
  // pending holds samples ready to send that the library has not taken yet. The resampler need not
  // return exactly one send block per block read, so the surplus waits here for the next period.
  std::vector<int16_t> block(kBlockSamples), pending;
  size_t read = 0;
  bool ended = false;
  int refusedInARow = 0, blocks = 0;
  double level = -96;
  ProgressLine progress(what);
  while (!Interrupted()) {
    Orva_SleepStart(&beat);
    // Reads until one send block is ready or the source ends. After a refused block pending is
    // still full, so nothing more is read and pending does not grow while the library is busy.
    while (pending.size() < sendBlock && !ended) {
      const long n = source.Read(block.data(), block.size());
      if (n < 0) {
        progress.Done();
        return Fail(SourceExit(source.errorKind()), source.error());
      }
      if (n == 0) {
        ended = true;
        // The resampler may still hold the last samples; without the flush the end of the audio
        // would be lost. This happens once, because ended keeps the loop from reading again.
        if (down) down->Flush(&pending);
        break;
      }
      const size_t got = static_cast<size_t>(n);
      read += got;
      level = orvaaudio::PeakDb(block.data(), got);
      // Saves the block before conversion, so the file is at 44.1 kHz whatever the sending rate
      // is.
      if (save && !save->Write(block.data(), got)) {
        progress.Done();
        return Fail(kFile, "write error on --save");
      }
      if (down) down->Process(block.data(), got, &pending);
      else pending.insert(pending.end(), block.begin(), block.begin() + n);
    }
    // End of the source alone is not enough to stop: pending may hold several blocks or part of
    // one, and those go out first.
    if (pending.empty() && ended) break;
    // The last block may be shorter than sendBlock. The library is given a length in bytes, hence
    // n * 2 for 16-bit samples.
    const size_t n = std::min(sendBlock, pending.size());
    const int rc = Orva_SendAudioStreamProc(task, reinterpret_cast<unsigned char*>(pending.data()),
                                            static_cast<int>(n * 2));
    if (rc == 0) {
      // Samples leave pending only once the library has accepted them. After a -1 the same samples
      // are offered again in the next period, so nothing is skipped or sent twice.
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
      refusedInARow = 0;
    } else if (rc != -1 || ++refusedInARow > 250) {
      // -1 is a full buffer (retried next period); -2 and -3 mean the task ended.
      progress.Done();
      return Refused("Orva_SendAudioStreamProc(" + std::to_string(task) + ")", rc,
                     rc == -1 ? "the buffer stays full" : "the task is not broadcasting");
    }
    // Updates the line every fifth period, about ten times a second. The time shown is audio read
    // from the source, which runs slightly ahead of what has been sent.
    if (++blocks % 5 == 0) progress.Show(static_cast<double>(read) / kRate, total, level);
    Orva_SleepEnd(20, &beat);
  }
  // The sender codes whole 2048-sample frames: flush the last one with silence.
  std::vector<int16_t> tail(rate == kRate ? 2048 : 1024, 0);
  if (!Interrupted())
    Orva_SendAudioStreamProc(task, reinterpret_cast<unsigned char*>(tail.data()),
                             static_cast<int>(tail.size() * 2));
  progress.Show(static_cast<double>(read) / kRate, total, level);
  return kOk;
}

// Prefers the status last reported by an event and asks the library only when no event for the
// task has arrived. An error carried by an event can thus still be shown when a direct query no
// longer gives it.
int TaskStatusNow(int task) {
  std::lock_guard<std::mutex> lock(TheEvents().mutex);
  auto it = TheEvents().tasks.find(task);
  return it == TheEvents().tasks.end() ? Orva_GetTaskStatus(task) : it->second;
}

// Waits for a started task to broadcast; returns kOk or an exit code.
int WaitBroadcasting(int task, int ms) {
  // Ends the wait at status 2, broadcasting, or at a negative status, an error, so a failed start
  // does not use up the whole time. The result is ignored because the status is queried again
  // below.
  WaitEvents(
      [&](Events& e) {
        auto it = e.tasks.find(task);
        return it != e.tasks.end() && (it->second == 2 || it->second < 0);
      },
      ms);
  const int status = Orva_GetTaskStatus(task);
  if (status == 2) return kOk;
  // A stop signal also ends the wait. This returns a nonzero code without printing; callers must
  // test Interrupted() first and then stop the task as on a normal end.
  if (Interrupted()) return kNoAnswer;
  const int seen = TaskStatusNow(task);
  // A negative status from an event explains the failure better than the current one, so it is
  // preferred for the message.
  return Fail(kNoAnswer, "task " + std::to_string(task) + " did not start: " +
                             TaskStatusText(seen < 0 ? seen : status));
}

// Asks for the stop, then waits up to 3 s for the event with status 0 before printing. A refusal,
// for example for a task that does not exist, is printed and its code returned without any wait.
int StopAndReport(int task) {
  const int rc = Orva_StopTask(task);
  if (rc != 0) return Refused("Orva_StopTask(" + std::to_string(task) + ")", rc);
  WaitEvents(
      [&](Events& e) {
        auto it = e.tasks.find(task);
        return it != e.tasks.end() && it->second == 0;
      },
      3000, false);
  printf("task %d stopped\n", task);
  return kOk;
}

// ---------------------------------------------------------------------------

int CmdDevices(const Installation& inst, const Args& a) {
  std::string error;
  int remove = 0;
  // The fallback 0 lies below the allowed range, so remove is nonzero exactly when the option was
  // given, and the tests below can use it as a flag.
  if (!Number(a, "--remove", 1, 99999, 0, &remove, &error)) return Fail(kUsage, error);
  if (remove && !inst.Find(remove)) return Fail(kUsage, "unknown device " + a.Get("--remove"));
  Session s(inst);
  if (s.rc) return s.rc;
  if (remove && Orva_RemoveDevice(remove) != 0)
    return Refused("Orva_RemoveDevice(" + std::to_string(remove) + ")", -1);
  // The first call, without a buffer, gives the length of the list. The second fills a buffer one
  // byte longer, to leave room for the terminator, and the resize then cuts that byte off so the
  // loop sees only the list.
  const int size = Orva_GetDeviceList(nullptr, 0);
  if (size < 0) return Refused("Orva_GetDeviceList", size);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  Orva_GetDeviceList(&text[0], size + 1);
  text.resize(static_cast<size_t>(size));
  printf("%-6s %-9s %s\n", "ID", "TYPE", "ADDRESS");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    // Entries are separated by ';'. The last one may lack it, in which case it runs to the end of
    // the text.
    if (end == std::string::npos) end = text.size();
    int id = 0, type = 0;
    char ip[64] = "";
    // An entry is "id type address". Two converted fields are enough, so a device without an
    // address is listed with an empty column; an entry with fewer is skipped. The width 63 leaves
    // room for the terminator in ip[64].
    if (sscanf(text.substr(start, end - start).c_str(), "%d %d %63s", &id, &type, ip) >= 2)
      printf("%-6d %-9s %s\n", id, TypeName(type).c_str(), ip);
    start = end + 1;
  }
  return kOk;
}

// Prints one row per zone control station and paging station, in the order of the installation;
// other types get no row. The lock is held for the whole table so that all rows come from one
// state of the events, and the caller must not hold it already.
void PrintStatusTable(const Installation& inst) {
  Events& e = TheEvents();
  std::lock_guard<std::mutex> lock(e.mutex);
  printf("%-6s %-8s %-12s %-5s %-17s %s\n", "ID", "TYPE", "STATE", "FAULT", "AMPLIFIERS",
         "ZONES 1-8 (state)");
  for (const DeviceEntry& d : inst.devices) {
    if (d.type == 0 || d.type == 1) {
      auto it = e.stations.find(d.id);
      // A station that has not reported yet gets a default StationState, so it still has its row
      // and a missing device is noticed.
      StationState s = it == e.stations.end() ? StationState() : it->second;
      std::string amps, zones;
      for (int i = 0; i < 8; ++i) {
        amps += std::to_string(s.amplifiers[i]) + (i < 7 ? " " : "");
        char z[8];
        // The mask keeps one byte, so a value is always printed as two hex digits. Together with
        // an optional space and the terminator that fits z[8].
        snprintf(z, sizeof z, "%02X%s", s.zones[i] & 0xFF, i < 7 ? " " : "");
        zones += z;
      }
      printf("%-6d %-8s %-12s %-5d %-17s %s\n", d.id, TypeName(d.type).c_str(),
             StateText(s.state).c_str(), s.fault, amps.c_str(), zones.c_str());
    } else if (d.type == 2) {
      // Looks the station up with find and not with [], which would insert an entry and make a
      // silent paging station look as if it had reported.
      auto it = e.paging.find(d.id);
      const int state = it == e.paging.end() ? -1 : it->second.state;
      const char* text = state < 0 ? "no report" : state == 0 ? "offline" : "online";
      printf("%-6d %-8s %-12s talk=%d\n", d.id, "vuma", text,
             it == e.paging.end() ? 0 : it->second.talkState);
    }
  }
  fflush(stdout);
}

int CmdStatus(const Installation& inst, const Args& a) {
  std::string error;
  double watch = 0;
  // A typed 0 is refused, so watch is 0 only without --watch, and watch <= 0 below selects the
  // single table.
  if (!Seconds(a, "--watch", 0, 86400, &watch, &error)) return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  std::set<int> ids;
  for (const DeviceEntry& d : inst.devices)
    if (d.type == 0 || d.type == 1) ids.insert(d.id);
  // Only zone control stations decide the exit code. It is fixed here, before the wait for the
  // paging stations, whose absence shows in the table as "no report" but does not change the
  // result.
  const bool all = WaitOnline(ids, WaitSeconds(a) * 1000);
  // Paging stations come in the library's full report, every 5 s.
  std::set<int> paging;
  for (const DeviceEntry& d : inst.devices)
    if (d.type == 2) paging.insert(d.id);
  if (!paging.empty() && watch <= 0)
    WaitEvents(
        [&](Events& e) {
          for (int id : paging)
            if (!e.paging.count(id)) return false;
          return true;
        },
        5500);
  if (watch <= 0) {
    PrintStatusTable(inst);
    return all ? kOk : kNoAnswer;
  }
  const bool tty = isatty(1) != 0;
  // The end is counted from the first table, after the waiting for stations, so "--watch 10" shows
  // ten seconds of tables.
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(watch * 1000));
  // The table is printed at least once, even when the time is shorter than a second. On a terminal
  // each one clears the screen and starts at the top; in a file or pipe a "--" line separates
  // them.
  do {
    if (tty) printf("\033[H\033[2J");
    else printf("--\n");
    PrintStatusTable(inst);
  } while (Pause(1000) && Clock::now() < end);
  return kOk;
}

// The task options of play, say and page, checked before any audio is opened.
struct StreamOptions {
  // zones and extra hold the form ParseZones produces, not the text the user typed. extra stays
  // empty without --add-zones, and RunStream takes that as "nothing to add".
  std::string zones, extra;
  int task = 1, volume = 100, priority = 100, recovery = 0, dry = 0;
};

int ParseStreamOptions(const Installation& inst, const Args& a, const char* command,
                       StreamOptions* o) {
  std::string error;
  if (!a.Has("--zones")) return Fail(kUsage, std::string(command) + " needs --zones");
  if (!ParseZones(a.Get("--zones"), inst, &o->zones, &error)) return Fail(kUsage, error);
  // The chain stops at the first bad option, so error describes exactly that one.
  if (!Number(a, "--task", 1, 50000, 1, &o->task, &error) ||
      !Number(a, "--volume", 0, 100, 100, &o->volume, &error) ||
      !Number(a, "--priority", 56, 255, 100, &o->priority, &error) ||
      !Number(a, "--recovery", 0, 1, 0, &o->recovery, &error) ||
      !Number(a, "--dry-contact", 0, 1, 0, &o->dry, &error))
    return Fail(kUsage, error);
  if (a.Has("--add-zones") && !ParseZones(a.Get("--add-zones"), inst, &o->extra, &error))
    return Fail(kUsage, error);
  return kOk;
}

// Starts the stream task and waits until it broadcasts; *started tells
// whether it did (a stop signal may come first: no task, no error).
int StartStreamTask(const Installation& inst, const Args& a, StreamOptions& o, bool* started) {
  *started = false;
  const std::set<int> stations = StationsOf(o.zones, inst);
  // A missing station only gives a warning: the task is started all the same and reaches the
  // stations that are there. After a stop signal the warning would mislead, so it is left out.
  if (!WaitOnline(stations, WaitSeconds(a) * 1000) && !Interrupted())
    fprintf(stderr, "orvactl: warning: not every station of the zones is online\n");
  if (Interrupted()) return kOk;
  // The library takes a pointer to non-const characters, so the string's own buffer is passed.
  // That is why the options come in by non-const reference.
  const int rc = Orva_StartAudioStreamTask(o.task, o.volume, o.priority, o.recovery, &o.zones[0],
                                           o.dry);
  if (rc != 0)
    return Refused("Orva_StartAudioStreamTask(" + std::to_string(o.task) + ")", rc,
                   rc == -2 ? "the task is already running"
                            : rc == -3 ? "no free channel" : "");
  // From here on the task exists, so both failing paths must stop it. After a stop signal the stop
  // is reported and normally gives kOk with *started still false; after a failed start the code of
  // the wait is kept and the result of the stop is ignored.
  if (int w = WaitBroadcasting(o.task, 8000)) {
    if (Interrupted()) return StopAndReport(o.task);
    Orva_StopTask(o.task);
    return w;
  }
  printf("task %d broadcasting into %s\n", o.task, o.zones.c_str());
  fflush(stdout);
  *started = true;
  return kOk;
}

// Plays a source as a stream task from start to stop; any failure or stop
// signal on the way stops the task before returning.
int RunStream(const Installation& inst, const Args& a, StreamOptions& o, Source& source,
              int rate, const char* what) {
  std::string error;
  orvaaudio::WavWriter saved;
  // The file is opened before the library starts, so a path that cannot be written ends the
  // command with no task begun.
  if (a.Has("--save") && !saved.Open(a.Get("--save"), kRate, 1, &error))
    return Fail(kFile, error);
  Session s(inst);
  if (s.rc) return s.rc;
  // The format is set only for the lower rate, and before the task starts, since PushStream then
  // sends 22.05 kHz samples from its first block.
  if (rate != kRate && Orva_SetAudioStreamFormat(1) != 0)
    return Refused("Orva_SetAudioStreamFormat(1)", -1);
  bool started = false;
  // Two different ends: a nonzero code is a failure that has already been printed, while kOk with
  // started false means a stop signal came first and there is nothing to play.
  if (int rc = StartStreamTask(inst, a, o, &started)) return rc;
  if (!started) return kOk;
  // The zones are added from a second thread because this one is busy feeding audio: a pause of 1
  // s here would leave the task without samples.
  std::unique_ptr<std::thread> adder;
  const int task = o.task;
  const std::string extra = o.extra;
  if (!extra.empty()) {
    // Captures copies of the task id and the zones, so the thread shares none of the options. A
    // refusal is printed but does not change the exit code, and the audio plays on in the first
    // zones.
    adder.reset(new std::thread([task, extra] {
      if (!Pause(1000)) return;
      const int r = Orva_AddZones(task, extra.c_str());
      if (r != 0) Refused("Orva_AddZones(" + std::to_string(task) + ")", r);
      else printf("added zones %s\n", extra.c_str());
    }));
  }
  int rc = PushStream(task, source, rate, saved.is_open() ? &saved : nullptr, what);
  // Joined before the task is stopped, so that the zones are never added to a task already stopped
  // here. For audio shorter than the 1 s pause, this wait extends the broadcast until the zones
  // have been added.
  if (adder) adder->join();
  // Leaves 200 ms between the last block and the stop, but only after a push that succeeded; after
  // an error the task is stopped without delay.
  if (rc == kOk) Pause(200);
  const int stop = StopAndReport(task);
  // Close comes before the test of rc, so the file is closed whatever happened. A write error
  // counts only when nothing failed earlier, so the first failure decides the exit code.
  if (saved.is_open() && !saved.Close() && rc == kOk) rc = Fail(kFile, a.Get("--save") + ": write error");
  return rc ? rc : stop;
}

int CmdPlay(const Installation& inst, const Args& a) {
  std::string error;
  StreamOptions o;
  if (int rc = ParseStreamOptions(inst, a, "play", &o)) return rc;
  int rate = kRate;
  // The range check accepts values in between, such as 32000, so the second test narrows it to the
  // two rates PushStream can send.
  if (!Number(a, "--rate", 22050, 44100, kRate, &rate, &error) || (rate != 22050 && rate != kRate))
    return Fail(kUsage, "bad --rate '" + a.Get("--rate") + "' (44100 or 22050)");
  std::unique_ptr<Source> source;
  // The options are checked first and the audio is built second: a wrong zone is reported at once,
  // without waiting for speech to be synthesized.
  if (int rc = BuildSequence(a, &source)) return rc;
  return RunStream(inst, a, o, *source, rate, "play");
}

int CmdSay(const Installation& inst, const Args& a) {
  std::string error;
  StreamOptions o;
  if (int rc = ParseStreamOptions(inst, a, "say", &o)) return rc;
  if (!a.Has("--text")) return Fail(kUsage, "say needs --text");
  orvaaudio::Voice voice;
  voice.name = a.Get("--voice", "en");
  if (int rc = SpeechRate(a, "--rate", &voice.wordsPerMinute)) return rc;
  std::unique_ptr<Source> speech = orvaaudio::Speak(a.Get("--text"), voice, &error);
  if (!speech) return Fail(kFile, error);
  // Speech is always sent at kRate; the command's --rate option has already been used as the
  // speaking speed.
  return RunStream(inst, a, o, *speech, kRate, "say");
}

// Wall-clock time in seconds, used for the time stamps of CmdPage. The length of the page is
// measured with the steady Clock instead, so setting the system time does not shorten or lengthen
// it.
double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

int CmdPage(const Installation& inst, const Args& a) {
  std::string error;
  StreamOptions o;
  if (int rc = ParseStreamOptions(inst, a, "page", &o)) return rc;
  double seconds = 0;
  if (!Seconds(a, "--seconds", 0, 86400, &seconds, &error)) return Fail(kUsage, error);
  const std::string device = a.Get("--input", "default");
  // The unique_ptr closes the timing file on every return, and starting out null it closes nothing
  // when --timing is absent.
  std::unique_ptr<FILE, int (*)(FILE*)> timing(nullptr, fclose);
  if (a.Has("--timing")) {
    timing.reset(fopen(a.Get("--timing").c_str(), "w"));
    if (!timing) return Fail(kFile, a.Get("--timing") + ": " + strerror(errno));
  }
  orvaaudio::WavWriter saved;
  if (a.Has("--save") && !saved.Open(a.Get("--save"), kRate, 1, &error)) return Fail(kFile, error);
  // The input is opened before the library starts, so a missing or busy device gives kNoAnswer
  // without a task having been started.
  std::unique_ptr<orvaaudio::Capture> mic = orvaaudio::Capture::Open(device, &error);
  if (!mic) return Fail(kNoAnswer, error);
  Session s(inst);
  if (s.rc) return s.rc;
  bool started = false;
  if (int rc = StartStreamTask(inst, a, o, &started)) return rc;
  if (!started) return kOk;
  printf("paging from %s (%d Hz, %d channel(s))%s\n", device.c_str(), mic->deviceRate(),
         mic->deviceChannels(), seconds > 0 ? "" : " until Ctrl-C");
  fflush(stdout);
  // Each block goes to the library as soon as it is captured: a packet
  // leaves as soon as 2048 samples have gathered.
  std::vector<int16_t> block(1024);
  std::vector<double> handOver;  // capture to hand-over, ms
  const auto start = Clock::now();
  // Equal to start when no --seconds was given. The loop tests seconds <= 0 first, so this value
  // is then never looked at.
  const auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  uint64_t sent = 0;
  int rc = kOk, shown = 0;
  ProgressLine progress("page");
  while ((seconds <= 0 || Clock::now() < end) && !Interrupted()) {
    const long n = mic->Read(block.data(), block.size());
    if (n < 0) {
      progress.Done();
      rc = Fail(kNoAnswer, mic->error());
      break;
    }
    // Nothing was captured this time. Going back to the loop condition lets a stop signal or the
    // end of the time take effect even while the input is silent.
    if (n == 0) continue;
    // Time now, less the delay the device reports, estimates when the audio was captured. It must
    // be taken before the hand-over, because the retries below belong to the time being measured.
    const double captured = WallSeconds() - mic->deviceDelaySeconds();
    int push = -1;
    // A full buffer (-1) is retried up to 500 times with 2 ms between, about one second in all.
    // Any other answer ends the loop at once: 0 is success, the rest are errors that waiting does
    // not cure.
    for (int tries = 0; tries < 500; ++tries) {
      push = Orva_SendAudioStreamProc(o.task, reinterpret_cast<unsigned char*>(block.data()),
                                      static_cast<int>(n * 2));
      if (push != -1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (push != 0) {
      progress.Done();
      rc = Refused("Orva_SendAudioStreamProc(" + std::to_string(o.task) + ")", push,
                   push == -1 ? "the buffer stays full" : "the task is not broadcasting");
      break;
    }
    const double now = WallSeconds();
    handOver.push_back((now - captured) * 1000);
    // One line per block: index of its first sample, number of samples, capture time and hand-over
    // time. sent is increased only afterwards, so the first line starts at 0 and, after a full
    // block, the second at 1024.
    if (timing)
      fprintf(timing.get(), "%llu %ld %.6f %.6f\n", static_cast<unsigned long long>(sent), n,
              captured, now);
    if (saved.is_open()) saved.Write(block.data(), static_cast<size_t>(n));
    sent += static_cast<uint64_t>(n);
    // Every eighth block, which for full blocks is 8 x 1024 / 44100, or about 0.19 s. The length
    // passed is 0 without --seconds, so ProgressLine shows the elapsed time alone.
    if (++shown % 8 == 0)
      progress.Show(std::chrono::duration<double>(Clock::now() - start).count(), seconds,
                    orvaaudio::PeakDb(block.data(), static_cast<size_t>(n)));
  }
  progress.Done();
  // Every way out of the loop leads here, errors included, so a started task is always stopped. An
  // error from the loop takes precedence over the result of the stop in the return value.
  const int stop = StopAndReport(o.task);
  if (saved.is_open()) saved.Close();
  if (!handOver.empty()) {
    // Sorting allows the percentiles to be read by position. For 200 blocks, p50 is element 100
    // and p99 element 198; for a single block both are element 0. Both indexes are below the size
    // as long as the list is not empty, hence the test above.
    std::sort(handOver.begin(), handOver.end());
    printf("page: %.2f s sent from %s; capture to hand-over p50 %.1f ms, p99 %.1f ms\n",
           static_cast<double>(sent) / kRate, device.c_str(), handOver[handOver.size() / 2],
           handOver[handOver.size() * 99 / 100]);
  }
  return rc ? rc : stop;
}

int CmdPlayFiles(const Installation& inst, const Args& a) {
  std::string error, zones;
  int task = 0, volume = 0, priority = 0, repeat = 0;
  double seconds = 0;
  if (!a.Has("--zones")) return Fail(kUsage, "play-files needs --zones");
  if (!ParseZones(a.Get("--zones"), inst, &zones, &error)) return Fail(kUsage, error);
  if (!Number(a, "--task", 1, 50000, 1, &task, &error) ||
      !Number(a, "--volume", 0, 100, 100, &volume, &error) ||
      !Number(a, "--priority", 56, 255, 100, &priority, &error) ||
      !Number(a, "--repeat", 0, 65535, 1, &repeat, &error) ||
      !Seconds(a, "--seconds", 0, 86400, &seconds, &error))
    return Fail(kUsage, error);
  // With --repeat 0 the files play until something stops them, so a time limit is required.
  if (repeat == 0 && seconds <= 0) return Fail(kUsage, "--repeat 0 needs --seconds");
  std::string files;
  // All names are checked before the library starts. The library gets them as one string joined
  // with '|', so a name containing that character would be split in two and is refused.
  for (const std::string& f : a.positional) {
    if (access(f.c_str(), R_OK) != 0) return Fail(kFile, f + ": " + strerror(errno));
    if (f.find('|') != std::string::npos) return Fail(kUsage, f + ": '|' in a file name");
    files += (files.empty() ? "" : "|") + f;
  }
  Session s(inst);
  if (s.rc) return s.rc;
  // The result is not used: the files are played even when some station is not online.
  WaitOnline(StationsOf(zones, inst), WaitSeconds(a) * 1000);
  if (Interrupted()) return kOk;
  // The file task plays on the calling thread; a timer (when asked) or a stop
  // signal stops it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread stopper([&] {
    // The time runs from the creation of the thread, just before the task is started, so --seconds
    // includes the start of the task.
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes every 50 ms to look for a stop signal or the end of the time, and at once when
    // finished is set. The loop ends without a stop call when the files came to their own end.
    while (!done.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; })) {
      // The test seconds > 0 is needed because end is already reached at the start when no limit
      // was given; without it the task would be stopped at the first check.
      if (Interrupted() || (seconds > 0 && Clock::now() >= end)) {
        Orva_StopTask(task);
        return;
      }
    }
  });
  printf("task %d playing %s into %s\n", task, files.c_str(), zones.c_str());
  fflush(stdout);
  const int rc = Orva_StartAudioFileTask(task, volume, priority, 0, &zones[0], 0, files.c_str(),
                                         repeat);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that the stopper cannot miss it between testing the flag and going to
    // sleep. The lock is released before the notification, and the join follows on success and
    // failure alike.
    finished = true;
  }
  done.notify_all();
  stopper.join();
  if (rc == -4) return Fail(kNoAnswer, "task " + std::to_string(task) + " did not start");
  if (rc != 0)
    return Refused("Orva_StartAudioFileTask(" + std::to_string(task) + ")", rc,
                   rc == -2 ? "the task is already running" : rc == -3 ? "no free channel" : "");
  printf("task %d %s\n", task, Interrupted() ? "stopped" : "finished");
  return kOk;
}

int CmdAux(const Installation& inst, const Args& a) {
  std::string error, zones;
  int task = 0, aux = 0, port = 0, priority = 0;
  double seconds = 0;
  if (a.positional.size() != 3) return Fail(kUsage, "usage: aux AUXID PORT GROUP --zones Z");
  if (!Positional(a, 0, "AUX interface id", 7000, 7999, &aux, &error) ||
      !Positional(a, 1, "port", 1, 65535, &port, &error) ||
      !Number(a, "--task", 1, 50000, 1, &task, &error) ||
      !Number(a, "--priority", 56, 255, 100, &priority, &error) ||
      !Seconds(a, "--seconds", 5, 3600, &seconds, &error))
    return Fail(kUsage, error);
  // An id between 7000 and 7999 has the right form but may still be absent from the installation,
  // so it is looked up as well.
  if (!inst.Find(aux)) return Fail(kUsage, "unknown device " + a.positional[0]);
  if (!a.Has("--zones")) return Fail(kUsage, "aux needs --zones");
  if (!ParseZones(a.Get("--zones"), inst, &zones, &error)) return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  WaitOnline(StationsOf(zones, inst), WaitSeconds(a) * 1000);
  if (Interrupted()) return kOk;
  const int rc = Orva_StartNetAUXTask(task, aux, port, a.positional[2].c_str(), priority, 0,
                                      &zones[0], 0);
  if (rc != 0) return Refused("Orva_StartNetAUXTask(" + std::to_string(task) + ")", rc);
  // As in StartStreamTask, a stop signal during the wait counts as a normal stop with its report,
  // while a failed start returns its own code after the task is stopped.
  if (int w = WaitBroadcasting(task, 8000)) {
    if (Interrupted()) return StopAndReport(task);
    Orva_StopTask(task);
    return w;
  }
  printf("task %d broadcasting AUX %d into %s\n", task, aux, zones.c_str());
  fflush(stdout);
  // The library fetches the audio from the interface itself, so this thread has nothing to send
  // and only waits for the time to pass or a stop signal.
  Pause(static_cast<long>(seconds * 1000));
  return StopAndReport(task);
}

int CmdStop(const Installation& inst, const Args& a) {
  std::string error;
  int task = 0;
  if (!Positional(a, 0, "task id", 1, 50000, &task, &error)) return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  return StopAndReport(task);
}

int CmdTaskStatus(const Installation& inst, const Args& a) {
  std::string error;
  int task = 0;
  if (!Positional(a, 0, "task id", 1, 50000, &task, &error)) return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  const int status = Orva_GetTaskStatus(task);
  printf("task %d: %d (%s)\n", task, status, TaskStatusText(status).c_str());
  int ids[200];
  int n = Orva_GetRunningTasks(ids, 200);
  if (n < 0) return Refused("Orva_GetRunningTasks", n);
  // Keeps the loop inside ids even if the count returned is larger than the array.
  n = std::min(n, 200);
  printf("running tasks:");
  for (int i = 0; i < n; ++i) printf(" %d", ids[i]);
  printf("%s\n", n == 0 ? " none" : "");
  return kOk;
}

// Number of volume readings received so far from a station. The lookup with [] creates a count of
// 0 for a station that has sent none, which is the right starting value for PrintVolumes.
int ReadingCount(int id) {
  std::lock_guard<std::mutex> lock(TheEvents().mutex);
  return TheEvents().volumeReadings[id];
}

// Prints the first reading of station `id` beyond the `seen` ones.
int PrintVolumes(int id, int seen, int ms) {
  // Waits for the count to exceed seen, so a reading that came before the request cannot pass for
  // its answer. The caller has to take seen before sending, otherwise a quick answer would already
  // be included and the wait would run out.
  if (!WaitEvents([&](Events& e) { return e.volumeReadings[id] > seen; }, ms))
    return Fail(kNoAnswer, "no volume reading from station " + std::to_string(id));
  std::lock_guard<std::mutex> lock(TheEvents().mutex);
  printf("volumes of %d:", id);
  for (int v : TheEvents().volumes[id]) printf(" %d", v);
  printf("\n");
  return kOk;
}

int CmdVolume(const Installation& inst, const Args& a) {
  std::string error;
  int id = 0;
  const std::string& verb = a.positional[0];
  if (verb != "get" && verb != "set") return Fail(kUsage, "volume takes get or set");
  if (a.positional.size() < 2) return Fail(kUsage, "usage: volume get|set ID [V1,V2,...]");
  if (!Positional(a, 1, "station id", 1, 999, &id, &error)) return Fail(kUsage, error);
  const DeviceEntry* d = inst.Find(id);
  if (!d || (d->type != 0 && d->type != 1))
    return Fail(kUsage, "unknown device " + a.positional[1] +
                            " (needs a zone control station of type zod2 or zod3)");
  // -1 leaves a zone unchanged. Zones marked "-" and those past the end of the list keep it, so
  // "5,-,12" sets zones 1 and 3 and leaves the other six as they are.
  int volumes[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  if (verb == "set") {
    if (a.positional.size() != 3) return Fail(kUsage, "usage: volume set ID V1[,V2,...]");
    // The added comma ends the last entry like the others, so the loop needs no special case for
    // it.
    std::string list = a.positional[2] + ",";
    int n = 0;
    for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
         start = comma + 1) {
      const std::string v = list.substr(start, comma - start);
      // Tested before volumes[n] is written, so a ninth entry cannot run past the array.
      if (n == 8) return Fail(kUsage, "at most 8 volumes");
      if (v != "-" && !ParseInt(v, 0, 19, &volumes[n]))
        return Fail(kUsage, "bad volume '" + v + "' (0 to 19, or - to keep a zone)");
      ++n;
    }
  } else if (a.positional.size() != 2) {
    return Fail(kUsage, "usage: volume get ID");
  }
  Session s(inst);
  if (s.rc) return s.rc;
  if (!WaitOnline({id}, WaitSeconds(a) * 1000))
    fprintf(stderr, "orvactl: warning: station %d is not online\n", id);
  // Must come before the request below; see PrintVolumes. Readings that arrived during the wait
  // for the station are thereby counted as old.
  const int seen = ReadingCount(id);
  const int rc = verb == "set" ? Orva_SetVolume(id, volumes) : Orva_GetVolume(id);
  if (rc != 0)
    return Refused(std::string(verb == "set" ? "Orva_SetVolume(" : "Orva_GetVolume(") +
                       std::to_string(id) + ")",
                   rc);
  // After a change the library reads the volumes back by itself.
  return PrintVolumes(id, seen, 4000);
}

// Zone masks per station of a zone string as ParseZones gives it.
std::map<int, unsigned> MasksOf(const std::string& zones, const Installation& inst) {
  std::map<int, unsigned> masks;
  // The form for all zones holds no station ids, so every zone station of the installation gets
  // the full mask 0xFF.
  if (zones == "FFFFFF") {
    for (const DeviceEntry& d : inst.devices)
      if (inst.IsZoneStation(d.id)) masks[d.id] = 0xFF;
    return masks;
  }
  for (size_t i = 0; i + 6 <= zones.size(); i += 7) {
    const int id = static_cast<int>(strtol(zones.substr(i, 4).c_str(), nullptr, 16));
    // Combines the masks with |=, so a station named twice keeps the zones of both groups:
    // "000C01" and "000C04" give station 12 the mask 0x05.
    masks[id] |= static_cast<unsigned>(strtol(zones.substr(i + 4, 2).c_str(), nullptr, 16));
  }
  return masks;
}

// Lists the zones of a mask counted from 1, as users see them: 0x05 has bits 0 and 2 set and gives
// "1,3". A mask of 0 gives an empty text.
std::string ZoneList(unsigned mask) {
  std::string out;
  for (int z = 0; z < 8; ++z)
    if (mask >> z & 1) out += (out.empty() ? "" : ",") + std::to_string(z + 1);
  return out;
}

// Stations take a close without an answer; what their status can show is
// that the zones play nothing afterwards. Waits for that on every station.
int CmdClose(const Installation& inst, const Args& a) {
  std::string error, zones;
  if (!ParseZones(a.positional[0], inst, &zones, &error)) return Fail(kUsage, error);
  const std::map<int, unsigned> masks = MasksOf(zones, inst);
  Session s(inst);
  if (s.rc) return s.rc;
  const int waitMs = WaitSeconds(a) * 1000;
  // One deadline for two waits. What the wait for the stations uses up is no longer available for
  // the wait until the zones are quiet.
  const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
  std::set<int> ids;
  for (const auto& m : masks) ids.insert(m.first);
  WaitOnline(ids, waitMs);
  if (Interrupted()) return kOk;
  const int rc = Orva_CloseZones(zones.c_str());
  if (rc != 0) return Refused("Orva_CloseZones(" + zones + ")", rc);
  printf("close request sent (%s); stations do not acknowledge it\n", zones.c_str());
  fflush(stdout);
  // True when the station is online and plays nothing in the zones of the mask. An offline station
  // is not quiet, since its last known sources prove nothing. It reads the events without locking,
  // so the mutex must be held when it is called, as in the loop at the end.
  auto quiet = [&](Events& e, int id, unsigned mask) {
    auto it = e.stations.find(id);
    if (it == e.stations.end() || !Online(it->second.state)) return false;
    for (int z = 0; z < 8; ++z)
      if ((mask >> z & 1) && it->second.sources[z] != 0) return false;
    return true;
  };
  const long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                        .count();
  WaitEvents(
      [&](Events& e) {
        for (const auto& m : masks)
          if (!quiet(e, m.first, m.second)) return false;
        return true;
      },
      static_cast<int>(std::max(500L, left)));
  int result = kOk;
  // Held through the whole report so that the test with quiet and the details printed after it see
  // the same state.
  std::lock_guard<std::mutex> lock(TheEvents().mutex);
  for (const auto& m : masks) {
    const std::string zonesText = std::string(__builtin_popcount(m.second) == 1 ? "zone " : "zones ") +
                                  ZoneList(m.second) + " of station " +
                                  std::to_string(m.first);
    auto it = TheEvents().stations.find(m.first);
    if (quiet(TheEvents(), m.first, m.second)) {
      printf("%s: no task playing\n", zonesText.c_str());
    } else if (it == TheEvents().stations.end() || !Online(it->second.state)) {
      result = Fail(kNoAnswer, "station " + std::to_string(m.first) +
                                   " did not report online: nothing confirms the close");
    } else {
      for (int z = 0; z < 8; ++z)
        if ((m.second >> z & 1) && it->second.sources[z] != 0)
          result = Fail(kNoAnswer, "zone " + std::to_string(z + 1) + " of station " +
                                       std::to_string(m.first) + " still plays task " +
                                       std::to_string(it->second.sources[z] & 0xFFFF) +
                                       " of " + std::to_string(it->second.sources[z] >> 16));
    }
  }
  return result;
}

// Stations neither answer nor report their voice-alarm mode: all that can be
// confirmed is that the station is there, by its status.
int CmdVa(const Installation& inst, const Args& a) {
  std::string error;
  int id = 0, priority = 0;
  const std::string& verb = a.positional[0];
  if (verb != "enter" && verb != "exit") return Fail(kUsage, "va takes enter or exit");
  if (a.positional.size() != 3) return Fail(kUsage, "usage: va enter|exit ID PRIORITY");
  if (!Positional(a, 1, "station id", 1, 999, &id, &error) ||
      !Positional(a, 2, "priority", 1, 255, &priority, &error))
    return Fail(kUsage, error);
  if (!inst.IsZoneStation(id))
    return Fail(kUsage, "unknown device " + a.positional[1] + " (not a zone control station)");
  Session s(inst);
  if (s.rc) return s.rc;
  // The result is kept and not acted on yet: the request is sent even if the station has not
  // reported, and only the exit code tells the difference afterwards.
  const bool online = WaitOnline({id}, WaitSeconds(a) * 1000);
  if (Interrupted()) return kOk;
  const int rc = verb == "enter" ? Orva_EnterVAMode(id, priority) : Orva_ExitVAMode(id, priority);
  if (rc != 0) return Refused("Orva_" + std::string(verb == "enter" ? "Enter" : "Exit") +
                                  "VAMode(" + std::to_string(id) + ")", rc);
  printf("station %d: voice-alarm %s request sent (priority %d); stations do not acknowledge "
         "it\n", id, verb.c_str(), priority);
  if (!online)
    return Fail(kNoAnswer, "station " + a.positional[1] + " did not report online within " +
                               std::to_string(WaitSeconds(a)) + " s: nothing shows it got the request");
  printf("station %d is online\n", id);
  return kOk;
}

int CmdVersion(const Installation& inst, const Args& a) {
  std::string error;
  int id = 0;
  if (!Positional(a, 0, "device id", 1, 99999, &id, &error)) return Fail(kUsage, error);
  if (!inst.Find(id)) return Fail(kUsage, "unknown device " + a.positional[0]);
  Session s(inst);
  if (s.rc) return s.rc;
  char text[1024];
  const int rc = Orva_GetDeviceVersion(id, text, sizeof text);
  // -2 is the library's time-out and gets its own exit code; other negative values are refusals.
  // Values from 0 up are success, with the text in the buffer.
  if (rc == -2) return Fail(kNoAnswer, "device " + a.positional[0] + " did not answer within 4 s");
  if (rc < 0) return Refused("Orva_GetDeviceVersion(" + a.positional[0] + ")", rc);
  printf("%d: %s\n", id, text);
  return kOk;
}

// Records the audio that a callback hands over into a WAV file.
// Little-endian 16-bit PCM bytes from a callback into a WAV file.
void WriteBytes(orvaaudio::WavWriter* wav, const unsigned char* audio, int length) {
  if (!audio || length < 2) return;
  // Dividing by two drops an odd last byte: 5 bytes give 2 samples. Lengths below 2 and null
  // pointers have already been turned away.
  std::vector<int16_t> samples(static_cast<size_t>(length) / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(audio[2 * i] | (audio[2 * i + 1] << 8));
  wav->Write(samples.data(), samples.size());
}

// A WAV file that a library callback fills while the command's thread asks for its size or closes
// it. The mutex covers both sides. It is not recursive, so Add and Bytes must not be called by
// code that holds it.
struct Recorder {
  orvaaudio::WavWriter wav;
  std::mutex mutex;
  void Add(const unsigned char* audio, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    WriteBytes(&wav, audio, length);
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return wav.samples() * 2;
  }
};

// Opens the file without taking the mutex, so it has to be called before the callback that uses
// the recorder is installed.
int OpenOut(const Args& a, Recorder* rec) {
  std::string error;
  if (!a.Has("--out")) return Fail(kUsage, "needs --out FILE.wav");
  if (!rec->wav.Open(a.Get("--out"), kRate, 1, &error)) return Fail(kFile, error);
  return kOk;
}

int FinishRecording(Recorder* rec, const std::string& what, const std::string& path) {
  // Bytes locks the mutex itself and must therefore be called outside the block below, which holds
  // it while closing the file.
  const size_t bytes = rec->Bytes();
  {
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!rec->wav.Close()) return Fail(kFile, path + ": write error");
  }
  // Two bytes per sample at 44.1 kHz: 88200 bytes are 1.00 s. An empty recording is still closed
  // and reported, but ends with kNoAnswer, so a script can tell silence on the network from
  // success.
  printf("%s: %.2f s of audio written to %s\n", what.c_str(), bytes / 2.0 / kRate, path.c_str());
  return bytes ? kOk : Fail(kNoAnswer, "no audio received from " + what);
}

int CmdMonitor(const Installation& inst, const Args& a) {
  std::string error;
  int id = 0, zone = 0;
  double seconds = 0;
  if (!Positional(a, 0, "station id", 1, 999, &id, &error) ||
      !Positional(a, 1, "zone", 1, 8, &zone, &error) ||
      !Seconds(a, "--seconds", 5, 3600, &seconds, &error))
    return Fail(kUsage, error);
  if (!inst.IsZoneStation(id)) return Fail(kUsage, "unknown device " + a.positional[0] +
                                                       " (not a zone control station)");
  Recorder rec;
  if (int rc = OpenOut(a, &rec)) return rc;
  // Installed before the library starts, so it is in place when the first audio arrives. It refers
  // to locals of this function; rec is declared above the Session, so the library is stopped
  // before rec goes away. Audio of other zones is ignored.
  TheEvents().monitorAudio = [&](int dev, int z, const unsigned char* audio, int length) {
    if (dev == id && z == zone) rec.Add(audio, length);
  };
  Session s(inst);
  if (s.rc) return s.rc;
  int rc = Orva_MonitorZone(id, zone, 1);
  if (rc != 0) return Refused("Orva_MonitorZone(" + std::to_string(id) + ", " +
                                  std::to_string(zone) + ", 1)", rc);
  printf("monitoring zone %d of station %d for %.1f s\n", zone, id, seconds);
  fflush(stdout);
  Pause(static_cast<long>(seconds * 1000));
  Orva_MonitorZone(id, zone, 0);
  rc = FinishRecording(&rec, "zone " + std::to_string(zone) + " of station " +
                                 std::to_string(id), a.Get("--out"));
  TheEvents().monitorAudio = nullptr;
  return rc;
}

// Checks that the text is a paging station id and that the installation has it as type 2. It only
// fills in *error and returns kUsage; printing is left to the caller, which passes both to Fail.
int CheckPaging(const Installation& inst, const std::string& text, int* id, std::string* error) {
  if (!ParseInt(text, 5000, 5999, id)) {
    *error = "bad paging station id '" + text + "' (5000 to 5999)";
    return kUsage;
  }
  const DeviceEntry* d = inst.Find(*id);
  if (!d || d->type != 2) {
    *error = "unknown device " + text + " (not a paging station of the installation)";
    return kUsage;
  }
  return kOk;
}

// Maps the answer of a paging station call to an exit code: -2 is a station that stayed silent, -3
// one that answered with a refusal, and anything else negative goes to Refused.
int VumaResult(const std::string& call, int rc) {
  if (rc == 0) return kOk;
  if (rc == -2) return Fail(kNoAnswer, call + ": the station did not answer within 4 s");
  if (rc == -3) return Fail(kRefused, call + ": the station refused");
  return Refused(call, rc);
}

int CmdVumaTask(const Installation& inst, const Args& a) {
  std::string error, zones;
  int station = 0, task = 0, priority = 0;
  const bool start = a.positional[0] == "start";
  if (!start && a.positional[0] != "stop") return Fail(kUsage, "vuma-task takes start or stop");
  // start takes five words and stop three, the verb included. This must be checked before the
  // words beyond the verb are read.
  if (a.positional.size() != (start ? 5u : 3u))
    return Fail(kUsage, "usage: vuma-task start STATION TASK PRIORITY ZONES | stop STATION TASK");
  if (int rc = CheckPaging(inst, a.positional[1], &station, &error)) return Fail(rc, error);
  // The range 3 to 7 alone would also let 4, 5 and 6 through, so the second test leaves just the
  // two tasks.
  if (!ParseInt(a.positional[2], 3, 7, &task) || (task != 3 && task != 7))
    return Fail(kUsage, "bad station task '" + a.positional[2] + "' (the stations' tasks are 3 and 7)");
  if (start && !Positional(a, 3, "priority", 56, 255, &priority, &error))
    return Fail(kUsage, error);
  if (start && !ParseZones(a.positional[4], inst, &zones, &error)) return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  const std::string call = std::string(start ? "Orva_StartVUMATask(" : "Orva_StopVUMATask(") +
                           a.positional[1] + ", " + a.positional[2] + ")";
  const int rc = start ? Orva_StartVUMATask(station, task, priority, zones.c_str())
                       : Orva_StopVUMATask(station, task);
  if (int r = VumaResult(call, rc)) return r;
  printf("paging station %d: task %d %s\n", station, task, start ? "started" : "stopped");
  return kOk;
}

int CmdVumaMonitor(const Installation& inst, const Args& a) {
  std::string error;
  int station = 0, zod = 0, zone = 0;
  const bool start = a.positional[0] == "start";
  if (!start && a.positional[0] != "stop") return Fail(kUsage, "vuma-monitor takes start or stop");
  // start needs four words and stop two. The same flag guards the reading of the station and zone
  // below, so stop never touches words it was not given.
  if (a.positional.size() != (start ? 4u : 2u))
    return Fail(kUsage, "usage: vuma-monitor start STATION ZOD ZONE | stop STATION");
  if (int rc = CheckPaging(inst, a.positional[1], &station, &error)) return Fail(rc, error);
  if (start && (!Positional(a, 2, "station id", 1, 999, &zod, &error) ||
                !Positional(a, 3, "zone", 1, 8, &zone, &error)))
    return Fail(kUsage, error);
  Session s(inst);
  if (s.rc) return s.rc;
  const int rc = start ? Orva_StartVUMAMonitor(station, zod, zone) : Orva_StopVUMAMonitor(station);
  if (int r = VumaResult(start ? "Orva_StartVUMAMonitor" : "Orva_StopVUMAMonitor", rc)) return r;
  printf("paging station %d: monitor %s\n", station, start ? "started" : "stopped");
  return kOk;
}

int CmdPtt(const Installation& inst, const Args& a) {
  std::string error;
  int station = 0;
  double seconds = 0;
  if (int rc = CheckPaging(inst, a.positional[0], &station, &error)) return Fail(rc, error);
  if (!Seconds(a, "--seconds", 5, 3600, &seconds, &error)) return Fail(kUsage, error);
  Recorder rec;
  if (int rc = OpenOut(a, &rec)) return rc;
  // Set before the Session so that no audio comes in without a handler. The filter keeps only the
  // station asked for.
  TheEvents().pttAudio = [&](int id, const unsigned char* audio, int length) {
    if (id == station) rec.Add(audio, length);
  };
  Session s(inst);
  if (s.rc) return s.rc;
  int rc = Orva_SetVUMAPTTMulticastIP(station, a.positional[1].c_str());
  // Here -2 means the group address was not accepted, which is a usage error and not a time-out as
  // with the other paging station calls.
  if (rc == -2) return Fail(kUsage, "bad multicast group '" + a.positional[1] + "'");
  if (rc != 0) return Refused("Orva_SetVUMAPTTMulticastIP", rc);
  printf("receiving push-to-talk audio of %d from %s for %.1f s\n", station,
         a.positional[1].c_str(), seconds);
  fflush(stdout);
  Pause(static_cast<long>(seconds * 1000));
  Orva_SetVUMAPTTMulticastIP(station, "");
  rc = FinishRecording(&rec, "push-to-talk of " + a.positional[0], a.Get("--out"));
  TheEvents().pttAudio = nullptr;
  return rc;
}

// Adds a device the library plays itself when the installation lacks it.
Installation WithOwnDevice(const Installation& inst, int id, int type) {
  Installation out = inst;
  if (!out.Find(id)) out.devices.push_back(DeviceEntry{id, type, ""});
  return out;
}

int IntercomResult(const std::string& call, int rc) {
  if (rc == 0) return kOk;
  if (rc == -2) return Fail(kUsage, call + ": needs an intercom terminal and a paging station");
  if (rc == -3) return Fail(kRefused, call + ": the terminal is busy or not ringing");
  return Refused(call, rc);
}

// Talks for `seconds`: sends the audio, records the peer's.
void Talk(int terminal, const std::vector<int16_t>& pcm, double seconds) {
  ORVA_SLEEP_RECORD beat;
  memset(&beat, 0, sizeof beat);
  // Fifty blocks a second: 5 s are 250 rounds. A fraction below 20 ms is dropped.
  const int blocks = static_cast<int>(seconds * 50);
  for (int i = 0; i < blocks && !Interrupted(); ++i) {
    Orva_SleepStart(&beat);
    const size_t at = static_cast<size_t>(i) * kBlockSamples;
    // Once the audio has run out nothing more is sent, but the rounds continue, so the peer can be
    // recorded for the full time. A last piece shorter than 882 samples is not sent.
    if (at + kBlockSamples <= pcm.size()) {
      const int rc = Orva_SendIntercomAudio(
          terminal, reinterpret_cast<unsigned char*>(const_cast<int16_t*>(&pcm[at])),
          kBlockSamples * 2);
      if (rc == -2) break;  // the peer hung up
    }
    Orva_SleepEnd(20, &beat);
  }
}

int CmdCall(const Installation& base, const Args& a) {
  std::string error;
  int terminal = 0, station = 0;
  double seconds = 0;
  if (!Positional(a, 0, "intercom terminal id", 5000, 5999, &terminal, &error) ||
      !Seconds(a, "--seconds", 5, 3600, &seconds, &error))
    return Fail(kUsage, error);
  // A single argument, the terminal, means waiting for a call; with a second one the terminal
  // calls that station.
  const bool answer = a.positional.size() == 1;
  if (!answer) {
    if (int rc = CheckPaging(base, a.positional[1], &station, &error)) return Fail(rc, error);
  }
  std::vector<int16_t> pcm;
  // The audio and the recording file are prepared before the library starts, so a mistake in
  // either is found before anyone's terminal rings.
  if (int rc = LoadAudio(a, seconds, &pcm)) return rc;
  Recorder rec;
  if (a.Has("--out") && OpenOut(a, &rec) != kOk) return kFile;
  TheEvents().intercomAudio = [&](int, const unsigned char* audio, int length) {
    rec.Add(audio, length);
  };
  const Installation inst = WithOwnDevice(base, terminal, 10);
  Session s(inst);
  if (s.rc) return s.rc;
  int state = 0, peer = 0;
  if (answer) {
    printf("terminal %d waiting for a call\n", terminal);
    fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(WaitSeconds(a) * 4);
    // Polls every 20 ms until the terminal is ringing (state 1), the time is up or a stop signal
    // comes. With the default --wait of 5 the limit is 20 s. A status call that fails counts as
    // not ringing yet.
    while (Clock::now() < end && !Interrupted() &&
           (Orva_GetIntercomStatus(terminal, &state, &peer) != 0 || state != 1))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The state is tested before the signal: a call that is already ringing is still answered, and
    // Talk then ends at once because of the signal.
    if (state != 1 && Interrupted()) return kOk;
    if (state != 1) return Fail(kNoAnswer, "no call rang terminal " + a.positional[0]);
    station = peer;
    if (int r = IntercomResult("Orva_Accept", Orva_Accept(terminal, station))) return r;
  } else {
    if (int r = IntercomResult("Orva_Invite", Orva_Invite(terminal, station))) return r;
    const auto end = Clock::now() + std::chrono::seconds(WaitSeconds(a) * 4);
    while (Clock::now() < end && !Interrupted() &&
           (Orva_GetIntercomStatus(terminal, &state, &peer) != 0 || state != 2))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (state != 2) {
      // The invitation is still open when the station has not taken it, so it is withdrawn before
      // returning, after a stop signal as well as after the time is up.
      Orva_HangUp(terminal);
      if (Interrupted()) return kOk;
      return Fail(kNoAnswer, "station " + a.positional[1] + " did not take the call");
    }
  }
  printf("terminal %d talking with station %d\n", terminal, station);
  fflush(stdout);
  Talk(terminal, pcm, seconds);
  Orva_HangUp(terminal);
  printf("terminal %d hung up\n", terminal);
  int rc = kOk;
  // The recorder's file is open only if --out was given; otherwise the call ends with kOk without
  // a statement about the received audio.
  if (rec.wav.is_open())
    rc = FinishRecording(&rec, "call with " + std::to_string(station), a.Get("--out"));
  TheEvents().intercomAudio = nullptr;
  return rc;
}

int CmdIntercomStatus(const Installation& base, const Args& a) {
  std::string error;
  int terminal = 0;
  if (!Positional(a, 0, "intercom terminal id", 5000, 5999, &terminal, &error))
    return Fail(kUsage, error);
  const Installation inst = WithOwnDevice(base, terminal, 10);
  Session s(inst);
  if (s.rc) return s.rc;
  int state = 0, peer = 0;
  const int rc = Orva_GetIntercomStatus(terminal, &state, &peer);
  if (rc != 0) return Refused("Orva_GetIntercomStatus", rc);
  // The first entry fills index 0, so that states 1 to 3 index the table directly. The range test
  // in the print keeps any other state from reading outside it.
  const char* names[] = {"?", "ringing", "talking", "idle"};
  printf("terminal %d: %s, peer %d\n", terminal, state >= 1 && state <= 3 ? names[state] : "?",
         peer);
  return kOk;
}

// Creates `dir` and its missing parents, as mkdir -p does.
bool MakeDirectories(const std::string& dir) {
  // Searching from index 1 skips a leading '/'. For "/a/b" the parts are "/a" and "/a/b"; when no
  // further '/' is found, substr takes the whole path and the loop ends after it.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    // A part that exists already is fine, which makes a repeated call succeed. EEXIST is also
    // given for a plain file, so the check with stat below is still needed.
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  // Sets errno by hand, because stat succeeded and left no reason behind, and the caller prints
  // strerror(errno).
  if (!S_ISDIR(st.st_mode)) return errno = ENOTDIR, false;
  return true;
}

int CmdVirtual(const Installation& base, const Args& a) {
  std::string error;
  int id = 0, trainState = -1;
  double seconds = 0;
  if (!Positional(a, 0, "virtual station id", 1, 999, &id, &error) ||
      !Seconds(a, "--seconds", 10, 86400, &seconds, &error) ||
      !Number(a, "--state", 0, 255, -1, &trainState, &error))
    return Fail(kUsage, error);
  // An id of type 9 in the installation is accepted, and so is an unknown one, which WithOwnDevice
  // adds below. Any other type belongs to a device that exists elsewhere and must not be played
  // here.
  const DeviceEntry* existing = base.Find(id);
  if (existing && existing->type != 9)
    return Fail(kUsage, "device " + a.positional[0] + " is a real device of the installation");
  const std::string dir = a.Get("--record", ".");
  if (!MakeDirectories(dir) || access(dir.c_str(), W_OK) != 0)
    return Fail(kFile, dir + ": " + strerror(errno));

  // Guards files and bytes, which the audio callback fills and the report at the end reads. All of
  // them are declared before the Session, so they still exist while it stops the library on an
  // early return.
  std::mutex mutex;
  std::map<int, std::unique_ptr<orvaaudio::WavWriter>> files;
  std::map<int, size_t> bytes;
  std::atomic<int> fileErrors{0};
  TheEvents().trainAudio = [&](int source, int task, const unsigned char* audio, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    // Each task gets its own file, created with its first block of audio. When opening fails the
    // writer stays in the map, so the error is counted once and the file is not tried again for
    // every block.
    auto& w = files[task];
    if (!w) {
      w.reset(new orvaaudio::WavWriter);
      std::string err;
      const std::string path = dir + "/virtual-" + std::to_string(id) + "-task" +
                               std::to_string(task) + ".wav";
      if (!w->Open(path, kRate, 1, &err)) ++fileErrors;
      else printf("receiving task %d from %d into %s\n", task, source, path.c_str());
      fflush(stdout);
    }
    WriteBytes(w.get(), audio, length);
    bytes[task] += static_cast<size_t>(length);
  };
  const Installation inst = WithOwnDevice(base, id, 9);
  Session s(inst);
  if (s.rc) return s.rc;
  // -1 means --state was not given, and then no train status is published; 0 is a real value and
  // is sent.
  if (trainState >= 0) {
    const int rc = Orva_SetTrainStatus(id, trainState);
    if (rc != 0) return Refused("Orva_SetTrainStatus", rc);
  }
  printf("virtual station %d ready for %.1f s\n", id, seconds);
  fflush(stdout);
  size_t shown = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (bool more = true; more;) {
    // Decided before the printing, so after the last pause the loop still prints what arrived
    // during it. The pause comes before the lock is taken, so events can be stored meanwhile.
    more = Pause(100) && Clock::now() < end;
    std::lock_guard<std::mutex> lock(TheEvents().mutex);
    // shown counts the messages already printed, so each is printed once. This relies on messages
    // only growing at its end.
    for (; shown < TheEvents().messages.size(); ++shown)
      printf("%s\n", TheEvents().messages[shown].c_str());
    fflush(stdout);
  }
  // Called here and not left to the Session, because the callback uses the map and the writers
  // that are about to be closed. It must come before the mutex is taken: a callback still running
  // may need that mutex to finish.
  Orva_Deinitialize();  // no audio callback after this point
  TheEvents().trainAudio = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& f : files) {
    f.second->Close();
    printf("task %d: %.2f s of audio\n", f.first, bytes[f.first] / 2.0 / kRate);
  }
  // A failed file is reported only at the end, so the station stays available and the other tasks
  // are still recorded.
  if (fileErrors) return Fail(kFile, "could not write the recordings in " + dir);
  return kOk;
}

int CmdWavInfo(const Installation&, const Args& a) {
  std::string error;
  std::unique_ptr<Source> file = orvaaudio::OpenFile(a.positional[0], &error);
  if (!file) return Fail(kFile, error);
  // Rate, channels and length have to be read now: LoadAll takes over the source, and file is
  // empty afterwards.
  const int rate = file->inputRate(), channels = file->inputChannels();
  const double seconds = file->Seconds();
  std::vector<int16_t> mono;
  if (int rc = LoadAll(std::move(file), &mono)) return rc;
  double sum = 0;
  int peak = 0;
  for (int16_t v : mono) {
    // Summed in double, since the squares reach about 1.07e9 and would soon overflow an int.
    // Samples 3 and -4 give a sum of 25, an rms of 3.5 and a peak of 4.
    sum += static_cast<double>(v) * v;
    // Widened to int before abs, so that -32768 gives 32768, a value int16_t cannot hold.
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  printf("%s: %d Hz, %d channel(s), %.3f s; as sent: %d Hz mono, %zu samples, rms %.1f, "
         "peak %d\n",
         a.positional[0].c_str(), rate, channels, seconds, kRate, mono.size(),
         mono.empty() ? 0.0 : std::sqrt(sum / mono.size()), peak);
  return kOk;
}

}  // namespace

// The table of subcommands, built once at the first call and returned by reference. Each row holds
// the name, the usage line, the help text, the options with a value, a further list that is empty
// throughout, the least and most positional arguments, and the handler. Many handlers index
// a.positional without a check, so the least count has to match what they read: CmdAux uses three
// words and its row says 3, 3.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"devices", "devices [--remove ID]",
       "Registers the installation and lists the library's devices (after removing\n"
       "device ID again, with --remove).",
       {"--remove"}, {}, 0, 0, CmdDevices},
      {"status", "status [--watch SECONDS]",
       "Waits for the stations to report and prints their status; --watch refreshes the\n"
       "table every second. Exit 4 when a zone control station is not online.",
       {"--watch"}, {}, 0, 0, CmdStatus},
      {"play",
       "play --zones ZONES ([--chime F] (--wav F | --say TEXT)... | [--tone HZ] [--seconds S])",
       "Broadcasts a sequence into zones as one live stream task, then stops the task:\n"
       "the chime first, then every --wav file and --say text in the order given, with\n"
       "--gap seconds of silence between them; or a generated tone (default 1000 Hz,\n"
       "3 s, level 0.5). Files may be WAV (8/16/24/32-bit or float), AIFF, FLAC, Ogg\n"
       "Vorbis, Opus or MP3 at any rate, mono or stereo: they are mixed down and\n"
       "converted to 44.1 kHz mono.\n"
       "  --chime FILE (played first)  --gap S (0.5)  --voice NAME (en)\n"
       "  --speech-rate WPM (175, for --say)\n"
       "  --task ID (1)  --volume PERCENT (100)  --priority 56-255 (100)  --recovery 0|1\n"
       "  --dry-contact 0|1  --add-zones ZONES (added 1 s after the start)\n"
       "  --save FILE.wav (the audio at 44.1 kHz as it is sent)\n"
       "  --rate 22050 (send at 22.05 kHz; the library converts it to 44.1 kHz)\n"
       "A terminal shows elapsed and total time and the level on one line.",
       {"--zones", "--wav", "--say", "--chime", "--gap", "--voice", "--speech-rate", "--tone",
        "--seconds", "--level", "--task", "--volume", "--priority", "--recovery", "--dry-contact",
        "--add-zones", "--save", "--rate"},
       {}, 0, 0, CmdPlay},
      {"say", "say --zones ZONES --text TEXT [--voice NAME] [--rate WPM]",
       "Speaks a text into zones (espeak-ng) as a live stream task.\n"
       "  --voice NAME (en; espeak-ng --voices lists them)  --rate WPM (175, 80 to 450)\n"
       "  --task ID (1)  --volume PERCENT (100)  --priority 56-255 (100)  --recovery 0|1\n"
       "  --dry-contact 0|1  --save FILE.wav (the audio at 44.1 kHz as it is sent)",
       {"--zones", "--text", "--voice", "--rate", "--task", "--volume", "--priority",
        "--recovery", "--dry-contact", "--save"},
       {}, 0, 0, CmdSay},
      {"page", "page --zones ZONES [--input DEVICE] [--seconds S]",
       "Streams a live ALSA input (default: the 'default' device; PipeWire and\n"
       "PulseAudio through their ALSA plugins) into zones until Ctrl-C or for S\n"
       "seconds, with a level meter on a terminal; prints how long the audio took\n"
       "from capture to the library. Exit 4 when the device is missing or busy.\n"
       "  --task ID (1)  --volume PERCENT (100)  --priority 56-255 (100)\n"
       "  --save FILE.wav (what was captured, at 44.1 kHz)\n"
       "  --timing FILE (per block: first sample, samples, capture and hand-over time)",
       {"--zones", "--input", "--seconds", "--task", "--volume", "--priority", "--recovery",
        "--dry-contact", "--save", "--timing"},
       {}, 0, 0, CmdPage},
      {"play-files", "play-files --zones ZONES FILE...",
       "Plays raw 16-bit 44.1 kHz PCM files (the first 100 bytes of each are skipped)\n"
       "with the library's file task, until the end or for S seconds.\n"
       "  --task ID  --volume PERCENT  --priority 56-255  --repeat N (1; 0 until stopped)\n"
       "  --seconds S (stop after S seconds)",
       {"--zones", "--task", "--volume", "--priority", "--repeat", "--seconds"}, {}, 1, 64,
       CmdPlayFiles},
      {"aux", "aux AUXID PORT GROUP --zones ZONES [--seconds S]",
       "Broadcasts the input of a network AUX interface for S seconds (5).",
       {"--zones", "--task", "--priority", "--seconds"}, {}, 3, 3, CmdAux},
      {"stop", "stop TASK", "Stops a task of this process's library (tasks end with their\n"
       "process: use it from a host that keeps the library running).", {}, {}, 1, 1, CmdStop},
      {"task-status", "task-status TASK", "Prints a task's status and the running tasks.", {},
       {}, 1, 1, CmdTaskStatus},
      {"volume", "volume get ID | volume set ID V1[,V2,...]",
       "Reads or sets the zone volumes (0 to 19, - keeps a zone) of a zone control\n"
       "station and prints the reading that follows.", {}, {}, 2, 3, CmdVolume},
      {"close", "close ZONES",
       "Asks the stations to close the audio of zones. Stations do not acknowledge it:\n"
       "orvactl waits (up to --wait s) for their status to show no task in the zones,\n"
       "and exits 4 when a station does not report or a zone still plays.",
       {}, {}, 1, 1, CmdClose},
      {"va", "va enter|exit ID PRIORITY",
       "Asks a zone control station to enter or leave voice-alarm mode. Stations do\n"
       "not acknowledge it nor report the mode: orvactl exits 4 when the station does\n"
       "not report online (within --wait s), as nothing then shows it got the request.",
       {}, {}, 3, 3, CmdVa},
      {"version", "version ID", "Reads a device's version text (waits up to 4 s).", {}, {}, 1,
       1, CmdVersion},
      {"monitor", "monitor ID ZONE --out FILE.wav [--seconds S]",
       "Listens to a zone for S seconds (5) and writes what it hears to a WAV file.",
       {"--out", "--seconds"}, {}, 2, 2, CmdMonitor},
      {"vuma-task", "vuma-task start STATION TASK PRIORITY ZONES | stop STATION TASK",
       "Starts or stops one of a paging station's own tasks (3 or 7) on zones, with a\n"
       "priority of 56 to 255; waits up to 4 s for the station's answer.", {}, {}, 3, 5,
       CmdVumaTask},
      {"vuma-monitor", "vuma-monitor start STATION ZOD ZONE | stop STATION",
       "Has a paging station monitor a zone, or stop.", {}, {}, 2, 4, CmdVumaMonitor},
      {"ptt", "ptt STATION GROUP --out FILE.wav [--seconds S]",
       "Receives a paging station's push-to-talk audio from a multicast group.",
       {"--out", "--seconds"}, {}, 2, 2, CmdPtt},
      {"call", "call TERMINAL [STATION] [--seconds S] [--tone HZ | --wav FILE] [--out FILE]",
       "Intercom: terminal TERMINAL (5000 to 5999, played by the library) calls paging\n"
       "station STATION, or without STATION waits for a call (up to 4 x --wait s) and\n"
       "answers it; sends the tone or file for S seconds (5) and, with --out, records\n"
       "the station's audio (exit 4 when none came).",
       {"--seconds", "--tone", "--wav", "--level", "--out"}, {}, 1, 2, CmdCall},
      {"intercom-status", "intercom-status TERMINAL", "Prints an intercom terminal's state.",
       {}, {}, 1, 1, CmdIntercomStatus},
      {"virtual", "virtual ID [--seconds S] [--record DIR] [--state N]",
       "Stands in the installation as virtual zone control station ID for S seconds\n"
       "(10), prints the messages it gets and records every broadcast it receives\n"
       "to DIR/virtual-ID-taskN.wav (DIR is created when missing); --state publishes\n"
       "a train status. A controller registers the station as a zone control station\n"
       "(type zod3) at this host's address.",
       {"--seconds", "--record", "--state"}, {}, 1, 1, CmdVirtual},
      {"wav-info", "wav-info FILE",
       "Checks an audio file (any format play takes) as play would read it, without\n"
       "loading the library.", {}, {}, 1, 1,
       CmdWavInfo},
  };
  return commands;
}

}  // namespace orvactl
