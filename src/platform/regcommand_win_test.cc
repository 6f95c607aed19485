/*
 * Checks reg.exe from both sides: what it prints and what Registry::Default() then holds, over one
 * add, query, delete and second query on a key of the test's own.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/regcommand.h"

namespace ombix::platform {
namespace {

// The login item's three command lines through the system's reg.exe, seen
// in the registry itself.
TEST(RunSystemRegWin, AddQueryAndDeleteReachTheRegistry) {
  // The process id keeps test runs going on at the same time out of each other's key.
  const std::string sub = "Software\\Ombix Test reg " + std::to_string(::GetCurrentProcessId());
  const std::string key = "HKCU\\" + sub;
  const std::string data = "\"C:\\Program Files\\Ombix\\ombix-app.exe\" run";
  auto added = RunSystemReg({"add", key, "/v", "com.ombix.app", "/t", "REG_SZ", "/d", data, "/f"});
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(added->ExitCode, 0) << added->Stdout << added->Stderr;
  // Reading through the API shows that the quotes and spaces in data survived the command line.
  EXPECT_EQ(Registry::Default().GetValue(Hive::kCurrentUser, View::k64, sub, "com.ombix.app")->text, data);

  auto found = RunSystemReg({"query", key, "/v", "com.ombix.app"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ExitCode, 0);
  EXPECT_NE(found->Stdout.find("com.ombix.app    REG_SZ    " + data), std::string::npos) << found->Stdout;

  auto deleted = RunSystemReg({"delete", key, "/v", "com.ombix.app", "/f"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->ExitCode, 0);
  auto gone = RunSystemReg({"query", key, "/v", "com.ombix.app"});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->ExitCode, 1);
  EXPECT_TRUE(RegNotFound(gone->Stderr + gone->Stdout)) << gone->Stderr << gone->Stdout;
  // Deleting the value leaves its key behind. Skipping 9 characters drops "Software\", because
  // RegDeleteTreeW wants a name relative to the open handle.
  HKEY software;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, &software) == ERROR_SUCCESS) {
    ::RegDeleteTreeW(software, std::wstring(sub.begin() + 9, sub.end()).c_str());
    ::RegCloseKey(software);
  }
}

}  // namespace
}  // namespace ombix::platform
