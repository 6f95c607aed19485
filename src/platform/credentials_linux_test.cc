#include "platform/credentials.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"

namespace ombix::platform {
namespace {

// The Secret Service itself is exercised end to end inside a private session
// bus (tests/e2e/state). Here: without a bus reads and writes are refused, and
// refused with an error other than "no such credential", so that callers fall
// back to their own store instead of taking the secret for absent.
TEST(CredentialsTest, WithoutASessionBusReadsAndWritesAreRefused) {
  auto dir = base::MakeTempDir("ombix-cred-");
  ASSERT_TRUE(dir.has_value());
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = oldBus ? oldBus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);

  Credentials& c = Credentials::Default();
  auto read = c.Read("Ombix App/pairing-token");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(base::Is(read.error(), ErrNoCredential));
  EXPECT_EQ(read.error().Text(), "the Secret Service cannot be reached: no session bus");
  auto write = c.Write({"Ombix App/pairing-token", "ombix-app", "v"});
  ASSERT_FALSE(write.has_value());
  // Nothing can be held where no service runs: a delete finds nothing.
  auto del = c.Delete("Ombix App/pairing-token");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrNoCredential));

  ::unsetenv("XDG_RUNTIME_DIR");
  if (oldBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ombix::platform
