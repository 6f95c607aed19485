#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"

namespace ombix::base {
namespace {

using namespace std::chrono_literals;

// Work beyond the workers waits its turn, work beyond the queue is refused,
// and no more than the bound of jobs ever runs at once.
TEST(Pool, BoundsRunningAndWaitingWork) {
  Pool pool(2, 3);
  Signal release;
  std::atomic<int> running{0}, most{0}, done{0};
  auto job = [&] {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    release.WaitFor(5s);
    --running;
    ++done;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Submit(job)) << i;
  EXPECT_FALSE(pool.Submit(job));  // two running, three waiting: full
  for (int i = 0; i < 500 && running < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 2);
  release.Fire();
  pool.Close();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(most, 2);
  EXPECT_FALSE(pool.Submit(job));  // closed
}

// Close waits for queued work too, and a job's captures are released as the
// job ends, not when the pool goes.
TEST(Pool, CloseRunsEverythingQueuedAndReleasesCaptures) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> done{0};
  {
    Pool pool(1, 100);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Submit([&done, held] {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    }
    pool.Close();
    EXPECT_EQ(done, 50);
    EXPECT_EQ(held.use_count(), 1);
  }
}

// A submitter that is itself a job (a reader on a worker) never blocks.
TEST(Pool, SubmitFromAJob) {
  Pool pool(1, 1);
  Signal second;
  ASSERT_TRUE(pool.Submit([&] { EXPECT_TRUE(pool.Submit([&] { second.Fire(); })); }));
  EXPECT_TRUE(second.WaitFor(5s));
  pool.Close();
}

}  // namespace
}  // namespace ombix::base
