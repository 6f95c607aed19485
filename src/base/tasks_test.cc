#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace ombix::base {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, WaitJoinsTasksStartedMeanwhileAlsoByTasks) {
  Tasks tasks;
  std::atomic<int> ran{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  ASSERT_TRUE(tasks.Start([&] {
    gate.wait();
    // A task hands more work to its own group; Wait must see it through.
    tasks.Start([&] {
      std::this_thread::sleep_for(20ms);
      tasks.Start([&] { ++ran; });
      ++ran;
    });
    ++ran;
  }));
  std::thread opener([&] {
    std::this_thread::sleep_for(10ms);
    go.set_value();
  });
  tasks.Wait();
  opener.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(tasks.Count(), 0u);
}

TEST(Tasks, FinishedTasksAreJoinedAsNewOnesStart) {
  Tasks tasks;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(tasks.Start([&] { done.set_value(); }));
    f.wait();
  }
  // Without the joining on Start all fifty would still be held.
  EXPECT_LE(tasks.Count(), 5u);
  tasks.Wait();
  EXPECT_EQ(tasks.Count(), 0u);
}

}  // namespace
}  // namespace ombix::base
