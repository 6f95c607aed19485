// RFC 3339 times as the program writes and reads them: in its files (the
// update state, the preferences), its logs and its audit lines. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace ombix::base {

// "YYYY-MM-DDTHH:MM:SS" in UTC, up to nine fractional digits with trailing
// zeros dropped (none for a whole second), then "Z".
std::string FormatRFC3339(WallClock::time_point t);

// The same cut to the whole second below t: "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatRFC3339Seconds(WallClock::time_point t);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits (those
// past the ninth are ignored), then "Z" (either case) or "+HH:MM"/"-HH:MM".
// Strict: every field has its fixed width, dates must exist, and the year
// lies within 1700 to 2200, which the clock's nanoseconds can hold.
std::optional<WallClock::time_point> ParseRFC3339(std::string_view text);

}  // namespace ombix::base
