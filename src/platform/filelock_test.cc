#include "platform/filelock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"

namespace ombix::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExclusiveSharedAndProbe) {
  auto dir = *base::MakeTempDir("ombix-lock-");
  std::string p = dir + "/c.lock";
  {
    auto s1 = FileLock::TryLock(p, LockMode::kShared);
    auto s2 = FileLock::TryLock(p, LockMode::kShared);
    ASSERT_TRUE(s1.has_value());
    ASSERT_TRUE(s2.has_value());  // shared holders do not exclude each other
    auto ex = FileLock::TryLock(p);
    ASSERT_FALSE(ex.has_value());  // even in the same process
    EXPECT_TRUE(base::Is(ex.error(), ErrLockHeld));
  }
  auto ex = FileLock::TryLock(p);
  ASSERT_TRUE(ex.has_value());
  // A waiting lock gets it once the holder lets go, and a cancelled wait ends.
  std::jthread release([&] {
    std::this_thread::sleep_for(30ms);
    ex->Unlock();
  });
  auto waited = FileLock::Lock(base::Context::Background(), p, LockMode::kExclusive);
  ASSERT_TRUE(waited.has_value());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30ms);
  auto cancelled = FileLock::Lock(ctx, p, LockMode::kShared);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrDeadlineExceeded));
  // Windows removes no folder with a file open inside.
  waited->Unlock();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::platform
