/*
 * Runs real shells and sleeps to check the verdicts of Watch and what a started copy inherits. The
 * first test lets a script play the new version by writing the record that StartedBy reads; the
 * second reads the copy's open descriptors from /proc and its environment from a file the copy
 * writes. Each process is killed and waited for before the test goes on.
 */
#include "selfupdate/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"

#include "selfupdate/markers.h"
#include "support.h"

namespace ombix::selfupdate {
namespace {

using namespace std::chrono_literals;

// The search resumes behind the inserted text, so a to that contains from is not replaced again.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(Watch, VerdictsOnRealProcesses) {
  // The script writes "update.json" in {dir} as the new version does once
  // it runs; $$ is the started process's own id.
  const std::string started = R"(printf '{"status":"started","to":"2.0","pid":%d}' {pid} > {dir}/u.tmp && mv {dir}/u.tmp {dir}/update.json)";
  struct Case {
    const char* what;
    std::string script;
    base::Duration limit;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"started just before the limit, seen only at the limit", "sleep 0.5; " + replaced(started, "{pid}", "$$") + "; sleep 10",
       1500ms, Verdict::Started},
      {"another process id", replaced(started, "{pid}", "1") + "; sleep 10", 700ms, Verdict::NoStartInTime},
      {"exits first", "exit 3", 10s, Verdict::ExitedBeforeStarting},
      {"writes and exits", replaced(started, "{pid}", "$$"), 10s, Verdict::Started},
      {"silence", "sleep 10", 500ms, Verdict::NoStartInTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ombix::testing::TempDir dir;
    // The shell is the started process itself, so $$ in the script is the same number as PID().
    auto p = Start("/bin/sh", {}, {"-c", replaced(c.script, "{dir}", dir.path())});
    ASSERT_TRUE(p) << p.error().Text();
    int pid = (*p)->PID();
    // The ticks come every minute: only the looks at once, at the limit and
    // at the exit can see the record.
    Verdict v = Watch(base::Context::Background(), [&] { return StartedBy(dir.path(), "2.0", pid); }, (*p)->Exited(),
                      c.limit, 1min);
    EXPECT_EQ(v, c.want) << String(v);
    (*p)->Kill();
    // The Kill above may find the process ended already ("exit 3"), so its result is not checked;
    // this wait makes the false of the next Kill certain.
    ASSERT_TRUE((*p)->Exited().WaitFor(5s));
    // Once it ended, nothing is signalled, whatever now holds that id.
    EXPECT_FALSE((*p)->Kill());
  }
  auto p = Start("/bin/sleep", {}, {"10"});
  ASSERT_TRUE(p);
  // The context ends after 200ms, far before the 10s limit, and the predicate never reports a
  // start, so the context is what ends the watch.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(Watch(ctx, [] { return false; }, (*p)->Exited(), 10s, 50ms), Verdict::Abandoned);
  EXPECT_TRUE((*p)->Kill());
  EXPECT_TRUE((*p)->Exited().WaitFor(5s));
  EXPECT_STREQ(String(Verdict::NoStartInTime), "did not start in time");
  EXPECT_STREQ(String(Verdict::ExitedBeforeStarting), "exited before starting");
}

TEST(Start, ACopyHoldsOnlyItsStandardStreamsAndItsMarkers) {
  // A descriptor left open without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ombix::testing::TempDir dir;
  for (bool trial : {false, true}) {
    // The mv makes the env file appear only when complete, and exec keeps the same pid running as
    // sleep while /proc is read.
    auto p = (trial ? StartTrial : Start)("/bin/sh", trial ? TrialEnvs() : HandOffEnvs(),
                                          {"-c", "env > " + dir.path() + "/env.tmp && mv " + dir.path() + "/env.tmp " + dir.path() +
                                                  "/env; exec sleep 10"});
    ASSERT_TRUE(p) << p.error().Text();
    std::string fdDir = "/proc/" + std::to_string((*p)->PID()) + "/fd";
    std::vector<std::string> fds;
    // Waits at most 100 times 20ms, about 2 seconds.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.path() + "/env"); ++i) std::this_thread::sleep_for(20ms);
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
      fds.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path()).string());
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    auto env = *base::ReadFile(dir.path() + "/env");
    // The newline keeps an entry from matching a longer value that begins with it.
    for (const auto& e : trial ? TrialEnvs() : HandOffEnvs()) EXPECT_NE(env.find(e + "\n"), std::string::npos) << e;
    EXPECT_TRUE((*p)->Kill());
    ASSERT_TRUE((*p)->Exited().WaitFor(5s));
    // Without this the second round would find the first round's file and not wait for its own.
    std::filesystem::remove(dir.path() + "/env");
  }
  ::close(leaked);
  EXPECT_FALSE(Start(dir / "no-such-program", {}, {}).has_value());
}

}  // namespace
}  // namespace ombix::selfupdate
