#include <gtest/gtest.h>

#include <string>

#include "platform/dataprotection.h"
#include "platform/wintest.h"

namespace ombix::platform {
namespace {

TEST(DataProtectionWin, SealedBytesOpenAgainAndHideThePlainText) {
  DataProtection& p = DataProtection::Default();
  std::string secret("pairing-token-0123456789\0\xff tail", 31);
  auto sealed = p.Protect(secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  EXPECT_EQ(sealed->find("pairing-token"), std::string::npos);
  auto opened = p.Unprotect(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, secret);
  EXPECT_EQ(*p.Unprotect(*p.Protect("")), "");
}

// A blob changed anywhere, cut short or empty is refused, never opened into
// other bytes. Wine checks less: of the header before the sealed bytes
// (provider, key and algorithm fields) it ignores some changes, though it
// still opens only the original bytes; every change of the last quarter (the
// sealed bytes and their check) is refused there too.
TEST(DataProtectionWin, AlteredDataIsRefused) {
  DataProtection& p = DataProtection::Default();
  std::string sealed = *p.Protect("value");
  const bool wine = testing::UnderWine();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = p.Unprotect(bad);
    if (wine && i < sealed.size() * 3 / 4) {
      EXPECT_TRUE(!r.has_value() || *r == "value") << "byte " << i << " of " << sealed.size();
    } else {
      EXPECT_FALSE(r.has_value()) << "byte " << i << " of " << sealed.size();
    }
  }
  EXPECT_FALSE(p.Unprotect(sealed.substr(0, sealed.size() - 8)).has_value());
  EXPECT_FALSE(p.Unprotect("").has_value());
}

}  // namespace
}  // namespace ombix::platform
