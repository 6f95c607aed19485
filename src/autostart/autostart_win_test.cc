#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace ombix::autostart {
namespace {

std::optional<std::string> runValue(const std::string& label) {
  auto v = platform::Registry::Default().GetValue(platform::Hive::kCurrentUser, platform::View::k64,
                                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Run", label);
  if (!v) return std::nullopt;
  return v->text;
}

// The machine's manager runs the system's reg.exe against the user's own Run
// key: the item it writes is the one Windows starts at login, and reg's
// answer for a missing value counts as none.
TEST(AutostartWin, TheLoginItemGoesThroughRegIntoTheRunKey) {
  Manager m = Default();
  // A computer where the helper's login item is set stays as it is.
  if (m.Enabled()) GTEST_SKIP() << "this user has an Ombix login item";
  auto present = m.has(Labels()[0]);
  ASSERT_TRUE(present.has_value()) << present.error().Text();
  ASSERT_FALSE(*present);

  const std::string exe = "C:\\Program Files\\Ombix Test\\ombix-app.exe";
  ASSERT_TRUE(m.On(exe));
  EXPECT_EQ(runValue(Labels()[0]), "\"" + exe + "\" run");
  EXPECT_TRUE(m.Enabled());

  ASSERT_TRUE(m.Off());
  EXPECT_FALSE(runValue(Labels()[0]));
  EXPECT_FALSE(m.Enabled());
  // Off with nothing left to remove is no failure.
  EXPECT_TRUE(m.Off());
}

TEST(AutostartWin, ExecRunnerKeepsTheStatusAndMessage) {
  base::Status st = execRunner("cmd.exe", {"/c", "echo   nope 1>&2& exit /b 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cmd.exe: exit status 3: nope");
  // reg's own failure other than a missing value is an error, not "absent".
  st = execRunner("reg", {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v"});
  ASSERT_FALSE(st);
  EXPECT_FALSE(isNotFound(st.error())) << st.error().Text();
}

}  // namespace
}  // namespace ombix::autostart
