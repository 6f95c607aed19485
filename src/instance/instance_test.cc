/*
 * Runs the lock against in-memory mutexes and a stub that fails, checking exclusion, release by
 * ownership and the passing on of errors.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>

namespace ombix::instance {
namespace {

TEST(InstanceTest, ASecondCopyIsToldThatOneRuns) {
  platform::MemoryMutexes mutexes;
  auto first = Acquire("ignored", mutexes);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mutexes.Held("Local\\com.ombix.arvel"));
  // A different path still collides, since the mutex name does not depend on it.
  auto second = Acquire("another path", mutexes);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().Text(), "another copy of Ombix is running");

  first->Release();
  first->Release();  // a second release does nothing
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(Acquire("", mutexes).has_value());  // released, and the temporary released it again
}

TEST(InstanceTest, TheLockGoesWithItsOwnerAndMovesWithoutReleasing) {
  platform::MemoryMutexes mutexes;
  {
    Lock outer;
    {
      // The move empties inner, so its destructor at the end of this scope must not free the mutex
      // that outer now holds.
      Lock inner = std::move(*Acquire("", mutexes));
      outer = std::move(inner);
    }
    EXPECT_TRUE(mutexes.Held(MutexName()));
  }
  EXPECT_FALSE(mutexes.Held(MutexName()));
  Lock absent;
  // Releasing a lock that never held anything must do nothing.
  absent.Release();
}

TEST(InstanceTest, OtherFailuresAreGivenAsTheyAre) {
  struct Broken : platform::NamedMutexes {
    base::Result<std::unique_ptr<platform::HeldMutex>> Create(std::string_view) override {
      return base::Error("open /run/user/1000/x.lock: permission denied");
    }
  } broken;
  // This error is not ErrMutexExists, so Acquire must hand it on unchanged.
  auto r = Acquire("", broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), ErrAlreadyRunning));
  EXPECT_EQ(r.error().Text(), "open /run/user/1000/x.lock: permission denied");
}

}  // namespace
}  // namespace ombix::instance
