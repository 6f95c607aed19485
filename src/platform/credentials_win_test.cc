#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/credentials.h"

namespace ombix::platform {
namespace {

std::string uniqueTarget(const char* what) {
  return "Ombix Test " + std::to_string(::GetCurrentProcessId()) + "/" + what;
}

TEST(CredentialsWin, WrittenBytesReadBackReplaceAndGo) {
  Credentials& c = Credentials::Default();
  std::string target = uniqueTarget("pairing-token");
  std::string blob("tok\0en \xff\xfe", 9);
  ASSERT_TRUE(c.Write({target, "ombix-app", blob}).has_value());
  EXPECT_EQ(*c.Read(target), blob);
  ASSERT_TRUE(c.Write({target, "ombix-app", "second"}).has_value());
  EXPECT_EQ(*c.Read(target), "second");
  // The largest blob the system keeps fits whole.
  std::string largest(2560, 'x');
  largest[0] = '\0';
  ASSERT_TRUE(c.Write({target, "ombix-app", largest}).has_value());
  EXPECT_EQ(*c.Read(target), largest);
  ASSERT_TRUE(c.Delete(target).has_value());
  auto gone = c.Read(target);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNoCredential));
}

// "Not there" is ErrNoCredential; every other failure is something else,
// with the system's text, so that callers never take a broken store for an
// empty one.
TEST(CredentialsWin, NotFoundIsToldApartFromFailure) {
  Credentials& c = Credentials::Default();
  std::string target = uniqueTarget("absent");
  auto read = c.Read(target);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(base::Is(read.error(), ErrNoCredential));
  auto del = c.Delete(target);
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrNoCredential));

  // Names the system cannot take (a NUL would cut it short, bytes that are
  // not UTF-8 have no UTF-16 form) fail, and are not "absent".
  for (std::string bad : {std::string("a\0b", 3), std::string("Ombix App/\xff")}) {
    auto r = c.Read(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(base::Is(r.error(), ErrNoCredential));
    EXPECT_FALSE(base::Is(c.Delete(bad).error(), ErrNoCredential));
  }
  // Over the system's limit nothing is written.
  auto big = c.Write({target, "ombix-app", std::string(2561, 'x')});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "the credential is larger than 2560 bytes");
  EXPECT_TRUE(base::Is(c.Read(target).error(), ErrNoCredential));
}

}  // namespace
}  // namespace ombix::platform
