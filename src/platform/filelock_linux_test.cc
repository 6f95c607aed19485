#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/filelock.h"

namespace ombix::platform {
namespace {

// A lock file unlinked under its holder: only where a name can go while the
// file is open.
TEST(FileLock, IdentityTellsARemadeFileFromTheLockedOne) {
  auto dir = *base::MakeTempDir("ombix-lock-");
  std::string p = dir + "/.use-1.0";
  auto held = FileLock::TryLock(p, LockMode::kShared);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held->Identity(), *IdentityOf(p));
  // Unlinked under the holder, the name is gone; made again, it names
  // another file that a probe finds free.
  std::filesystem::remove(p);
  auto gone = IdentityOf(p);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotFound));
  auto probe = FileLock::TryLock(p);
  ASSERT_TRUE(probe.has_value());
  EXPECT_NE(*held->Identity(), *IdentityOf(p));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::platform
