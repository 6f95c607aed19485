#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace ombix::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("ombix-files-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static int mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FilesTest, PrivateWriteReplacesWholeAndOwnerOnly) {
  std::string p = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WritePrivate(p, "first version", Sync::kYes).has_value());
  ASSERT_TRUE(WritePrivate(p, "second").has_value());
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(mode(p), 0600);
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST_F(FilesTest, PrivateWriteFailsWhenTargetIsAFolder) {
  std::string p = JoinPath(dir_, "taken");
  ASSERT_TRUE(MakePrivateDirs(JoinPath(p, "inner")).has_value());
  auto st = WritePrivate(p, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST_F(FilesTest, FolderMakerIsOwnerOnlyAndRefusesAFile) {
  std::string p = JoinPath(dir_, "a/b/c");
  ASSERT_TRUE(MakePrivateDirs(p).has_value());
  EXPECT_EQ(mode(JoinPath(dir_, "a")), 0700);
  EXPECT_EQ(mode(p), 0700);
  ASSERT_TRUE(MakePrivateDirs(p).has_value());  // existing folders are fine
  ASSERT_TRUE(WritePrivate(JoinPath(dir_, "file"), "x").has_value());
  EXPECT_FALSE(MakePrivateDirs(JoinPath(dir_, "file/sub")).has_value());
}

TEST_F(FilesTest, ReadErrors) {
  auto missing = ReadFile(JoinPath(dir_, "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  ASSERT_TRUE(WritePrivate(JoinPath(dir_, "big"), std::string(100, 'x')).has_value());
  EXPECT_FALSE(ReadFileLimited(JoinPath(dir_, "big"), 99).has_value());
  EXPECT_TRUE(ReadFileLimited(JoinPath(dir_, "big"), 100).has_value());
}

}  // namespace
}  // namespace ombix::base
