/*
 * Exercises contexts, signals, slots, the fake clock and the random sources, mostly with a second
 * thread that blocks while the test thread acts. Short real sleeps give that thread time to block,
 * and joins come before its plain results are read. Upper time bounds are far wider than the
 * expected delay, so a slow machine seldom matters.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/net.h"

namespace ombix::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesBlockedSocketRead) {
  net::Socket fds[2];
  ASSERT_EQ(net::StreamPair(fds), 0);
  auto ctx = Context::WithCancel(Context::Background());
  auto hook = ctx->OnDone([fd = fds[0]] { net::ShutdownBoth(fd); });
  std::atomic<bool> returned{false};
  SteadyClock::time_point woke;
  std::jthread reader([&] {
    char b;
    std::ptrdiff_t n = net::Recv(fds[0], &b, 1);
    EXPECT_EQ(n, 0);
    woke = SteadyClock::now();
    returned = true;
  });
  // Gives the reader time to block in Recv, so that Cancel has a blocked call to wake.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  auto cancelled = SteadyClock::now();
  ctx->Cancel();
  // The join also makes it correct to read woke, which is not atomic.
  reader.join();
  EXPECT_LT(woke - cancelled, 200ms);
  // The hook goes before the sockets are closed, since it uses fds[0].
  ctx->RemoveOnDone(hook);
  net::Close(fds[0]);
  net::Close(fds[1]);
}

TEST(Context, DeadlineAndCancelAreTold) {
  auto root = Context::Background();
  auto dl = Context::WithTimeout(root, 20ms);
  EXPECT_FALSE(dl->Err());
  EXPECT_TRUE(dl->WaitFor(2s));
  ASSERT_TRUE(dl->Err());
  EXPECT_TRUE(Is(*dl->Err(), ErrDeadlineExceeded));

  auto c = Context::WithCancel(root);
  c->Cancel();
  ASSERT_TRUE(c->Err());
  EXPECT_TRUE(Is(*c->Err(), ErrCancelled));
  root->Cancel();  // the root is never done
  EXPECT_FALSE(root->IsDone());
}

TEST(Context, ChildrenFollowParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  auto grandchild = Context::WithCancel(child);
  int calls = 0;
  grandchild->OnDone([&] { ++calls; });
  // Cancel runs the hooks down the tree on this thread, so the grandchild is done and calls is 1
  // when it returns, with no waiting.
  parent->Cancel();
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(Is(*grandchild->Err(), ErrCancelled));
  EXPECT_EQ(calls, 1);
  // A child made from a done parent is done at once, and OnDone runs at once.
  auto late = Context::WithCancel(parent);
  EXPECT_TRUE(late->IsDone());
  late->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child's deadline never outlives its parent's.
  auto p2 = Context::WithTimeout(Context::Background(), 10ms);
  auto c2 = Context::WithTimeout(p2, 1h);
  // The 1 h is cut to the parent's 10 ms. Whether the child's own timer or the parent's hook comes
  // first, the reason is the same.
  EXPECT_TRUE(c2->WaitFor(2s));
  EXPECT_TRUE(Is(*c2->Err(), ErrDeadlineExceeded));
}

// The parent ends on another thread while the child is being made: the
// child ends too, and (under ThreadSanitizer) the hook's id is read and
// written under one lock.
TEST(Context, AChildMadeWhileItsParentIsCancelledElsewhere) {
  // Many rounds let the cancel land before, during or after the hook's registration; in each case
  // the child must be done once the cancel has been joined.
  for (int i = 0; i < 200; ++i) {
    auto parent = Context::WithCancel(Context::Background());
    std::thread cancel([&] { parent->Cancel(); });
    auto child = Context::WithTimeout(parent, std::chrono::seconds(30));
    cancel.join();
    EXPECT_TRUE(child->IsDone());
  }
}

TEST(Signals, WaitFirstAndSlot) {
  Signal a, b;
  Slot<int> slot;
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Fire();
  });
  // Index 1 is b, as a is never fired in this test.
  EXPECT_EQ(WaitFirst(ctx, {&a, &b}), 1);
  EXPECT_TRUE(slot.Offer(1));
  EXPECT_FALSE(slot.Offer(2));  // the sender never blocks; the second value is dropped
  EXPECT_EQ(WaitFirst(ctx, {&a, &slot}), 1);
  EXPECT_EQ(slot.Take(ctx), 1);
  // Take has emptied the slot, so nothing is ready and the 10 ms limit passes.
  EXPECT_EQ(WaitFirstFor(ctx, {&a, &slot}, 10ms), -2);
  std::jthread c([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_EQ(slot.Take(ctx), std::nullopt);
  EXPECT_EQ(WaitFirst(ctx, {&a}), -1);
}

TEST(FakeClock, SleepsMoveOnlyWhenAdvanced) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.Sleep(ctx, 5min));
    done = true;
  });
  // Waits until the thread is asleep on the clock; otherwise Advance could come before the sleep
  // starts.
  ASSERT_EQ(clock.WaitForSleepers(1), 1);
  clock.Advance(4min);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done);
  // 4 min and 1 min make up the 5 min asked for, which ends the sleep.
  clock.Advance(1min);
  t.join();
  EXPECT_TRUE(done);
  std::jthread u([&] { EXPECT_FALSE(clock.Sleep(ctx, 1h)); });
  ASSERT_EQ(clock.WaitForSleepers(1), 1);
  ctx->Cancel();
  u.join();
  // The cancelled 1 h sleep is counted along with the completed one.
  EXPECT_EQ(clock.Sleeps().size(), 2u);
}

TEST(Random, BelowStaysInRange) {
  SeededRandom r(7);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.Below(3), 3u);
  // Hex(32) must give 64 characters, two for each unit asked for. Below, two secure draws of 32
  // characters are as good as certain to differ.
  EXPECT_EQ(Random::Secure().Hex(32).size(), 64u);
  EXPECT_NE(Random::Secure().Hex(16), Random::Secure().Hex(16));
}

}  // namespace
}  // namespace ombix::base
