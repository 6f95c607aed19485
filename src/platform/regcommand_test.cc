#include "platform/regcommand.h"

#include <gtest/gtest.h>

namespace ombix::platform {
namespace {

// What reg printed when it failed, as recorded on Windows 10 and 11 (on
// standard error) and under Wine 8 (on standard output): only the answers
// that the key or value is not there count as "not found".
TEST(RegNotFound, WindowsAndWineWordsForAMissingKeyOrValue) {
  const std::pair<const char*, bool> cases[] = {
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", true},
      {"reg: Unable to find the specified registry value\r\n", true},
      {"reg: Unable to find the specified registry key\r\n", true},
      {kRegNotFound, true},
      {"ERROR: Access is denied.\r\n", false},
      {"ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n", false},
      {"reg: Invalid option [bogus]. Type \"REG /?\" for help.\r\n", false},
      {"reg: Access denied\r\n", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(RegNotFound(text), want) << text;
}

TEST(RunReg, AnswersAsRegDoes) {
  MemoryRegistry reg;
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  RegAnswer missing = RunReg(reg, {"query", run, "/v", "com.ombix.app"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_TRUE(RegNotFound(missing.Stderr));
  RegAnswer added = RunReg(reg, {"add", run, "/v", "com.ombix.app", "/t", "REG_SZ", "/d", "\"C:\\a b\\x.exe\" run", "/f"});
  EXPECT_EQ(added.ExitCode, 0) << added.Stderr;
  RegAnswer found = RunReg(reg, {"query", run, "/v", "com.ombix.app"});
  EXPECT_EQ(found.ExitCode, 0);
  EXPECT_EQ(found.Stdout, "\r\n" + run + "\r\n    com.ombix.app    REG_SZ    \"C:\\a b\\x.exe\" run\r\n\r\n");
  RegAnswer bad = RunReg(reg, {"query", run, "/x"});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_FALSE(RegNotFound(bad.Stderr));
  EXPECT_EQ(RunReg(reg, {"delete", run, "/v", "com.ombix.app", "/f"}).ExitCode, 0);
  EXPECT_TRUE(RegNotFound(RunReg(reg, {"delete", run, "/v", "com.ombix.app", "/f"}).Stderr));
}

}  // namespace
}  // namespace ombix::platform
