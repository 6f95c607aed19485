/*
 * Both waits loop in the same order, context, question, sleep, so a condition already true costs
 * no sleep. A failed sleep becomes the context's error through ended(). Delay is separate and only
 * computes a duration.
 */
#include "selfupdate/timing.h"

#include <algorithm>

namespace ombix::selfupdate {

const base::Error ErrNotConnectedInTime = base::Error::Sentinel("the updated helper did not connect in time");

const std::vector<base::Duration>& ComponentRetry() {
  static const std::vector<base::Duration> v{5min, 15min, 60min};
  return v;
}

base::Duration Delay(bool first, base::Random& random) {
  base::Duration base = first ? kFirstCheck : kCheckEvery;
  base::Duration spread = first ? kFirstSpread : kCheckSpread;
  // The draw is in the duration's own ticks and stays below the spread, so a first check waits 15
  // s up to just under 180 s.
  return base + base::Duration(random.Below(static_cast<std::uint64_t>(spread.count())));
}

namespace {

base::Error ended(const base::ContextPtr& ctx) { return ctx->Err().value_or(base::ErrCancelled); }

}  // namespace

base::Status WaitIdle(const base::ContextPtr& ctx, const std::function<bool()>& idle, base::Duration every,
                      base::Clock& clock) {
  for (;;) {
    if (ctx->IsDone()) return ended(ctx);
    if (idle()) return {};
    if (!clock.Sleep(ctx, every)) return ended(ctx);
  }
}

base::Status Healthy(const base::ContextPtr& ctx, bool wasOnline, const std::function<bool()>& online,
                     base::Duration poll, base::Duration survive, base::Duration limit, base::Clock& clock) {
  if (!wasOnline) {
    if (!clock.Sleep(ctx, survive)) return ended(ctx);
    return {};
  }
  auto until = clock.Steady() + limit;
  for (;;) {
    if (ctx->IsDone()) return ended(ctx);
    if (online()) return {};
    auto left = until - clock.Steady();
    // The question comes before this test and the last sleep is cut to what is left, so limit 2.5
    // s with poll 1 s asks at 0, 1, 2 and 2.5 s.
    if (left <= base::Duration::zero()) return ErrNotConnectedInTime;
    if (!clock.Sleep(ctx, std::min<base::Duration>(poll, left))) return ended(ctx);
  }
}

}  // namespace ombix::selfupdate
