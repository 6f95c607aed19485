/*
 * Exercises FileSecrets on a real temporary folder, with a key-file protection in place of the
 * machine's. The tests check the files on disk as well as the returned values: their content,
 * their modes outside Windows, and that a refused or failed call leaves nothing changed.
 */
#include "store/filesecrets.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"

namespace ombix::store {
namespace {

class FileSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-filesecrets-");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
    // The key lies beside the state folder, not in it, so that a test can check that the state
    // folder was not made.
    protection_ = std::make_unique<platform::KeyFileProtection>(root_ + "/key/protection.key");
    // files_ points into *protection_; declared after it, files_ is destroyed first.
    files_ = dpapiFiles(root_ + "/state", *protection_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::unique_ptr<platform::KeyFileProtection> protection_;
  FileSecrets files_;
};

#if !defined(_WIN32)
mode_t modeOf(const std::string& path) {
  struct stat st{};
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits, so the result compares directly
  // with 0600.
  return st.st_mode & 07777;
}
#endif

TEST_F(FileSecretsTest, AValueIsKeptSealedInItsOwnFile) {
  const std::string token = "tok-Zq8v3LmN0pRsTuVw";
  ASSERT_TRUE(files_.Set(kPairingToken, token).has_value());
  std::string path = root_ + "/state/pairing-token.secret";
  EXPECT_EQ(files_.PathOf(kPairingToken), path);
  auto sealed = base::ReadFile(path);
  ASSERT_TRUE(sealed.has_value());
  // The value must not appear in plain form in the file.
  EXPECT_EQ(sealed->find(token), std::string::npos);
  EXPECT_EQ(*protection_->Unprotect(*sealed), token);  // the file holds what Protect gave
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root_ + "/state"), 0700u);
#endif
  EXPECT_EQ(*files_.Get(kPairingToken), token);

  ASSERT_TRUE(files_.Delete(kPairingToken).has_value());
  EXPECT_TRUE(base::Is(files_.Get(kPairingToken).error(), ErrNotFound));
  // A second delete finds no file and still succeeds.
  EXPECT_TRUE(files_.Delete(kPairingToken).has_value());
}

TEST_F(FileSecretsTest, NamesThatAreNotPlainFileNamesAreRefused) {
  for (std::string bad : {"", ".hidden", "..", "a/b", "a\\b", "C:token", "../escape"}) {
    EXPECT_TRUE(base::Is(files_.Set(bad, "v").error(), ErrInvalidName)) << bad;
    EXPECT_TRUE(base::Is(files_.Get(bad).error(), ErrInvalidName)) << bad;
    EXPECT_TRUE(base::Is(files_.Delete(bad).error(), ErrInvalidName)) << bad;
  }
  // Set checks the name before it makes the folder, so refused names leave no folder behind.
  EXPECT_FALSE(base::FileExists(root_ + "/state"));
  EXPECT_TRUE(files_.Set("with blank", "v").has_value());  // a file name may hold a blank
}

TEST_F(FileSecretsTest, AFileThatDoesNotOpenGivesTheProtectionError) {
  ASSERT_TRUE(files_.Set(kPairingToken, "v").has_value());
  // Writes past Set, so the file holds bytes that Protect did not make.
  ASSERT_TRUE(base::WritePrivate(files_.PathOf(kPairingToken), "not sealed by us").has_value());
  auto r = files_.Get(kPairingToken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "DPAPI: the data is invalid");

  // A copy, so that replacing its Protect leaves files_ as it is while both use the same folder.
  FileSecrets refusing = files_;
  refusing.Protect = [](std::string_view) -> base::Result<std::string> { return base::Error("DPAPI: no key"); };
  EXPECT_EQ(refusing.Set(kPairingToken, "new").error().Text(), "DPAPI: no key");
  EXPECT_EQ(*base::ReadFile(files_.PathOf(kPairingToken)), "not sealed by us");  // left as it was
}

}  // namespace
}  // namespace ombix::store
