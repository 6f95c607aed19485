/*
 * Checks the address rule, the menu text, the process lookup, detached starts and the stop signal,
 * all without starting a browser. Each test builds the objects it needs. The last two also touch
 * the process itself: one sets and removes an environment variable, the other sends the process
 * SIGTERM.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "platform/desktop.h"
#include "platform/signals.h"
#include "platform/successor.h"
#include "platform/tasklist.h"
#include "platform/tray.h"

namespace ombix::platform {
namespace {

using namespace std::chrono_literals;

TEST(Desktop, OnlyWebAddressesOpen) {
  RecordingDesktop d;
  // Covers other schemes, an option, a control character behind a good scheme, and nothing at all.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "https://x/\n--help", ""}) {
    EXPECT_FALSE(d.OpenURL(bad).has_value()) << bad;
  }
  EXPECT_TRUE(d.OpenURL("HTTPS://example.com/cad/connect?x=1").has_value());
  EXPECT_TRUE(d.OpenURL("http://127.0.0.1:4000/").has_value());
  // Refused addresses are not recorded.
  EXPECT_EQ(d.opened.size(), 2u);
}

TEST(Tray, RendersMenuTree) {
  Tray tray;
  auto* status = tray.AddItem("Online");
  status->Disable();
  tray.AddSeparator();
  auto* start = tray.AddItem("Start at login", "", true);
  start->Check();
  auto* more = tray.AddItem("More");
  auto* sub = more->AddSubItem("Sign out");
  auto* hidden = tray.AddItem("Hidden");
  hidden->Hide();
  int clicks = 0;
  sub->OnClick([&] { ++clicks; });
  status->OnClick([&] { ++clicks; });
  tray.Click(sub);
  tray.Click(status);  // disabled items take no clicks
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(tray.Render(), "Online (disabled)\n---\n[x] Start at login\nMore\n  Sign out\n");
  // Quit races with Run on purpose: Run has to return whichever comes first.
  std::jthread quitter([&] { tray.Quit(); });
  bool ready = false, exited = false;
  tray.Run([&] { ready = true; }, [&] { exited = true; });
  EXPECT_TRUE(ready && exited);
}

TEST(ProcessList, FindsThisProgramIgnoringCase) {
  auto names = ProcessList::Default().Names();
  ASSERT_TRUE(names.has_value());
  std::string self = *base::ReadFile("/proc/self/comm");
  // The name ends in a newline, which would keep it from matching.
  self = self.substr(0, self.find('\n'));
  std::string upper;
  for (char c : self) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ProcessList::Default().Running(upper));
  EXPECT_FALSE(ProcessList::Default().Running("no-such-program.exe"));
}

TEST(Successor, ReplacesEnvironmentEntriesAndDetaches) {
  ::setenv("OMBIX_APP_HANDED_OFF", "0", 1);
  auto dir = *base::MakeTempDir("ombix-succ-");
  std::string out = dir + "/out";
  // A child that leads its own session prints the same number for session and pid.
  auto s = Successor::Start("/bin/sh", {"-c", "echo \"$OMBIX_APP_HANDED_OFF $(ps -o sid= -p $$ | tr -d ' ') $$\" > " + out},
                            {{"OMBIX_APP_HANDED_OFF", "1"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Wait(5s), 0);
  auto text = *base::ReadFile(out);
  // The value was replaced, and the child leads a session of its own.
  EXPECT_EQ(text, fmt::format("1 {} {}\n", s->Pid(), s->Pid()));
  ::unsetenv("OMBIX_APP_HANDED_OFF");
  auto sleeper = Successor::Start("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper.has_value());
  // No value means that the child still runs; it is killed next rather than waited out for 30
  // seconds.
  EXPECT_FALSE(sleeper->Wait(10ms).has_value());
  sleeper->Kill();
  // SIGKILL is 9, so the status is 137.
  EXPECT_EQ(sleeper->Wait(5s), 128 + SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(ConsoleSignals, TerminationFiresStop) {
  // Created first, as an unhandled SIGTERM would end the test program.
  ConsoleSignals signals;
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(signals.Stop().WaitFor(5s));
  EXPECT_EQ(signals.Which(), SIGTERM);
}

}  // namespace
}  // namespace ombix::platform
