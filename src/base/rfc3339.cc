#include "base/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

#include <sstream>

namespace ombix::base {
namespace {

using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int twoDigits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// True when s has digits at the positions of '#' in shape and the shape's
// other bytes where the shape has them.
bool matches(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '#' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  }
  return true;
}

// By the calendar's own arithmetic rather than the C library's gmtime,
// which on Windows refuses every time before 1970.
std::string formatSeconds(date::sys_seconds secs) {
  auto day = floor<date::days>(secs);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string FormatRFC3339Seconds(WallClock::time_point t) { return formatSeconds(floor<seconds>(t)) + "Z"; }

std::string FormatRFC3339(WallClock::time_point t) {
  auto secs = floor<seconds>(t);
  std::string out = formatSeconds(secs);
  if (auto frac = std::chrono::duration_cast<nanoseconds>(t - secs).count(); frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<WallClock::time_point> ParseRFC3339(std::string_view s) {
  // The fixed-width shape is checked here, as date's fields also take fewer
  // digits than RFC 3339 allows; date then judges the calendar.
  constexpr std::string_view kDateTime = "####-##-##T##:##:##";
  if (s.size() < kDateTime.size() || !matches(s.substr(0, kDateTime.size()), kDateTime)) return std::nullopt;
  std::string normal(s.substr(0, kDateTime.size()));
  std::size_t i = kDateTime.size();
  // Nanoseconds in 64 bits reach only the years 1678 to 2262.
  int year = twoDigits(s, 0) * 100 + twoDigits(s, 2);
  if (year < 1700 || year > 2200) return std::nullopt;
  if (twoDigits(s, 11) > 23 || twoDigits(s, 14) > 59 || twoDigits(s, 17) > 59) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    std::size_t end = i + 1;
    while (end < s.size() && isDigit(s[end])) ++end;
    if (end == i + 1) return std::nullopt;
    normal += s.substr(i, std::min<std::size_t>(end - i, 10));
    i = end;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    normal += "+00:00";
  } else if ((matches(zone, "+##:##") || matches(zone, "-##:##")) && twoDigits(zone, 1) <= 23 &&
             twoDigits(zone, 4) <= 59) {
    normal += zone;
  } else {
    return std::nullopt;
  }
  date::sys_time<nanoseconds> t;
  std::istringstream in(normal);
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::time_point_cast<WallClock::duration>(t);
}

}  // namespace ombix::base
