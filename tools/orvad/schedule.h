#pragma once
// Cron-like rules evaluated in a time zone.

#include <bitset>
#include <ctime>
#include <string>

namespace orvad {

class Cron {
 public:
  // "min hour day month weekday", or six fields with the seconds first.
  // Fields take *, numbers, ranges a-b, lists and steps (*/15, 1-5/2);
  // weekdays 0 to 7 (0 and 7 are Sunday).
  bool Parse(const std::string& text, std::string* error);
  bool Matches(const struct tm& local) const;
  bool HasSeconds() const { return hasSeconds_; }

 private:
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;
  std::bitset<13> months_;
  std::bitset<8> weekdays_;
  bool anyDay_ = true, anyWeekday_ = true;
  bool hasSeconds_ = false;
};

bool TimeZoneExists(const std::string& tz);

// Next time after `after` (exclusive, whole seconds) at which the rule fires in
// time zone `tz`, searching up to 400 days; 0 when none.
time_t NextRun(const Cron& cron, const std::string& tz, time_t after);

// Every second in (from, to] at which the rule fires; at most `limit` checked.
bool FiresBetween(const Cron& cron, const std::string& tz, time_t from, time_t to);

}  // namespace orvad
