/*
 * Tests the supervisor against a real child process, with a fake clock for its pauses and limits.
 * The fixture copies a test host into version folders, and use picks the folder that Dir hands
 * out. The host records its starts and input in files under the state folder, which the tests read
 * back, while logs and output lines are collected under mu because they arrive from other threads.
 * Tests wait in real time for the process to act and move the fake clock by hand, usually after
 * checking that the supervisor has reached the expected state.
 */
#include "kxhost/supervisor.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support.h"

namespace ombix::kxhost {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Spelled out again because the supervisor's constant is local to its own source file. It is the
// first input line of each run.
const std::string kWatch = "{\"id\":\"kxhost-supervisor:watch\",\"op\":\"host/watch_busy\"}\n";

template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  // Uses the machine's clock, not the fake one, since it waits for threads and a child process
  // that run in real time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A supervisor on a fake clock over a kx component with versions made from
// the stand-in host, run on a task of its own.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    sup.Clock = &clock;
    sup.StateDir = tmp / "kx";
    sup.Env = {"PATH=/usr/bin:/bin"};
    sup.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      logs.push_back(line);
    };
    sup.Out = [this](std::string_view raw) {
      std::lock_guard<std::mutex> l(mu);
      outs.emplace_back(raw);
    };
    sup.Dir = [this]() -> base::Result<components::InUse> {
      std::lock_guard<std::mutex> l(mu);
      if (current.empty()) return base::Error("no kx component");
      // Counts uses taken and not yet released; each Release takes one off, so the count must be
      // back at 0 when Run has ended.
      ++uses;
      return components::InUse{current, [this] {
                                 std::lock_guard<std::mutex> g(mu);
                                 --uses;
                               }};
    };
    sup.Done = std::make_shared<base::Signal>();
  }
  void TearDown() override {
    ctx->Cancel();
    // A host that ignores the end of its input is killed 15 s later.
    for (int i = 0; i < 100 && !sup.Done->Fired(); ++i) {
      // The short real sleep lets the supervisor's threads react and begin their next wait before
      // the clock moves again.
      clock.Advance(15s);
      std::this_thread::sleep_for(10ms);
    }
    if (task.joinable()) task.join();
    // Checked after the join, because a run releases its use only at its very end.
    EXPECT_EQ(uses, 0) << "a use of the component was not released";
  }

  // A version folder of the kx component with its settings.
  std::string version(const std::string& name, base::json::Value settings = base::json::Value::object()) {
    std::string dir = tmp / ("components/kx/" + name);
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(OMBIX_KX_HOST, Binary(dir));
    // The host reports this name with each start, which lets a test see which version was started.
    settings["version"] = name;
    EXPECT_TRUE(base::WritePrivate(dir + "/bin/kx-host.settings.json", base::json::Write(settings)).has_value());
    return dir;
  }
  void use(const std::string& dir) {
    std::lock_guard<std::mutex> l(mu);
    // Takes effect at the next call of Dir: the watcher's next look, or the next start.
    current = dir;
  }
  void start() {
    task = std::thread([this] { sup.Run(ctx); });
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> l(mu);
    return logs;
  }
  std::vector<std::string> outLines() {
    std::lock_guard<std::mutex> l(mu);
    return outs;
  }
  bool hasLog(const std::string& line) {
    // Looks once and returns, so it can serve as the condition of advanceUntil; logged below waits
    // up to 10 s and reports a failure itself.
    auto l = logLines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool logged(const std::string& line) {
    bool found = eventually([&] {
      auto l = logLines();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
    if (!found) ADD_FAILURE() << "not logged: " << line << "\nlogged: " << ::testing::PrintToString(logLines());
    return found;
  }
  // Empty while the file does not exist yet, so tests can poll it from the start.
  std::string input() { return base::ReadFile(tmp / "kx/input.log").value_or(""); }
  std::vector<base::json::Value> starts() {
    std::vector<base::json::Value> out;
    auto text = base::ReadFile(tmp / "kx/starts.jsonl").value_or("");
    std::size_t at = 0;
    // Only lines with their newline count, so a record the host is still writing is left for the
    // next call.
    for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
      if (auto v = base::json::Parse(std::string_view(text).substr(at, nl - at))) out.push_back(*v);
    }
    return out;
  }
  void swap(bool idle);
  // Moves the clock on by step until pred holds.
  template <typename F>
  bool advanceUntil(base::Duration step, F pred) {
    // At most 200 steps, so a condition that never holds ends the test. Small steps let the
    // watcher look and the stop limits run out one after another.
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  bool running() {
    return eventually([&] { return sup.State() == "running"; });
  }

  testing::TempDir tmp;
  base::FakeClock clock;
  Supervisor sup;
  // Cancelled by TearDown or by the test itself; either way it ends Run and the host of that
  // moment.
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::thread task;
  // Guards logs, outs, current and uses, which the supervisor's threads reach through the
  // callbacks set in SetUp.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> outs;
  std::string current;
  int uses = 0;
};

TEST(SupervisorFunctions, DurationsAndNames) {
  EXPECT_EQ(FormatDuration(4s), "4s");
  EXPECT_EQ(FormatDuration(5min), "5m0s");
  EXPECT_EQ(FormatDuration(30min), "30m0s");
  // The zero minutes stay between hours and seconds.
  EXPECT_EQ(FormatDuration(1h + 1s), "1h0m1s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(Binary("/c/kx/1.0"), "/c/kx/1.0/bin/kx-host.exe");
  EXPECT_EQ(StateDirIn("/s"), "/s/kx");
  // "Path" fails on case, "=x" has no name, "HOME" has no "=", and FOO is not on the list. The
  // rest keep the order they came in.
  EXPECT_THAT(HostEnv({"PATH=/bin", "Path=x", "=x", "HOME", "XDG_RUNTIME_DIR=/r", "https_proxy=p", "FOO=1"}),
              ElementsAre("PATH=/bin", "XDG_RUNTIME_DIR=/r", "https_proxy=p"));
}

TEST(SupervisorFunctions, RequestsAreCheckedAndReencoded) {
  // Keys come out sorted, and 1.0 is written as 1.
  EXPECT_EQ(*RequestLine(R"({"op":"session/list","id":"a","b":1.0})"), R"({"b":1,"id":"a","op":"session/list"})");
  EXPECT_EQ(*RequestLine(R"({"Op":"history/read","x":"<&>\u2028","n":12345678901234567891})"),
            R"({"n":12345678901234567000,"op":"history/read","x":"\u003c\u0026\u003e\u2028"})");
  // Another spelling of "op" does not smuggle an operation past the check.
  EXPECT_EQ(*RequestLine(R"({"op":"host/watch_busy","OP":"session/list"})"), R"({"op":"session/list"})");
  // In order: an operation not on the list, none at all, one that is not a string, an array, a
  // bare string, broken JSON and empty text. All get the same answer.
  for (const char* refused : {R"({"op":"host/watch_busy"})", R"({"id":"a"})", R"({"op":7})", R"([{"op":"session/list"}])",
                              R"("session/list")", "{", ""}) {
    auto r = RequestLine(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().Text(), "not a kx request") << refused;
  }
}

TEST(SupervisorFunctions, ErrorOutputIsLoggedLineByLine) {
  std::vector<std::string> got;
  // Covers "\r" before a newline, an empty line, which is skipped, and a last line without a
  // newline, which is still logged.
  logWriter([&](const std::string& l) { got.push_back(l); }, "one\r\n\ntwo\nthree");
  EXPECT_THAT(got, ElementsAre("kx host: one", "kx host: two", "kx host: three"));
}

TEST_F(Host, PausesDoubleUpToTheLongestAndAPokeStartsAtOnce) {
  use(version("1.0", {{"exit", 3}}));
  start();
  // The fake clock stands still while the host runs, so each run lasts 0 s and counts as quick.
  // After 256 s the doubled 512 s is cut to 300 s, hence 5m0s twice.
  for (const char* pause : {"4s", "8s", "16s", "32s", "1m4s", "2m8s", "4m16s", "5m0s", "5m0s"}) {
    ASSERT_TRUE(logged(std::string("kx host: exit status 3; starting it again in ") + pause)) << pause;
    {
      std::lock_guard<std::mutex> l(mu);
      // Emptied so that the second 5m0s must come from a new log line, not from the one before.
      logs.clear();
    }
    // Run must already be sleeping, or the advance would pass before its pause began.
    ASSERT_EQ(clock.WaitForSleepers(1), 1);
    // "5m0s" comes up twice; nine starts mark the second one. The poke resets the pause to 2 s, so
    // the next quick failure doubles it to 4 s.
    if (std::string(pause) == "5m0s" && starts().size() == 9) {
      sup.Poke();  // the pause ends at once and starts over from the shortest
    } else {
      clock.Advance(std::chrono::seconds(300));
    }
  }
  EXPECT_TRUE(logged("kx host: exit status 3; starting it again in 4s"));
  EXPECT_EQ(starts().size(), 10u);
}

TEST_F(Host, ARunOverAMinuteResetsThePause) {
  use(version("1.0"));
  start();
  // 60 s is still a quick run and doubles 2 s to 4 s; 61 s is not and gives the plain 2 s. The
  // poke in between sets the pause back to 2 s.
  for (auto [lasted, pause] : {std::pair{60s, "4s"}, std::pair{61s, "2s"}}) {
    // Run reads its start time before the state turns to "running", so the whole advance counts
    // towards the run.
    ASSERT_TRUE(running());
    clock.Advance(lasted);
    ASSERT_TRUE(sup.Send(R"({"id":"x","op":"session/stop","do":"exit","code":0})").has_value());
    ASSERT_TRUE(logged(std::string("kx host: exited; starting it again in ") + pause));
    {
      std::lock_guard<std::mutex> l(mu);
      logs.clear();
    }
    ASSERT_EQ(clock.WaitForSleepers(1), 1);
    sup.Poke();
  }
}

TEST_F(Host, NotInstalledWaitsTheLongestPauseUntilAPoke) {
  // Before the first attempt there is no verdict on the component yet, so the state is "stopped",
  // not "not_installed".
  EXPECT_EQ(sup.State(), "stopped");
  EXPECT_EQ(sup.Send(R"({"id":"a","op":"session/list"})").error().Text(), "the kx host is not running");
  start();
  // The error text of Dir is not shown; once answers with ErrNotInstalled, which goes straight to
  // the longest pause without doubling up to it.
  ASSERT_TRUE(logged("kx host: not installed; starting it again in 5m0s"));
  EXPECT_EQ(sup.State(), "not_installed");
  // The version must be in place before the poke, or the start it causes would find nothing and
  // wait 5 min again.
  use(version("1.0"));
  sup.Poke();
  ASSERT_TRUE(running());
}

TEST_F(Host, RequestsReachTheHostAsOneLineAndItsAnswersComeBackAsPrinted) {
  // Set before start, because the environment is read when the host is started.
  sup.Env = {"PATH=/usr/bin:/bin", "Path=x", "=x", "HOME=/h", "FOO=1"};
  use(version("1.0"));
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(sup.Send(R"({"op":"session/list","id":"a","b":1.0})").has_value());
  ASSERT_TRUE(sup.Send(R"({"op":"host/watch_busy","OP":"session/list"})").has_value());
  EXPECT_EQ(sup.Send(R"({"op":"host/watch_busy"})").error().Text(), "not a kx request");
  ASSERT_TRUE(eventually([&] { return outLines().size() == 2; }));
  // The refused request is absent, and the watch request stands first because it is queued
  // together with the run's queue.
  EXPECT_EQ(input(), kWatch + R"({"b":1,"id":"a","op":"session/list"})" "\n" R"({"op":"session/list"})" "\n");
  EXPECT_THAT(outLines(), ElementsAre(R"({"b":1,"id":"a","op":"session/list"})", R"({"op":"session/list"})"));
  // The watch request's answer stays in the helper and is not logged.
  EXPECT_THAT(logLines(), ElementsAre());
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  // KX_HOST_STATE comes last because it is added after the filter has run.
  EXPECT_EQ(s[0]["env"], base::json::Value({"PATH=/usr/bin:/bin", "HOME=/h", "KX_HOST_STATE=" + tmp / "kx"}));
  EXPECT_EQ(s[0]["args"], base::json::Value::array());
}

TEST_F(Host, TheHostsOtherLines) {
  use(version("1.0", {{"watch", "false"}}));
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(sup.Send(R"({"id":"b","op":"session/list","do":"busy","busy":2})").has_value());
  ASSERT_TRUE(eventually([&] { return sup.Busy(); }));
  for (const char* act : {"empty", "notjson"}) {
    ASSERT_TRUE(sup.Send(fmt::format(R"({{"id":"b","op":"session/list","do":"{}"}})", act)).has_value());
  }
  ASSERT_TRUE(sup.Send(R"({"id":"b","op":"session/list","do":"stderr","text":"first\r\nsecond\n"})").has_value());
  // The id is a number, so it cannot carry the supervisor's prefix and the line goes to the studio
  // despite looking like an answer.
  ASSERT_TRUE(sup.Send(R"({"id":7,"ok":true,"op":"session/list"})").has_value());
  sup.NotifyUpdatePending(3);
  sup.NotifyUpdatePending(4);  // once per host run
  ASSERT_TRUE(eventually([&] { return outLines().size() == 1; }));
  EXPECT_THAT(outLines(), ElementsAre(R"({"id":7,"ok":true,"op":"session/list"})"));
  // Error output and normal output reach the supervisor by separate paths, so this line is awaited
  // by itself and the logs are compared without order.
  ASSERT_TRUE(logged("kx host: second"));
  EXPECT_THAT(logLines(),
              UnorderedElementsAre("kx host does not take the app's update requests (an older host); updates do not wait for sessions",
                          "kx host printed a line that is not a JSON object; not sent",
                          "kx host printed a line that is not a JSON object; not sent", "kx host: first", "kx host: second"));
  EXPECT_THAT(input(), HasSubstr(R"({"id":"kxhost-supervisor:pending","minutes":3,"op":"host/update_pending"})" "\n"));
  EXPECT_THAT(input(), Not(HasSubstr("\"minutes\":4")));
}

TEST_F(Host, AFullQueueRefusesUntilTheHostReadsAndLeftRequestsAreDropped) {
  use(version("1.0"));
  start();
  ASSERT_TRUE(running());
  // The host stops reading once it has taken everything sent before, so the
  // queue starts empty; it reads again when the test says so.
  ASSERT_TRUE(sup.Send(R"({"id":"pause","op":"session/list","do":"stop-reading","until":"go"})").has_value());
  ASSERT_TRUE(eventually([&] { return input().find(R"("id":"pause")") != std::string::npos; }));
  // At about 16 KiB a request, the host's input fills after a few lines; then the writer blocks
  // and the queue fills behind it.
  std::string big = std::string(R"({"id":"f","op":"session/list","pad":")") + std::string(16 << 10, 'p') + "\"}";
  int taken = 0;
  base::Status last = base::Ok();
  while ((last = sup.Send(big)).has_value() && taken < 1000) ++taken;
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(), "the kx host is not keeping up; try again");
  // The queue alone holds 64 lines; what the writer and the host's input took comes on top.
  EXPECT_GE(taken, 64);
  // Once the host reads again the queue takes requests.
  ASSERT_TRUE(base::WritePrivate(tmp / "kx/go", ""));
  EXPECT_TRUE(eventually([&] { return sup.Send(R"({"id":"g","op":"session/list"})").has_value(); }));
  // A host that stops for good keeps what it was sent in the queue: once it
  // has stopped, its input fills and then the queue.
  ASSERT_TRUE(sup.Send(R"({"id":"stop","op":"session/list","do":"stop-reading"})").has_value());
  ASSERT_TRUE(eventually([&] { return input().find(R"("id":"stop")") != std::string::npos; }));
  while (sup.Send(big).has_value()) std::this_thread::sleep_for(1ms);
  ctx->Cancel();
  // The host no longer reads, so it does not notice the closed input and has to be killed once the
  // 15 s limit passes on the fake clock.
  ASSERT_TRUE(advanceUntil(15s, [&] { return sup.Done->Fired(); }));
  auto l = logLines();
  auto dropped = std::count(l.begin(), l.end(), "kx host stopped before taking a request; dropped");
  // The queue was full at the last refusal, so at most its 64 lines are left. Lines the writer had
  // already taken are not counted as dropped.
  EXPECT_GE(dropped, 60);
  EXPECT_LE(dropped, 64);
}

TEST_F(Host, AnOverlongLineRestartsTheHost) {
  use(version("1.0"));
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(sup.Send(R"({"id":"h","op":"session/list","do":"huge"})").has_value());
  ASSERT_TRUE(logged("kx host output could not be read (a line is longer than 4 MiB); restarting it"));
  // The supervisor kills the host itself, so the run fails with the signal, counts as quick and
  // waits 4 s. No part of the long line reaches the studio.
  ASSERT_TRUE(logged("kx host: signal: killed; starting it again in 4s"));
  EXPECT_TRUE(outLines().empty());
}

// Two busy sessions when a new version becomes current: one notice of the
// wait, then the swap when they are idle or when the wait reaches its limit.
void Host::swap(bool idle) {
  // A host that ignores the end of its input stays alive after the swap begins, so the time
  // between the two versions can be observed.
  use(version("1.0", {{"ignore_eof", true}}));
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(sup.Send(R"({"id":"b","op":"session/list","do":"busy","busy":2})").has_value());
  ASSERT_TRUE(eventually([&] { return sup.Busy(); }));
  use(version("2.0"));
  // The watcher looks every 2 s.
  const std::string waiting = "kx update ready: waiting for 2 busy remote session(s), at most 30 min";
  ASSERT_TRUE(advanceUntil(2s, [&] { return hasLog(waiting); }));
  ASSERT_TRUE(eventually([&] { return input().find("\"minutes\":30") != std::string::npos; }));
  // Gives the watcher another look while the sessions are busy; it must neither restart the host
  // nor send a second notice.
  clock.Advance(2s);
  EXPECT_EQ(sup.State(), "running");
  if (idle) {
    ASSERT_TRUE(sup.Send(R"({"id":"b","op":"session/list","do":"busy","busy":0})").has_value());
    ASSERT_TRUE(eventually([&] { return !sup.Busy(); }));
    ASSERT_TRUE(advanceUntil(2s, [&] { return hasLog("kx update ready: remote sessions are idle; restarting the host now"); }));
  } else {
    // Together with the 2 s above this makes the 30 min that apply when SwapMaxWait is zero; the
    // steps that follow let the watcher look again.
    clock.Advance(30min - 2s);
    ASSERT_TRUE(advanceUntil(
        2s, [&] { return hasLog("kx update ready: remote sessions still busy after 30m0s; restarting the host now"); }));
  }
  // The old host got the end of its input and ignores it: the swap waits.
  EXPECT_EQ(sup.State(), "stopped");
  EXPECT_EQ(sup.Send(R"({"id":"a","op":"session/list"})").error().Text(), "the kx host is not running");
  // The new version does not start while the old process is still being waited for, so two hosts
  // never run side by side.
  EXPECT_EQ(starts().size(), 1u);
  std::string in = input();
  EXPECT_EQ(in.find("host/update_pending"), in.rfind("host/update_pending")) << "one notice only";
  // Cancelled after 15 s, killed 15 s later; then the new version starts.
  ASSERT_TRUE(advanceUntil(15s, [&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1]["version"], "2.0");
  ASSERT_TRUE(running());
  // A swap skips the pause and its log line, even though the old host was killed.
  EXPECT_THAT(logLines(), Not(Contains(HasSubstr("starting it again"))));
}

TEST_F(Host, ANewVersionWaitsForBusySessionsUntilTheyAreIdle) { swap(true); }
TEST_F(Host, ANewVersionWaitsForBusySessionsAtMostTheLimit) { swap(false); }

TEST_F(Host, TheEndOfTheRunClosesTheHostsInputAndKillsOneThatIgnoresIt) {
  use(version("1.0", {{"ignore_eof", true}}));
  start();
  ASSERT_TRUE(running());
  ctx->Cancel();
  // Nothing moves the fake clock during these 200 ms, so the host's 15 s cannot pass and Run must
  // still be waiting for it.
  EXPECT_FALSE(sup.Done->WaitFor(200ms));
  ASSERT_TRUE(advanceUntil(15s, [&] { return sup.Done->Fired(); }));
  EXPECT_EQ(sup.State(), "stopped");
}

}  // namespace
}  // namespace ombix::kxhost
