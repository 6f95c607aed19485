/*
 * Runs the desktop, tray, process list, successor and console signal code against the real system.
 * The opener tests put a shell script named xdg-open first on PATH; it reports through files in
 * its own folder, which the test polls. PATH, other variables and the SIGPIPE disposition belong
 * to the whole process, so the tests that change them put them back, and they must not run side by
 * side in one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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
  // The fourth address has an allowed scheme and is refused for its newline; the last is empty and
  // so has no scheme at all.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "https://x/\n--help", ""}) {
    EXPECT_FALSE(d.OpenURL(bad).has_value()) << bad;
  }
  EXPECT_TRUE(d.OpenURL("HTTPS://example.com/cad/connect?x=1").has_value());
  EXPECT_TRUE(d.OpenURL("http://127.0.0.1:4000/").has_value());
  // A refused address must leave no record, so only the two accepted ones count.
  EXPECT_EQ(d.opened.size(), 2u);
}

// A stand-in "xdg-open" first on PATH for one test, in a folder of its own
// that the script finds as $DESKTOP_DIR.
class FakeOpener {
 public:
  // The new folder goes before the old PATH rather than replacing it, so that the script still
  // finds sleep and grep.
  explicit FakeOpener(const std::string& script) : dir_(*base::MakeTempDir("ombix-desktop-")) {
    std::string path = dir_ + "/xdg-open";
    EXPECT_TRUE(base::WritePrivate(path, "#!/bin/sh\n" + script).has_value());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    ::setenv("DESKTOP_DIR", dir_.c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("DESKTOP_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // Waits for the script to write the file.
  std::string await(const std::string& name) const {
    // At most 500 rounds of 10 ms, about five seconds. A text counts only once it ends in a
    // newline, because the shell creates the file before echo has filled it; after the last round
    // the answer is empty.
    for (int i = 0; i < 500; ++i) {
      auto text = base::ReadFile(file(name));
      if (text.has_value() && !text->empty() && text->back() == '\n') return *text;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  std::string dir_, oldPath_;
};

// Runs fn on a thread with SIGINT and SIGTERM blocked and SIGPIPE ignored,
// as every thread of the helper has them once its signal thread runs.
template <typename F>
void asTheHelperDoes(F fn) {
  // A disposition belongs to the whole process, so the old one is kept here and put back after the
  // thread has ended.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // The signal mask belongs to a thread and passes to the children it starts. Blocking in a new
  // thread gives fn that state and leaves the test's own thread as it was.
  std::thread t([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    fn();
  });
  // Joined before SIGPIPE is put back, so that fn runs wholly with it ignored; after the join the
  // caller can read what fn wrote.
  t.join();
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(SystemDesktop, ReturnsWhileTheBrowserRunsAndTheBrowserTakesSignals) {
  // xdg-open notes the signal state its children start with, starts a
  // "browser" and waits for it, as it does with BROWSER set.
  FakeOpener opener(
      "echo \"$1\" > \"$DESKTOP_DIR/address\"\n"
      "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$DESKTOP_DIR/signals\"\n"
      "sleep 20 &\n"
      "echo $! > \"$DESKTOP_DIR/browser\"\n"
      "wait $!\n"
      "echo $? > \"$DESKTOP_DIR/ended\"\n");
  SystemDesktop desktop(Processes::Default(), 15s);
  // Starts as an error, so that the check below fails if OpenURL was never reached.
  base::Status opened = base::Error("not run");
  auto began = std::chrono::steady_clock::now();
  asTheHelperDoes([&] { opened = desktop.OpenURL("https://example.com/cad/connect?a=1&b=2"); });
  EXPECT_TRUE(opened.has_value()) << opened.error().Text();
  // The script waits for a browser that sleeps 20 seconds, so a return within 2 shows that OpenURL
  // did not wait for the script.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "OpenURL waited for the browser";
  EXPECT_EQ(opener.await("address"), "https://example.com/cad/connect?a=1&b=2\n");
  // The text keeps its newline; std::stoi stops there.
  std::string pid = opener.await("browser");
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGTERM);
  // The shell reports a child ended by a signal as 128 plus the signal's number: SIGTERM is 15, so
  // the file holds 143. A browser that had inherited the blocked SIGTERM would sleep on instead.
  EXPECT_EQ(opener.await("ended"), fmt::format("{}\n", 128 + SIGTERM)) << "the browser ended by the signal";
  // Nothing blocked, SIGPIPE not ignored.
  std::string signals = opener.await("signals");
  EXPECT_THAT(signals, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
  // "SigIgn:" and its tab are 8 characters, followed by a mask of 16 hex digits. Signal n is bit n
  // - 1: SIGPIPE is 13, so the bit tested is 1 << 12, or 0x1000.
  auto ign = signals.substr(signals.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << signals;
}

// True once pid names no process, not even a zombie waiting to be reaped.
bool gone(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid exists, which it does until the
    // parent has waited for the ended child.
    if (::kill(std::stoi(pid), 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SystemDesktop, TheOpenerIsReapedWhenItEnds) {
  // The pause outlasts one 200 ms wait of the reaping task, so its loop has to come round again to
  // collect the child.
  FakeOpener opener("echo $$ > \"$DESKTOP_DIR/pid\"\nsleep 0.3\nexit 4\n");
  SystemDesktop desktop;
  ASSERT_TRUE(desktop.OpenURL("https://example.com/").has_value());
  std::string pid = opener.await("pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  EXPECT_TRUE(gone(pid)) << "xdg-open left as a zombie";
}

TEST(SystemDesktop, AMissingOpenerFailsAtOnceAndAnOpenerLeftRunningDoesNotHoldTheEnd) {
  {
    // exec keeps the shell's pid, so the pid written is that of sleep itself and the kill below
    // ends it.
    FakeOpener opener("echo $$ > \"$DESKTOP_DIR/pid\"\nexec sleep 30\n");
    auto desktop = std::make_unique<SystemDesktop>();
    ASSERT_TRUE(desktop->OpenURL("https://example.com/").has_value());
    std::string pid = opener.await("pid");
    ASSERT_FALSE(pid.empty());
    auto began = std::chrono::steady_clock::now();
    // The reaper sits in a wait of at most 200 ms, then sees the flag and returns, though the
    // opener has most of its 30 seconds left.
    desktop.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    ::kill(std::stoi(pid), SIGKILL);
  }
  std::string oldPath = std::getenv("PATH");
  // With one empty folder as PATH no xdg-open is found, whatever the machine has installed.
  auto empty = *base::MakeTempDir("ombix-nopath-");
  ::setenv("PATH", empty.c_str(), 1);
  SystemDesktop desktop;
  base::Status opened = desktop.OpenURL("https://example.com/");
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(empty);
  // Asserted only after PATH is back, since a failed ASSERT leaves the test at once.
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Text(), ::testing::StartsWith("start xdg-open: "));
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
  // Both items add to the same counter, so a click that got through the disabled one would make it
  // 2.
  EXPECT_EQ(clicks, 1);
  // The hidden item is missing, the checked one carries "[x]" and the sub-item is indented by two
  // spaces.
  EXPECT_EQ(tray.Render(), "Online (disabled)\n---\n[x] Start at login\nMore\n  Sign out\n");
  // Quit may come before or after Run has begun; in both cases Run must return, having called both
  // functions.
  std::jthread quitter([&] { tray.Quit(); });
  bool ready = false, exited = false;
  tray.Run([&] { ready = true; }, [&] { exited = true; });
  EXPECT_TRUE(ready && exited);
}

TEST(ProcessList, FindsThisProgramIgnoringCase) {
  auto names = ProcessList::Default().Names();
  ASSERT_TRUE(names.has_value());
  // The kernel's name for this process, at most 15 characters, with a newline that is cut off
  // next.
  std::string self = *base::ReadFile("/proc/self/comm");
  self = self.substr(0, self.find('\n'));
  std::string upper;
  // std::toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char c : self) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ProcessList::Default().Running(upper));
  EXPECT_FALSE(ProcessList::Default().Running("no-such-program.exe"));
}

TEST(Successor, ReplacesEnvironmentEntriesAndDetaches) {
  ::setenv("OMBIX_APP_HANDED_OFF", "0", 1);
  auto dir = *base::MakeTempDir("ombix-succ-");
  std::string out = dir + "/out";
  // The shell prints the variable, its session id and its own pid; the last two are equal only for
  // a session leader. tr removes the padding of ps, so the line can be compared exactly.
  auto s = Successor::Start("/bin/sh", {"-c", "echo \"$OMBIX_APP_HANDED_OFF $(ps -o sid= -p $$ | tr -d ' ') $$\" > " + out},
                            {{"OMBIX_APP_HANDED_OFF", "1"}});
  ASSERT_TRUE(s.has_value());
  // Waiting for the exit also means that the file is complete when it is read.
  EXPECT_EQ(s->Wait(5s), 0);
  auto text = *base::ReadFile(out);
  // The value was replaced, and the child leads a session of its own.
  EXPECT_EQ(text, fmt::format("1 {} {}\n", s->Pid(), s->Pid()));
  ::unsetenv("OMBIX_APP_HANDED_OFF");
  auto sleeper = Successor::Start("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_FALSE(sleeper->Wait(10ms).has_value());
  sleeper->Kill();
  // A killed child is reported the way a shell does it: 128 + 9 = 137.
  EXPECT_EQ(sleeper->Wait(5s), 128 + SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(ConsoleSignals, TerminationFiresStop) {
  // Must exist before the kill: under the default disposition SIGTERM would end the test program.
  ConsoleSignals signals;
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(signals.Stop().WaitFor(5s));
  EXPECT_EQ(signals.Which(), SIGTERM);
}

}  // namespace
}  // namespace ombix::platform
