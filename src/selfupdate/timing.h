// The updater's timings and its two waits: the idle wait before a switch and
// the health wait of a new version, both on an injected clock, and the
// check delay on an injected random source. The waits block their caller.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace ombix::selfupdate {

using namespace std::chrono_literals;

inline constexpr base::Duration kFirstCheck = 15s;       // plus a random part below kFirstSpread
inline constexpr base::Duration kFirstSpread = 165s;
inline constexpr base::Duration kCheckEvery = 6h;        // plus a random part below kCheckSpread
inline constexpr base::Duration kCheckSpread = 1h;
inline constexpr base::Duration kQuickRetry = 2min;      // after a check that failed transiently
inline constexpr int kQuickRetries = 5;
inline constexpr base::Duration kCheckLimit = 15min;     // manifest, download and plan
inline constexpr base::Duration kComponentPassLimit = 1h;
inline constexpr base::Duration kIdleEvery = 30s;
inline constexpr base::Duration kQuietAutomatic = 10min;
inline constexpr base::Duration kQuietRequested = 1min;
inline constexpr base::Duration kBusyHold = 30min;
inline constexpr base::Duration kWatchLimit = 60s;
inline constexpr base::Duration kWatchPoll = 500ms;
inline constexpr base::Duration kOnlineLimit = 3min;
inline constexpr base::Duration kOnlinePoll = 1s;
inline constexpr base::Duration kSurvive = 45s;
inline constexpr int kStartsBeforeRollback = 5;

// The waits after the 1st, 2nd and 3rd failing component pass in a row.
const std::vector<base::Duration>& ComponentRetry();

extern const base::Error ErrNotConnectedInTime;

// The wait before the first check (first) or a later one.
base::Duration Delay(bool first, base::Random& random = base::Random::Secure());

// Asks idle() at once and then every every; nothing once it is true, the
// context's error when it ends first.
base::Status WaitIdle(const base::ContextPtr& ctx, const std::function<bool()>& idle, base::Duration every,
                      base::Clock& clock = base::Clock::Real());

// Nothing when the new version is healthy: online within limit (asked at
// once and every poll) when it was online before, else alive for survive.
base::Status Healthy(const base::ContextPtr& ctx, bool wasOnline, const std::function<bool()>& online,
                     base::Duration poll, base::Duration survive, base::Duration limit,
                     base::Clock& clock = base::Clock::Real());

}  // namespace ombix::selfupdate
