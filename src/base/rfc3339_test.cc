/*
 * Pins the RFC 3339 formatter and parser to fixed instants, given as seconds since 1970. The first
 * table formats each time in both forms and parses the full text back, so the two directions check
 * each other. The second covers input the formatter does not write, such as zone offsets, and the
 * third lists texts that must give no value.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace ombix::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The parts are summed, so a time before 1970 takes a negative second and a positive fraction: -1
// s and 500 ms is half a second before the epoch.
WallClock::time_point at(seconds s, nanoseconds n = nanoseconds(0)) { return WallClock::time_point(s + n); }

TEST(RFC3339, Formats) {
  struct Case {
    WallClock::time_point t;
    const char* full;
    const char* whole;
  };
  const Case cases[] = {
      {at(seconds(1767225600)), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {at(seconds(1767225600), milliseconds(250)), "2026-01-01T00:00:00.25Z", "2026-01-01T00:00:00Z"},
      {at(seconds(1767225600), nanoseconds(1)), "2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00Z"},
      // Before 1970 the whole second is the one below, not the one nearer zero.
      {at(seconds(-1), milliseconds(500)), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {at(seconds(951782400)), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.full);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.whole);
    // Only the full form is read back, as the whole-second form has lost the fraction.
    EXPECT_EQ(ParseRFC3339(c.full), c.t) << c.full;
  }
}

TEST(RFC3339, ParsesZonesAndFractions) {
  const auto newYear = at(seconds(1767225600));
  struct Case {
    const char* text;
    WallClock::time_point want;
  };
  // The offset is subtracted to reach UTC: 23:59:59.5 at -00:30 is 00:29:59.5 on the next day,
  // 1799.5 s after the epoch.
  const Case cases[] = {
      {"2026-01-01T02:00:00+02:00", newYear},
      {"2025-12-31T23:30:00-00:30", newYear},
      {"2026-01-01T00:00:00z", newYear},
      {"2026-01-01T00:00:00.5Z", newYear + milliseconds(500)},
      {"2026-01-01T00:00:00.1234567899Z", newYear + nanoseconds(123456789)},  // past nine digits ignored
      {"2024-02-29T12:00:00Z", at(seconds(1709208000))},
      {"1969-12-31T23:59:59.5-00:30", at(seconds(1799), milliseconds(500))},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

TEST(RFC3339, RefusesWhatIsNotStrictlyRFC3339) {
  // 2100-02-29 passes the shape and year checks and fails only on the calendar, since 2100 is not
  // a leap year.
  for (const char* bad : {
           "", "yesterday", "2026-01-01", "2026-01-01T00:00:00", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00.Z",
           "2026-01-01T00:00:00+02", "2026-01-01T00:00:00+2:0", "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00Zx",
           "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z", "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z", "2025-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
           "1013-01-01T00:00:00Z", "3000-01-01T00:00:00Z", "9999-01-01T00:00:00Z",
           // The update state's former reader (strptime) took these: single
           // digits, a leading space and a day that does not exist.
           "2026-1-01T00:00:00Z", "2026-03-01T1:00:00Z", " 2026-01-01T00:00:00Z", "2026-02-30T10:00:00Z",
       }) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ombix::base
