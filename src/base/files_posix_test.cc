/*
 * Checks through stat on POSIX systems that files from WritePrivate carry mode 0600, and that
 * folders from MakePrivateDirs and MakeTempDir carry 0700, the ones made on the way included.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"

namespace ombix::base {
namespace {

int mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits: a regular file's 0100600 comes back as 0600.
  return st.st_mode & 0777;
}

TEST(FilesPosix, PrivateFilesAndFoldersAreOwnerOnly) {
  std::string dir = *MakeTempDir("ombix-files-");
  std::string p = JoinPath(dir, "state.json");
  ASSERT_TRUE(WritePrivate(p, "first version", Sync::kYes).has_value());
  ASSERT_TRUE(WritePrivate(p, "second").has_value());
  EXPECT_EQ(mode(p), 0600);
  std::string folder = JoinPath(dir, "a/b/c");
  ASSERT_TRUE(MakePrivateDirs(folder).has_value());
  EXPECT_EQ(mode(JoinPath(dir, "a")), 0700);
  EXPECT_EQ(mode(folder), 0700);
  EXPECT_EQ(mode(dir), 0700);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::base
