/*
 * Checks on real files that a new key and its folder are closed to other users, and that the
 * default key follows XDG_CONFIG_HOME. Each test works in a temporary folder of its own.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/dataprotection.h"

namespace ombix::platform {
namespace {

// The mask keeps the setuid, setgid and sticky bits too, so one of those set by mistake also fails
// the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataProtectionLinux, TheKeyFileAndItsFolderAreOwnerOnly) {
  std::string dir = *base::MakeTempDir("ombix-dp-");
  // The "keys" folder does not exist yet, so this call has to make both it and the key.
  ASSERT_TRUE(KeyFileProtection(dir + "/keys/protection.key").Protect("v").has_value());
  EXPECT_EQ(modeOf(dir + "/keys/protection.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/keys"), 0700u);
  std::filesystem::remove_all(dir);
}

TEST(DataProtectionLinux, TheDefaultKeyLivesUnderTheConfigFolder) {
  std::string dir = *base::MakeTempDir("ombix-dp-");
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(*DefaultKeyFile(), dir + "/ombix-app/protection.key");
  auto sealed = DataProtection::Default().Protect("v");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*DataProtection::Default().Unprotect(*sealed), "v");
  EXPECT_TRUE(base::FileExists(dir + "/ombix-app/protection.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::platform
