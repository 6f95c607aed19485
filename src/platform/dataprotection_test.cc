/*
 * Exercises KeyFileProtection through its public calls: the round trip, the refusal of altered
 * data, the handling of missing or damaged keys, and a race to make the first key. The fixture
 * gives each test a fresh folder and a key path inside a subfolder that does not exist yet.
 */
#include "platform/dataprotection.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace ombix::platform {
namespace {

using ::testing::HasSubstr;

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-dp-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    key_ = dir_ + "/keys/protection.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, key_;
};

TEST_F(DataProtectionTest, SealedBytesOpenAgainAndHideThePlainText) {
  KeyFileProtection p(key_);
  std::string secret = "pairing-token-0123456789";
  // A NUL and a byte that is not UTF-8 show that values are handled as bytes with a length, not as
  // text.
  secret.push_back('\0');
  secret += "\xff tail";
  auto sealed = p.Protect(secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  EXPECT_EQ(sealed->find("pairing-token"), std::string::npos);
  // A fresh nonce each time: equal inputs never give equal outputs.
  EXPECT_NE(*sealed, *p.Protect(secret));
  // A second object with the same path opens the value, so the key must come from the file and not
  // from p.
  auto opened = KeyFileProtection(key_).Unprotect(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, secret);
  EXPECT_EQ(*KeyFileProtection(key_).Unprotect(*p.Protect("")), "");
  EXPECT_EQ(base::ReadFile(key_)->size(), 32u);
}

TEST_F(DataProtectionTest, AlteredDataOrAnotherKeyIsRefused) {
  KeyFileProtection p(key_);
  std::string sealed = *p.Protect("value");
  // "value" seals to 37 bytes, so the indexes 0, 5, 18 and 36 fall in the mark, the nonce, the
  // cipher text and the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = p.Unprotect(bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().Text(), "the data is invalid");
  }
  EXPECT_FALSE(p.Unprotect(sealed.substr(0, 20)).has_value());
  EXPECT_FALSE(p.Unprotect("").has_value());

  KeyFileProtection other(dir_ + "/other.key");
  // Makes the second key first, so that the refusal below comes from a different key and not from
  // a missing file.
  ASSERT_TRUE(other.Protect("x").has_value());
  EXPECT_FALSE(other.Unprotect(sealed).has_value());
}

TEST_F(DataProtectionTest, OpeningNeverMakesAKeyAndADamagedKeyIsNotReplaced) {
  KeyFileProtection p(key_);
  auto r = p.Unprotect("ODP1-anything-long-enough-to-pass");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("does not exist"));
  EXPECT_FALSE(base::FileExists(key_));

  ASSERT_TRUE(base::MakePrivateDirs(dir_ + "/keys").has_value());
  // Five bytes instead of 32, which readKey reports as damaged.
  ASSERT_TRUE(base::WritePrivate(key_, "short").has_value());
  auto sealed = p.Protect("value");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_THAT(sealed.error().Text(), HasSubstr("is damaged"));
  EXPECT_EQ(*base::ReadFile(key_), "short");
}

TEST_F(DataProtectionTest, FirstUsesAtOnceAgreeOnOneKey) {
  std::vector<std::string> sealed(8);
  {
    // The threads join at the end of this block, before the results are read; each writes only its
    // own element, so no lock is needed.
    std::vector<std::jthread> ts;
    for (auto& s : sealed) ts.emplace_back([&] { s = *KeyFileProtection(key_).Protect("same"); });
  }
  for (const auto& s : sealed) EXPECT_EQ(*KeyFileProtection(key_).Unprotect(s), "same");
  // A count of one also shows that no temporary key file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/keys")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace ombix::platform
