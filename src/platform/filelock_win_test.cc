#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/filelock.h"
#include "platform/wintest.h"

namespace ombix::platform {
namespace {

using testing::Child;

// Locks args[1] in mode args[0] ("exclusive", "shared"), says "locked" (or
// "held" when another holder has it), holds it until the parent lets go.
const bool lockRole = testing::RegisterChildRole("lock-file", [](const auto& args, const auto& say) {
  auto mode = args.at(0) == "shared" ? LockMode::kShared : LockMode::kExclusive;
  auto lock = FileLock::TryLock(args.at(1), mode);
  if (!lock.has_value()) {
    say(base::Is(lock.error(), ErrLockHeld) ? "held" : "error " + lock.error().Text());
    return 1;
  }
  say("locked");
  testing::WaitForParent();
  return 0;
});

class FileLockWin : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("ombix-lock-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileLockWin, ExclusiveAndSharedAcrossProcesses) {
  std::string p = dir_ + "/c.lock";
  auto child = Child::Start("lock-file", {"exclusive", p});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->ReadLine(), "locked");
  for (LockMode m : {LockMode::kExclusive, LockMode::kShared}) {
    auto mine = FileLock::TryLock(p, m);
    ASSERT_FALSE(mine.has_value());
    EXPECT_TRUE(base::Is(mine.error(), ErrLockHeld));
  }
  // A waiting lock gets it once the holder lets go.
  child->Release();
  auto waited = FileLock::Lock(base::Context::Background(), p, LockMode::kShared);
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_EQ(child->Wait(), 0u);

  // Shared holders in two processes; an exclusive one in either is refused.
  auto sharer = Child::Start("lock-file", {"shared", p});
  ASSERT_TRUE(sharer.has_value());
  EXPECT_EQ(sharer->ReadLine(), "locked");
  EXPECT_TRUE(base::Is(FileLock::TryLock(p).error(), ErrLockHeld));
  auto excl = Child::Start("lock-file", {"exclusive", p});
  ASSERT_TRUE(excl.has_value());
  EXPECT_EQ(excl->ReadLine(), "held");
  EXPECT_EQ(excl->Wait(), 1u);
}

TEST_F(FileLockWin, AKilledHoldersLockEndsWithIt) {
  std::string p = dir_ + "/use.lock";
  auto child = Child::Start("lock-file", {"exclusive", p});
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->ReadLine(), "locked");
  EXPECT_FALSE(FileLock::TryLock(p).has_value());
  child->Kill();
  EXPECT_TRUE(FileLock::TryLock(p).has_value());
}

// The identity is the file's: the same through the lock and the name, another
// for another file. (A held lock file cannot lose its name here: Windows
// keeps the name of an open file until it is closed.)
TEST_F(FileLockWin, IdentityIsTheFilesOwn) {
  std::string p = dir_ + "/.use-1.0";
  auto held = FileLock::TryLock(p, LockMode::kShared);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held->Identity(), *IdentityOf(p));
  auto other = FileLock::TryLock(dir_ + "/.use-1.1", LockMode::kShared);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*held->Identity(), *other->Identity());
  auto gone = IdentityOf(dir_ + "/none");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotFound));
  held->Unlock();
  other->Unlock();
}

}  // namespace
}  // namespace ombix::platform
