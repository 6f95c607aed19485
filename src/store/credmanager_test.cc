/*
 * Runs CredManager against an in-memory credential store, a fresh one in each test, so the
 * machine's own store is not touched. The tests look at both sides: what the manager returns, and
 * what reached the store, through Find and the count of writes. Injected failures show how store
 * errors are passed on.
 */
#include "store/credmanager.h"

#include <gtest/gtest.h>

namespace ombix::store {
namespace {

TEST(CredManagerTest, NamesWithBlanksQuotesOrBackslashesAreRefused) {
  platform::MemoryCredentials creds;
  CredManager cm("", &creds);
  // One bad name for each refused character, plus the empty name. "pairing token" fails on its
  // blank, "back\\slash" on its single backslash.
  for (std::string bad : {"", "pairing token", "tab\there", "cr\r", "lf\n", "dq\"", "sq'", "back\\slash"}) {
    EXPECT_TRUE(base::Is(cm.Get(bad).error(), ErrInvalidName)) << bad;
    EXPECT_TRUE(base::Is(cm.Set(bad, "v").error(), ErrInvalidName)) << bad;
    EXPECT_TRUE(base::Is(cm.Delete(bad).error(), ErrInvalidName)) << bad;
  }
  EXPECT_EQ(cm.Get("").error().Text(), "invalid secret name");
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
  // the valid name "a".
  auto nul = cm.Set(std::string("a\0b", 3), "v");
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(base::Is(nul.error(), ErrInvalidName));
  // Still zero after all the Set calls above, so names are refused before the store is asked.
  EXPECT_EQ(creds.Writes(), 0);
}

TEST(CredManagerTest, ACredentialIsWrittenUnderServiceAndName) {
  platform::MemoryCredentials creds;
  // Both managers share one store, so only the service part of the target keeps their tokens
  // apart.
  CredManager current("", &creds), legacy(kLegacyService, &creds);
  ASSERT_TRUE(current.Set(kPairingToken, "tok-a").has_value());
  ASSERT_TRUE(legacy.Set(kPairingToken, "tok-b").has_value());
  auto c = creds.Find("Ombix App/pairing-token");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->UserName, "ombix-app");
  EXPECT_EQ(c->Blob, "tok-a");
  EXPECT_EQ(creds.Find("Ombix Arvel/pairing-token")->Blob, "tok-b");
  EXPECT_EQ(*current.Get(kPairingToken), "tok-a");
  ASSERT_TRUE(current.Set(kPairingToken, "tok-c").has_value());  // replaces
  EXPECT_EQ(*current.Get(kPairingToken), "tok-c");

  // An empty blob written by someone else reads as an empty value.
  ASSERT_TRUE(creds.Write({"Ombix App/empty", "ombix-app", ""}).has_value());
  // The lower limit of one byte holds for Set only; Get passes on whatever blob it finds.
  auto empty = current.Get("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(CredManagerTest, ValuesOfOneTo2560BytesFit) {
  platform::MemoryCredentials creds;
  CredManager cm("", &creds);
  EXPECT_TRUE(cm.Set("a", std::string(1, 'x')).has_value());
  EXPECT_TRUE(cm.Set("b", std::string(2560, 'x')).has_value());
  // The nearest sizes outside the range 1 to 2560.
  for (std::size_t n : {std::size_t{0}, std::size_t{2561}}) {
    auto r = cm.Set("c", std::string(n, 'x'));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().Text(), "Credential Manager: the secret is empty or too long");
  }
  // Only "a" and "b" were written; neither refused value of "c" got through.
  EXPECT_EQ(creds.Writes(), 2);
}

TEST(CredManagerTest, AbsenceIsKeptApartFromFailures) {
  platform::MemoryCredentials creds;
  CredManager cm("", &creds);
  auto absent = cm.Get(kPairingToken);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(base::Is(absent.error(), ErrNotFound));
  EXPECT_EQ(absent.error().Text(), "secret not found");
  EXPECT_TRUE(cm.Delete(kPairingToken).has_value());

  // Set up after the absent case, which needs a store that answers normally.
  creds.FailReads(base::Error("the Secret Service cannot be reached: no session bus"));
  creds.FailWrites(base::Error("the collection is locked"));
  creds.FailDeletes(base::Error("the service is gone"));
  auto read = cm.Get(kPairingToken);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(base::Is(read.error(), ErrNotFound));
  EXPECT_EQ(read.error().Text(), "Credential Manager: the Secret Service cannot be reached: no session bus");
  EXPECT_EQ(cm.Set(kPairingToken, "v").error().Text(), "Credential Manager: the collection is locked");
  EXPECT_EQ(cm.Delete(kPairingToken).error().Text(), "Credential Manager: the service is gone");
}

}  // namespace
}  // namespace ombix::store
