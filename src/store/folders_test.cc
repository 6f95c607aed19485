#include "store/folders.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/files.h"
#include "platform/environment.h"

namespace ombix::store {
namespace {

using ::testing::HasSubstr;

#if !defined(_WIN32)
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif


class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-folders-");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
    base_ = root_ + "/Local";
    platform::SetEnv("LOCALAPPDATA", base_);
    current_ = base_ + "/Ombix App";
    legacy_ = base_ + "/Ombix Arvel";
  }
  void TearDown() override {
    platform::UnsetEnv("LOCALAPPDATA");
    std::filesystem::remove_all(root_);
  }
  void makeLegacyWithFile() {
    ASSERT_TRUE(base::MakePrivateDirs(legacy_).has_value());
    ASSERT_TRUE(base::WritePrivate(legacy_ + "/helper.json", "{}\n").has_value());
  }
  std::string root_, base_, current_, legacy_;
};

TEST_F(FoldersTest, NamesComeFromTheLocalApplicationDataBase) {
  auto p = Paths();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Current, current_);
  EXPECT_EQ(p->Legacy, legacy_);
  EXPECT_EQ(LegacyDir(), legacy_);
  EXPECT_EQ(OlderDir(), base_ + "/Ombix CAD");
  EXPECT_EQ(*LockPath(), base_ + "/Ombix Arvel.lock");
  EXPECT_FALSE(FolderExists(base_));  // naming makes nothing

  // Without LOCALAPPDATA the base is AppData/Local under the home folder.
  platform::UnsetEnv("LOCALAPPDATA");
  platform::SetEnv("USERPROFILE", root_);
  EXPECT_EQ(Paths()->Current, root_ + "/AppData/Local/Ombix App");
  platform::UnsetEnv("USERPROFILE");
}

TEST_F(FoldersTest, NeitherFolderExists) {
  auto d = DefaultDir();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, current_);
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(current_), 0700u);
#endif
  std::filesystem::remove_all(base_);

  Migration m = MigrateDir(current_, legacy_);
  EXPECT_EQ(m.Dir, current_);
  EXPECT_FALSE(m.Moved);
  EXPECT_FALSE(m.Err);
  EXPECT_TRUE(FolderExists(current_));
}

TEST_F(FoldersTest, OnlyTheLegacyFolderMovesInOneRename) {
  makeLegacyWithFile();
  auto before = base::Lstat(legacy_ + "/helper.json");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*DefaultDir(), legacy_);  // before the move, the legacy folder is in use

  Migration m = MigrateDir(current_, legacy_);
  EXPECT_EQ(m.Dir, current_);
  EXPECT_TRUE(m.Moved);
  EXPECT_FALSE(m.Err);
  EXPECT_FALSE(FolderExists(legacy_));
  auto after = base::Lstat(current_ + "/helper.json");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(before->Id, after->Id);  // the same file, not a copy
}

TEST_F(FoldersTest, BothFoldersLeaveTheLegacyOneAlone) {
  makeLegacyWithFile();
  ASSERT_TRUE(base::MakePrivateDirs(current_).has_value());
  Migration m = MigrateDir(current_, legacy_);
  EXPECT_EQ(m.Dir, current_);
  EXPECT_FALSE(m.Moved);
  EXPECT_TRUE(base::FileExists(legacy_ + "/helper.json"));
  EXPECT_EQ(*DefaultDir(), current_);
}

TEST_F(FoldersTest, AHoldKeepsTheLegacyFolder) {
  makeLegacyWithFile();
  std::string asked;
  Migration m = MigrateDir(current_, legacy_, [&](const std::string& l) {
    asked = l;
    return true;
  });
  EXPECT_EQ(asked, legacy_);
  EXPECT_EQ(m.Dir, legacy_);
  EXPECT_FALSE(m.Moved);
  EXPECT_FALSE(m.Err);
  EXPECT_FALSE(FolderExists(current_));

  m = MigrateDir(current_, legacy_, [](const std::string&) { return false; });
  EXPECT_TRUE(m.Moved);
}

TEST_F(FoldersTest, AFailedRenameRunsOnTheLegacyFolderAndSaysSo) {
  makeLegacyWithFile();
  // A file where the current folder must go: it does not count as the
  // folder, and a folder cannot be renamed over it.
  ASSERT_TRUE(base::WritePrivate(current_, "in the way").has_value());
  Migration m = MigrateDir(current_, legacy_);
  EXPECT_EQ(m.Dir, legacy_);
  EXPECT_FALSE(m.Moved);
  ASSERT_TRUE(m.Err);
  EXPECT_THAT(m.Err->Text(), HasSubstr("could not move " + legacy_ + " to " + current_ +
                                       " (tried again at the next start): "));
  EXPECT_TRUE(base::FileExists(legacy_ + "/helper.json"));

  // A parent that cannot be made fails the same way, before the rename.
  std::string blocked = root_ + "/file/Ombix App";
  ASSERT_TRUE(base::WritePrivate(root_ + "/file", "x").has_value());
  m = MigrateDir(blocked, legacy_);
  EXPECT_EQ(m.Dir, legacy_);
  EXPECT_TRUE(m.Err);

  // When no folder can be made at all the caller gets none, with the reason.
  m = MigrateDir(blocked, root_ + "/file/Ombix Arvel");
  EXPECT_EQ(m.Dir, "");
  EXPECT_TRUE(m.Err);
}

TEST_F(FoldersTest, DirTightensAnExistingFolder) {
  std::string d = root_ + "/wide";
  ASSERT_TRUE(std::filesystem::create_directory(d));
#if !defined(_WIN32)
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
#endif
  EXPECT_EQ(*Dir(d), d);
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(d), 0700u);
#endif
  // What is made inside afterwards is still the owner's to use.
  ASSERT_TRUE(base::WritePrivate(d + "/f", "x").has_value());
  EXPECT_EQ(*base::ReadFile(d + "/f"), "x");

  ASSERT_TRUE(base::WritePrivate(root_ + "/plain", "x").has_value());
  EXPECT_FALSE(Dir(root_ + "/plain").has_value());
}

#if !defined(_WIN32)
// On Windows the Documents folder is the known folder's, whatever the
// environment says (the platform's own tests show it).
TEST_F(FoldersTest, TheExportFolderPrefersTheCurrentForm) {
  std::string home = root_ + "/home";
  platform::UnsetEnv("XDG_DOCUMENTS_DIR");
  platform::SetEnv("USERPROFILE", home);
  EXPECT_EQ(ExportDir(home), home + "/Documents/Ombix App/exports");
  EXPECT_FALSE(FolderExists(home + "/Documents/Ombix App/exports"));  // not made

  ASSERT_TRUE(base::MakePrivateDirs(home + "/Documents/Ombix Arvel/exports").has_value());
  EXPECT_EQ(ExportDir(home), home + "/Documents/Ombix Arvel/exports");
  ASSERT_TRUE(base::MakePrivateDirs(home + "/Documents/Ombix App/exports").has_value());
  EXPECT_EQ(ExportDir(home), home + "/Documents/Ombix App/exports");

  platform::SetEnv("XDG_DOCUMENTS_DIR", root_ + "/Docs");
  EXPECT_EQ(ExportDir(home), root_ + "/Docs/Ombix App/exports");
  platform::UnsetEnv("XDG_DOCUMENTS_DIR");
  platform::UnsetEnv("USERPROFILE");
}
#endif

}  // namespace
}  // namespace ombix::store
