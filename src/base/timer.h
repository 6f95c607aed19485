// A process-wide timer thread that runs short callbacks at given times; it
// serves context deadlines. Callbacks run on the timer thread and must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace ombix::base {

std::uint64_t TimerAt(SteadyClock::time_point when, std::function<void()> fn);
// Cancels a pending callback; returns false when it already ran or is running.
bool TimerCancel(std::uint64_t id);

}  // namespace ombix::base
