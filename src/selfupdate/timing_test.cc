/*
 * These tests check the waits, the random delay and the start counter without waiting in real time
 * for minutes or hours. The waits run on a second thread through onFakeClock, which moves a fake
 * clock by the length of each sleep, so elapsed fake time can be compared exactly. Cancellation is
 * tested by calling the waits directly, with nobody moving the clock.
 */
#include "selfupdate/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "selfupdate/state.h"

namespace ombix::selfupdate {
namespace {

using namespace std::chrono_literals;

// Runs fn on a task while the fake clock moves step by step each time the
// task sleeps, until fn returns.
base::Status onFakeClock(base::FakeClock& clock, const std::function<base::Status()>& fn) {
  // Written by the task and read only after join(), so it needs no lock; done only tells the loop
  // to stop.
  std::optional<base::Status> out;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    out = fn();
    done = true;
  });
  // Each sleep begun is ended once, by moving the clock by its length.
  std::size_t handled = 0;
  while (!done) {
    auto sleeps = clock.Sleeps();
    // A sleep may be listed before its sleeper is counted, so both are required before the clock
    // moves. The 20 ms bound lets the loop look at done again.
    if (sleeps.size() > handled && clock.WaitForSleepers(1, std::chrono::milliseconds(20)) > 0) {
      clock.Advance(sleeps[handled++]);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  t.join();
  return *out;
}

TEST(Healthy, OnlineInTimeLateOrNeverAndTheOfflineCase) {
  struct Case {
    const char* what;
    bool wasOnline;
    // The lambda says yes on exactly this call and no on the ones after it.
    int onlineAt;  // the call of online() that first says yes; 0 never
    base::Duration limit;
    bool healthy;
    base::Duration waited;
  };
  // With a look every second, the fifth falls at 4 s. With a 2.5 s limit the fourth falls at the
  // limit itself and still counts as healthy.
  const std::vector<Case> cases = {
      {"online at the fifth look", true, 5, 3min, true, 4s},
      {"online only at the look when the limit passes", true, 4, 2500ms, true, 2500ms},
      {"never online", true, 0, 3min, false, 3min},
      {"offline before: survives", false, 0, 3min, true, 45s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock;
    int calls = 0;
    auto start = clock.Steady();
    auto r = onFakeClock(clock, [&] {
      return Healthy(base::Context::Background(), c.wasOnline, [&] { return ++calls == c.onlineAt; }, kOnlinePoll,
                     kSurvive, c.limit, clock);
    });
    EXPECT_EQ(r.has_value(), c.healthy);
    if (!c.healthy) {
      EXPECT_TRUE(Is(r.error(), ErrNotConnectedInTime));
    }
    EXPECT_EQ(clock.Steady() - start, c.waited);
  }
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  base::FakeClock clock;
  // online() would say yes here, yet the cancelled context decides, because the offline path goes
  // straight to the sleep and never asks.
  EXPECT_TRUE(Is(Healthy(ctx, false, [] { return true; }, 1s, 45s, 3min, clock).error(), base::ErrCancelled));
}

TEST(WaitIdle, AsksAtOnceThenEveryPeriod) {
  base::FakeClock clock;
  int calls = 0;
  auto start = clock.Steady();
  ASSERT_TRUE(onFakeClock(clock, [&] {
    return WaitIdle(base::Context::Background(), [&] { return ++calls == 3; }, kIdleEvery, clock);
  }));
  EXPECT_EQ(calls, 3);
  // Three questions have two sleeps of 30 s between them.
  EXPECT_EQ(clock.Steady() - start, 60s);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    // Cancelling only once the wait is asleep tests that a sleep under way is cut short, not just
    // the check at the top of the loop.
    clock.WaitForSleepers(1);
    ctx->Cancel();
  });
  EXPECT_TRUE(Is(WaitIdle(ctx, [] { return false; }, kIdleEvery, clock).error(), base::ErrCancelled));
}

TEST(Delay, FirstAndLaterChecksWithinTheirSpans) {
  // A fixed seed gives the same draws on every run.
  base::SeededRandom random(7);
  std::set<base::Duration::rep> seen;
  for (int i = 0; i < 200; ++i) {
    auto first = Delay(true, random);
    EXPECT_GE(first, 15s);
    EXPECT_LT(first, 180s);
    auto later = Delay(false, random);
    EXPECT_GE(later, 6h);
    EXPECT_LT(later, 7h);
    seen.insert(first.count());
  }
  // Bounds alone would also pass for a constant delay; this asks for real variation.
  EXPECT_GT(seen.size(), 190u);
}

TEST(OnStart, CountsStartsOfAnUnprovenVersion) {
  struct Case {
    std::string status, to;
    std::int64_t starts;
    StartOutcome want;
    std::int64_t after;
  };
  // The new start is counted before it is judged: 4 becomes 5, equal to kStartsBeforeRollback, and
  // rolls back. A settled status, or a To other than the running 2.0, leaves the count as it was.
  const std::vector<Case> cases = {
      {"trial", "2.0", 3, StartOutcome::kCounted, 4},    {"started", "2.0", 4, StartOutcome::kRollBack, 5},
      {"trial", "2.0", 0, StartOutcome::kCounted, 1},    {"ok", "2.0", 3, StartOutcome::kNothing, 3},
      {"trial", "1.9", 3, StartOutcome::kNothing, 3},    {"", "", 0, StartOutcome::kNothing, 0},
      {"rolled_back", "2.0", 4, StartOutcome::kNothing, 4},
  };
  for (const Case& c : cases) {
    State s;
    s.Status = c.status;
    s.To = c.to;
    s.Starts = c.starts;
    auto [after, outcome] = OnStart(s, "2.0");
    EXPECT_EQ(outcome, c.want) << c.status << " " << c.to << " " << c.starts;
    EXPECT_EQ(after.Starts, c.after);
  }
}

}  // namespace
}  // namespace ombix::selfupdate
