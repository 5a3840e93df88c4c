/*
 * Works out when cron rules fire. Cron::Parse turns the text into one bitset per field, and
 * Matches tests a broken-down local time against them. NextRun and FiresBetween walk through time
 * and call Matches for each candidate second, with the process time zone switched under one mutex
 * for the whole search.
 */
#include "schedule.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

namespace orvad {

namespace {

template <size_t N>
bool ParseField(const std::string& field, int lo, int hi, std::bitset<N>* bits, bool* any,
                const char* what, std::string* error) {
  bits->reset();
  *any = field == "*";
  std::stringstream parts(field);
  std::string part;
  bool seen = false;
  while (std::getline(parts, part, ',')) {
    seen = true;
    int step = 1;
    const size_t slash = part.find('/');
    std::string range = part.substr(0, slash);
    if (slash != std::string::npos) {
      const std::string s = part.substr(slash + 1);
      // The digit and length tests come first so that stoi cannot throw.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 3 ||
          (step = std::stoi(s)) < 1) {
        *error = std::string("bad step in the ") + what + " field '" + field + "'";
        return false;
      }
    }
    int a = lo, b = hi;
    if (range != "*") {
      const size_t dash = range.find('-');
      const std::string first = range.substr(0, dash);
      const std::string last = dash == std::string::npos ? first : range.substr(dash + 1);
      auto number = [](const std::string& s, int* out) {
        if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
          return false;
        *out = std::stoi(s);
        return true;
      };
      if (!number(first, &a) || !number(last, &b)) {
        *error = std::string("bad ") + what + " field '" + field + "'";
        return false;
      }
      // A single start with a step runs to the end of the field: minute "5/15" gives 5, 20, 35 and
      // 50.
      if (dash == std::string::npos && slash != std::string::npos) b = hi;
    }
    if (a < lo || b > hi || a > b) {
      *error = std::string("the ") + what + " field '" + field + "' must be within " +
               std::to_string(lo) + " to " + std::to_string(hi);
      return false;
    }
    for (int v = a; v <= b; v += step) bits->set(static_cast<size_t>(v));
  }
  if (!seen) {
    *error = std::string("empty ") + what + " field";
    return false;
  }
  return true;
}

std::mutex g_tzMutex;

// Runs f with the process time zone set to `tz`, then restores it. Only this
// file changes TZ; the one lock keeps its users apart.
template <class F>
void WithTimeZone(const std::string& tz, F&& f) {
  // The mutex is not recursive, so f must not call WithTimeZone itself.
  std::lock_guard<std::mutex> lock(g_tzMutex);
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", tz.c_str(), 1);
  // localtime_r need not look at TZ again by itself, so tzset has to follow each change.
  tzset();
  f();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

bool Cron::Parse(const std::string& text, std::string* error) {
  std::stringstream in(text);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  if (f.size() != 5 && f.size() != 6) {
    *error = "a cron rule has 5 fields (minute hour day month weekday) or 6 (seconds first)";
    return false;
  }
  hasSeconds_ = f.size() == 6;
  size_t i = 0;
  bool dummy;
  if (hasSeconds_) {
    if (!ParseField(f[i++], 0, 59, &seconds_, &dummy, "seconds", error)) return false;
  } else {
    // A five-field rule fires at second 0 of its minutes.
    seconds_.reset();
    seconds_.set(0);
  }
  if (!ParseField(f[i++], 0, 59, &minutes_, &dummy, "minute", error)) return false;
  if (!ParseField(f[i++], 0, 23, &hours_, &dummy, "hour", error)) return false;
  if (!ParseField(f[i++], 1, 31, &days_, &anyDay_, "day", error)) return false;
  if (!ParseField(f[i++], 1, 12, &months_, &dummy, "month", error)) return false;
  if (!ParseField(f[i++], 0, 7, &weekdays_, &anyWeekday_, "weekday", error)) return false;
  // Sunday may be written 0 or 7, but tm_wday only knows 0.
  if (weekdays_[7]) weekdays_.set(0);
  return true;
}

bool Cron::Matches(const struct tm& t) const {
  // tm_sec can be 60 in a leap second, which is treated as 0; tm_mon counts from 0, the rule's
  // months from 1.
  if (!seconds_[t.tm_sec % 60] || !minutes_[t.tm_min] || !hours_[t.tm_hour] ||
      !months_[t.tm_mon + 1])
    return false;
  const bool day = days_[t.tm_mday], weekday = weekdays_[t.tm_wday];
  // As cron does: when both are restricted, either may match.
  if (!anyDay_ && !anyWeekday_) return day || weekday;
  // An unrestricted field has all its bits set, so the other one decides. With both restricted, "0
  // 9 13 * 5" fires on every 13th and every Friday.
  return day && weekday;
}

bool TimeZoneExists(const std::string& tz) {
  if (tz == "UTC") return true;
  if (tz.empty() || tz[0] == '/' || tz.find("..") != std::string::npos) return false;
  struct stat st;
  // Must be a regular file: "Europe" is a directory and is refused.
  return stat(("/usr/share/zoneinfo/" + tz).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns 0 when nothing matches within 400 days, as a 29 February rule can.
time_t NextRun(const Cron& cron, const std::string& tz, time_t after) {
  time_t found = 0;
  WithTimeZone(tz, [&] {
    // Minute by minute, then the seconds of a matching minute.
    time_t t = after + 1;
    struct tm local;
    localtime_r(&t, &local);
    time_t minute = t - local.tm_sec;
    for (int i = 0; i < 400 * 24 * 60 && !found; ++i, minute += 60) {
      // Converted afresh for each minute, so a local time skipped by a clock change never matches
      // and a repeated one matches twice.
      localtime_r(&minute, &local);
      local.tm_sec = 0;
      struct tm probe = local;
      bool minuteMatches = false;
      for (int s = 0; s < 60; ++s) {
        probe.tm_sec = s;
        if (cron.Matches(probe)) {
          minuteMatches = true;
          if (minute + s > after) {
            found = minute + s;
            break;
          }
        }
      }
      (void)minuteMatches;
    }
  });
  return found;
}

// Tests the seconds after from up to and including to, so adjoining calls do not fire the same
// second twice.
bool FiresBetween(const Cron& cron, const std::string& tz, time_t from, time_t to) {
  bool fires = false;
  if (to - from > 600) from = to - 600;  // a clock jump does not replay hours
  WithTimeZone(tz, [&] {
    for (time_t t = from + 1; t <= to && !fires; ++t) {
      struct tm local;
      localtime_r(&t, &local);
      fires = cron.Matches(local);
    }
  });
  return fires;
}

}  // namespace orvad
