/*
 * Drives the updater through checks, switches, proofs, restarts and name moves, with program files
 * in a temporary folder and a fake clock, an in-memory release server and recorded process starts
 * around them. The base fixture wires these fakes into one updater that plays version 0.9.21;
 * derived fixtures add the loop, the proof of the new version, the state after a switch and a
 * program under an older name. Loop, proof and switch tasks run on threads of their own, so fakes
 * lock what they share and the tests poll in real time for the other side to settle before moving
 * the clock. Tear-down cancels the context, joins the tasks and then deletes the folder, in that
 * order.
 */
#include "cmd/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "cmd/exitcode.h"
#include "edsigner.h"
#include "env/env.h"
#include "kxproducer.h"
#include "platform/regcommand.h"
#include "platform/registry.h"
#include "prefs/prefs.h"
#include "selfupdate/rename.h"
#include "selfupdate/timing.h"
#include "update/errors.h"
#include "update/memory_fetcher.h"
#include "zipwriter.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ombix::testing::ZipItem;

// The .test domain is reserved and never resolves, so a request that got past the in-memory
// fetcher could reach no real server. The closing slash matters: publish appends file names
// directly.
constexpr const char kBase[] = "https://updates.test/cad-relay/helper/";

// The App as the updater sees it: a link state, the time the last CAD call
// ended on the fake clock, and the quiet gate over it.
class fakeApp : public updateApp {
 public:
  // The last call starts out a day old, so that the ten minutes and the one minute of quiet are
  // both met unless a test calls CallEnded.
  explicit fakeApp(base::Clock& clock) : clock_(clock), lastCall_(clock.Steady() - 24h) {}
  std::string LinkState() override {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  // Latches: once an idle stretch was long enough, the gate stays shut until Reopen, even if
  // CallEnded moves the last call. With a call 5 min ago, an idle of 10 min is refused now and
  // granted after the clock has moved 5 min, as 10 >= 10.
  bool Quiesce(base::Duration idle) override {
    std::lock_guard<std::mutex> g(mu_);
    if (quiesced_ || clock_.Steady() - lastCall_ >= idle) quiesced_ = true;
    return quiesced_;
  }
  // Counts the calls even when the gate was open, so a test can tell that an abandoned switch
  // opened it exactly once.
  void Reopen() override {
    std::lock_guard<std::mutex> g(mu_);
    quiesced_ = false;
    ++reopened_;
  }
  base::Waitable& Ready() override { return ready_; }

  void SetState(const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    state_ = s;
  }
  // The time is taken back from the fake clock's present: CallEnded(0s) holds a one-minute switch
  // until the clock has moved a minute. It does not open a gate that is already shut.
  void CallEnded(base::Duration ago) {
    std::lock_guard<std::mutex> g(mu_);
    lastCall_ = clock_.Steady() - ago;
  }
  bool Quiesced() {
    std::lock_guard<std::mutex> g(mu_);
    return quiesced_;
  }
  int Reopened() {
    std::lock_guard<std::mutex> g(mu_);
    return reopened_;
  }
  // Public so that a test can fire it; ProveTest does so in its SetUp, and it stays unfired in the
  // other fixtures.
  base::Signal ready_;

 private:
  // Guards the link state, the last call, the latch and the counter, which tests change and read
  // while the updater's tasks call in.
  std::mutex mu_;
  base::Clock& clock_;
  std::string state_ = "online";
  base::SteadyClock::time_point lastCall_;
  bool quiesced_ = false;
  int reopened_ = 0;
};

// Atomics, because the test thread sets and reads these while the switch task asks and notifies.
// notified counts the notices; minutes keeps the last one's value.
class fakeKX : public kxView {
 public:
  std::atomic<bool> busy{false};
  std::atomic<int> notified{0};
  std::atomic<int> minutes{0};
  bool Busy() override { return busy.load(); }
  void NotifyUpdatePending(int m) override {
    ++notified;
    minutes = m;
  }
};

// A process that runs nothing. It ends when Kill is called or when a test fires Exited itself,
// which stands for a copy that stops of its own accord.
class fakeProcess : public selfupdate::Process {
 public:
  explicit fakeProcess(int pid) : pid_(pid) {}
  int PID() const override { return pid_; }
  base::Signal& Exited() override { return exited_; }
  // Refuses a process that has already exited, so killed tells a live copy that was ended from one
  // that went by itself. killed is set before the signal fires, so whoever wakes on the exit
  // already sees it.
  bool Kill() override {
    if (exited_.Fired()) return false;
    killed = true;
    exited_.Fire();
    return true;
  }
  std::atomic<bool> killed{false};

 private:
  int pid_;
  base::Signal exited_;
};

// One call of a start function, kept even when the call then fails. trial tells whether startTrial
// or start was used, which is how the service-manager path is told from a plain hand-off.
struct started {
  std::string program;
  std::vector<std::string> env;
  std::vector<std::string> args;
  bool trial = false;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and the test body is skipped, so no test runs on a
  // half-built folder.
  void SetUp() override {
    ctx = base::Context::WithCancel(base::Context::Background());
    auto d = base::MakeTempDir("cmd-updater");
    ASSERT_TRUE(d);
    root = *d;
    prog = root + "/prog";
    state = root + "/state";
    ASSERT_TRUE(base::MakePrivateDirs(prog) && base::MakePrivateDirs(state));
    // The program's folder as the updater names it (its location is made
    // canonical: on Windows that spells the folder with backslashes).
    prog = std::filesystem::canonical(prog).string();
    // The contents stand for versions: "A-" is the running 0.9.21 and "B-" the release 0.9.22, so
    // reading a file tells which version lies under that name.
    ASSERT_TRUE(base::WritePrivate(app(), "A-app") && base::WritePrivate(cli(), "A-cli"));
    fapp = std::make_shared<fakeApp>(clock);
    u.app = fapp;
    u.dir = state;
    u.loc = selfupdate::Inspect(app(), selfupdate::Writable);
    u.clock = &clock;
    u.random = &random;
    u.fetch = web.AsFetcher();
    u.updateBase = [] { return std::string(kBase); };
    // Pairs with the signer that publish uses; with another key the manifest's signature would be
    // refused and no switch could be tested.
    u.key = signer.PubText();
    u.version = "0.9.21";
    // Fixed so that tests can look for it in the log prefix "[0.9.21 pid 4242]" and in the PID of
    // the saved record.
    u.pid = 4242;
    // Only counts: the process goes on, and a test that wants the end of the run calls Restart
    // itself.
    u.stop = [this] { ++stops; };
    // Locks the fixture's mu, not the updater's: show may be called from the switch task while the
    // test thread reads the list.
    u.show = [this](const std::string& text) {
      std::lock_guard<std::mutex> g(mu);
      shown.push_back(text);
    };
    // Hides the machine's environment, so that a service manager around the test run cannot steer
    // Restart into its other path.
    u.getenv = [](const std::string&) { return std::optional<std::string>(); };
    // Makes both start functions from one body with trial fixed in each. The call is recorded
    // before startError is looked at, so failed starts appear in starts but not in procs, and the
    // two lists no longer share indexes after a failure.
    auto record = [this](bool trial) {
      return [this, trial](const std::string& program, const std::vector<std::string>& env,
                           const std::vector<std::string>& args)
                 -> base::Result<std::shared_ptr<selfupdate::Process>> {
        std::lock_guard<std::mutex> g(mu);
        starts.push_back({program, env, args, trial});
        if (startError) return *startError;
        // The pid follows from the number of recorded starts: the first is 5001, the second 5002.
        // Tests rely on these numbers in log texts and acknowledgements.
        auto p = std::make_shared<fakeProcess>(5000 + static_cast<int>(starts.size()));
        procs.push_back(p);
        // Runs inside the start with mu held, so the process has already acted when the updater
        // gets it. A callback must not lock mu again, which would deadlock.
        if (onStart) onStart(*p);
        return std::shared_ptr<selfupdate::Process>(p);
      };
    };
    u.start = record(false);
    u.startTrial = record(true);
  }
  // The cancel has to come before Wait, since a switch task that waits for quiet ends only with
  // its context, and the fake clock no longer moves. The folder goes last because the tasks still
  // write their log and record into it.
  void TearDown() override {
    ctx->Cancel();
    u.Wait();
    std::filesystem::remove_all(root);
  }

  // A file of the program's folder as the updater names it, in the folder's
  // own spelling (backslashes on Windows).
  std::string inProg(const std::string& name) const { return base::NativePath(prog + "/" + name); }
  std::string app() const { return inProg("ombix-app.exe"); }
  std::string cli() const { return inProg("ombix-app-cli.exe"); }
  // A missing or unreadable file gives a text that no version has, so a comparison fails with a
  // readable message instead of an error.
  std::string read(const std::string& p) const { return base::ReadFile(p).value_or("<missing>"); }
  std::string updateLog() const { return read(state + "/update.log"); }

  // Serves a complete release: manifest, signature and archive, with size and hash taken from the
  // archive itself. Without url the archive lies at, for 0.9.22, kBase + "ombix-app-0.9.22.zip". A
  // given url changes only the address, so an ".msi" address still holds zip bytes; that is enough
  // for a test in which it is not fetched.
  void publish(const std::string& version, const std::string& url = "") {
    std::string zip = ombix::testing::MakeZip({ZipItem::File("ombix-app.exe", "B-app", true),
                                              ZipItem::File("ombix-app-cli.exe", "B-cli", true)});
    std::string where = url.empty() ? std::string(kBase) + "ombix-app-" + version + ".zip" : url;
    std::string manifest = R"({"version":")" + version + R"(","artifacts":{"windows-amd64":{"url":")" + where +
                           R"(","sha256":")" + ombix::testing::Sha256Hex(zip) + R"(","size":)" +
                           std::to_string(zip.size()) + "}}}";
    web.Serve(std::string(kBase) + "latest.json", manifest);
    // Signs the exact bytes served above, so a change to the manifest text belongs before both
    // calls.
    web.Serve(std::string(kBase) + "latest.json.sig", signer.Sign(manifest));
    web.Serve(where, zip);
  }
  // Looks through the requests of the whole test, and nothing resets them: an expectation that
  // nothing was downloaded has to stand before the first check that does download.
  bool downloaded() {
    for (const auto& r : web.Requests()) {
      if (r.find(".zip") != std::string::npos || r.find(".msi") != std::string::npos) return true;
    }
    return false;
  }
  // A void function of its own because ASSERT_TRUE returns without a value; swapToB, which returns
  // the record, could not use it.
  void saveRecord(const selfupdate::State& s) { ASSERT_TRUE(selfupdate::SaveState(state, s)); }
  // B swapped in as a real swap leaves it: previous copies and the record.
  selfupdate::State swapToB(const std::string& status, bool wasOnline) {
    // The swap is carried out by the real Apply on real files, so the ".previous" copies and the
    // list in the record are what a roll-back will find. The versions are fixed, whatever
    // u.version says, so the test chooses whether u plays the old or the new copy.
    selfupdate::Plan plan{"0.9.22", {fileOf(app(), "B-app"), fileOf(cli(), "B-cli")}};
    selfupdate::OSFS fs;
    auto done = selfupdate::Apply(fs, &plan);
    EXPECT_TRUE(done);
    selfupdate::State s;
    s.Status = status;
    s.From = "0.9.21";
    s.To = "0.9.22";
    // A failed swap was reported above but does not stop the test; the empty list keeps the access
    // valid.
    s.Files = done.value_or(std::vector<selfupdate::Swapped>{});
    s.WasOnline = wasOnline;
    saveRecord(s);
    return s;
  }
  static selfupdate::File fileOf(const std::string& target, const std::string& data) {
    selfupdate::File f{target, data, {}};
    std::string hex = ombix::testing::Sha256Hex(data);
    // Turns the 64 hex digits into 32 bytes, two at a time: for i = 1 it reads digits 2 and 3, so
    // a hash starting "0aff" gives 0x0a and then 0xff.
    for (std::size_t i = 0; i < 32; ++i) f.Sum[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return f;
  }
  // Advances the fake clock in steps until done() or limit passes; after
  // each step it waits for the task under test to sleep again or finish.
  bool advanceUntil(const std::function<bool()>& done, base::Duration step, base::Duration limit) {
    // Polls for up to about two seconds of real time and then goes on without failing, so a stuck
    // task shows up in the caller's assertion. It also leaves as soon as done() holds, since a
    // finished task starts no further sleep.
    auto settle = [&](const std::function<bool()>& cond) {
      for (int i = 0; i < 2000 && !cond() && !done(); ++i) std::this_thread::sleep_for(1ms);
    };
    // Time advanced before the task sleeps would be lost on it: its wait would start from the
    // later time and the count would be off. A task that finishes without sleeping ends this wait
    // through done().
    settle([&] { return clock.WaitForSleepers(1, 0s) >= 1; });
    // The limit is the last point at which a step still begins. With 30 s steps and a limit of 2
    // min the steps begin at 0, 30, 60, 90 and 120 s, so the clock may move 150 s in all.
    for (base::Duration passed{0}; passed <= limit; passed += step) {
      if (done()) return true;
      // Counted before the clock moves; taken afterwards, it could already include the task's next
      // sleep, and settle would then run into its time-out.
      std::size_t n = clock.Sleeps().size();
      clock.Advance(step);
      settle([&] { return clock.Sleeps().size() > n; });
    }
    return done();
  }
  std::string root, prog, state;
  base::FakeClock clock;
  // A fixed seed gives the same random waits on each run.
  base::SeededRandom random{7};
  update::MemoryFetcher web;
  ombix::testing::EdSigner signer;
  std::shared_ptr<fakeApp> fapp;
  // Declared after the clock, random source, fetcher and signer it uses, so it is destroyed before
  // them. Its callbacks also reach members declared below it, which is safe only because TearDown
  // joins the tasks first.
  updater u;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  // Atomic because the switch and proof tasks count it up while the test thread polls it.
  std::atomic<int> stops{0};
  // Guards shown, starts and procs. It is separate from u.mu, which guards the updater's own
  // fields.
  std::mutex mu;
  std::vector<std::string> shown;
  std::vector<started> starts;
  std::vector<std::shared_ptr<fakeProcess>> procs;
  // While set, each start is recorded and then fails with this error, the restored program's start
  // included.
  std::optional<base::Error> startError;
  std::function<void(fakeProcess&)> onStart;
};

// CheckNow answers once the release is verified, and the switch follows on its own task. The last
// call is a day old, so the quiet gate gives way at the first question.
TEST_F(UpdaterTest, ARequestedCheckSwapsWhenIdleRecordsTheTrialAndStops) {
  publish("0.9.22");
  std::string text = u.CheckNow(ctx);
  EXPECT_EQ(text, "Version 0.9.22 is ready: Ombix restarts on it when Arvel Studio is not drawing.");
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 2min));

  EXPECT_EQ(read(app()), "B-app");
  EXPECT_EQ(read(cli()), "B-cli");
  EXPECT_EQ(read(app() + ".previous"), "A-app");
  selfupdate::State s = selfupdate::LoadState(state);
  // "trial" and not "ok": the files are in place, but the new version has still to prove itself.
  // WasOnline goes with it because the proof asks more of a helper that was connected before the
  // switch.
  EXPECT_EQ(s.Status, "trial");
  EXPECT_EQ(s.From, "0.9.21");
  EXPECT_EQ(s.To, "0.9.22");
  EXPECT_TRUE(s.WasOnline);
  ASSERT_TRUE(s.Files);
  EXPECT_EQ(s.Files->size(), 2u);
  EXPECT_TRUE(fapp->Quiesced()) << "the App stays quiesced until the process ends";
  EXPECT_FALSE(u.updateBusy());
  {
    std::lock_guard<std::mutex> g(u.mu);
    // These two fields are what Restart acts on at the end of the run, so they have to be set
    // before stop is called.
    EXPECT_EQ(u.kind, restartUpdated);
    EXPECT_EQ(u.next, "0.9.22");
  }
  std::string log = updateLog();
  for (const char* want : {"[0.9.21 pid 4242] checking https://updates.test/cad-relay/helper/",
                           "0.9.22 downloaded and verified (2 files)", "the helper is idle; applying 0.9.22",
                           " (previous kept as ombix-app.exe.previous)", "restarting on 0.9.22"}) {
    EXPECT_THAT(log, HasSubstr(want));
  }
}

// A CAD call that ended 5 min ago holds an automatic switch (10 min of
// quiet) but not one the user asked for (1 min).
TEST_F(UpdaterTest, QuietTimeIsTenMinutesAutomaticAndOneAskedFor) {
  publish("0.9.22");
  fapp->CallEnded(5min);
  auto start = clock.Steady();
  (void)u.attempt(ctx, false);
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 11min));
  // Ten minutes are needed and five have already passed, which leaves five on the clock. The upper
  // bound allows one 30 s step for a poll that falls just after the mark.
  EXPECT_GE(clock.Steady() - start, 5min);
  EXPECT_LE(clock.Steady() - start, 5min + 30s);
}

TEST_F(UpdaterTest, ARequestedSwitchNeedsOneMinuteOfQuiet) {
  publish("0.9.22");
  fapp->CallEnded(5min);
  auto start = clock.Steady();
  (void)u.CheckNow(ctx);
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 2min));
  // Five minutes of quiet already exceed the one minute needed, so the switch goes through before
  // the clock is moved at all. Under the automatic rule it would take 5 min.
  EXPECT_EQ(clock.Steady() - start, 0s);
}

TEST_F(UpdaterTest, ASecondCheckWhileOneWaitsToSwitchIsRefused) {
  publish("0.9.22");
  // Keeps the first switch waiting: the clock is not moved in this test, so the minute of quiet
  // never comes and the second check meets a busy updater.
  fapp->CallEnded(0s);
  EXPECT_THAT(u.CheckNow(ctx), HasSubstr("is ready"));
  EXPECT_EQ(u.CheckNow(ctx), "An update is already under way.");
  EXPECT_TRUE(u.updateBusy());
  // Cancelling comes first because Wait joins a task that would otherwise go on waiting for quiet.
  ctx->Cancel();
  u.Wait();
  EXPECT_FALSE(u.updateBusy()) << "a cancelled switch clears working";
  EXPECT_EQ(read(app()), "A-app");
}

TEST_F(UpdaterTest, SkipIsTestedBeforeTheDownloadAndIgnoredWhenAskedFor) {
  publish("0.9.22");
  selfupdate::State s;
  s.Status = "rolled_back";
  s.From = "0.9.21";
  s.To = "0.9.22";
  // Skip is what holds the automatic check back. The automatic half has to run first, since
  // downloaded() covers all requests made so far.
  s.Skip = "0.9.22";
  saveRecord(s);
  auto [text, quick] = u.attempt(ctx, false);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(quick);
  EXPECT_FALSE(downloaded()) << "a skipped release is not downloaded again";
  EXPECT_FALSE(u.updateBusy());
  EXPECT_THAT(updateLog(), HasSubstr("0.9.22 failed here before; waiting for a newer one (Check for updates tries it)"));

  EXPECT_THAT(u.CheckNow(ctx), HasSubstr("Version 0.9.22 is ready"));
  EXPECT_TRUE(downloaded());
}

TEST_F(UpdaterTest, AnswersOfACheckThatSwitchesNothing) {
  // Nothing is served yet, so the manifest cannot be fetched; the answer carries the error's text
  // after this opening.
  EXPECT_THAT(u.attempt(ctx, false).first, HasSubstr("Could not check for updates: "));
  publish("0.9.21");
  EXPECT_EQ(u.CheckNow(ctx), "Ombix is up to date (0.9.21).");
  // An installer cannot be swapped in file by file, so the answer points the user to it; the line
  // stays in the tray and neither a download nor a switch begins.
  publish("0.9.22", std::string(kBase) + "ombix-app-setup-0.9.22.msi");
  EXPECT_EQ(u.CheckNow(ctx), "Version 0.9.22 is out: download it from Arvel Studio.");
  EXPECT_EQ(u.Line(), "Version 0.9.22 is out: download it from Arvel Studio.");
  EXPECT_FALSE(downloaded());
  EXPECT_FALSE(u.updateBusy());

  // The release is still published, so the missing key alone brings this answer. The key is put
  // back before the location is spoiled, so that each refusal is tested by itself.
  u.key = "";
  EXPECT_EQ(u.CheckNow(ctx), "This build of Ombix does not update itself.");
  u.key = signer.PubText();
  u.loc.OK = false;
  u.loc.Why = "the folder is read-only";
  EXPECT_EQ(u.CheckNow(ctx), "the folder is read-only");
}

// The wrapped mismatch shows that a cause is found beneath added text. The 404 counts only as a
// typed server answer: the last two texts contain "404" inside a port number and a duration, and a
// search of the text would wrongly refuse them a retry.
TEST(Transient, OnlyFailuresWorthAQuickRetry) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {update::ErrBadSignature, false},
      {base::Wrapf(update::ErrDownloadMismatch, "download"), false},
      {update::ErrNoUpdateForSystem, false},
      {update::ErrNoUpdateKey, false},
      {selfupdate::ErrNoHelperInUpdate, false},
      {base::Error("the update manifest is malformed"), false},
      {base::Error::Typed("update server answered 404 Not Found", update::ServerAnswer{404}), false},
      {base::Error::Typed("update server answered 503 Service Unavailable", update::ServerAnswer{503}), true},
      {base::Error("get \"https://127.0.0.1:40404/helper/latest.json\": couldn't connect to server"), true},
      {base::Error("connection timed out after 30404 milliseconds"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(transient(c.err), c.want) << c.err.Text();
}

// The loop on the fake clock: the sleeps it takes tell the waits it chose.
class LoopTest : public UpdaterTest {
 protected:
  // The loop's first act is a sleep, so no request is made until a test advances the clock or
  // wakes it.
  void run() {
    loop = std::jthread([this] { u.Run(ctx); });
  }
  // The sleeps begun so far, once there are at least n.
  std::vector<base::Duration> sleeps(std::size_t n) {
    // Gives up after about five seconds of real time and returns what there is, so callers that
    // index further should check the size first.
    for (int i = 0; i < 5000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return clock.Sleeps();
  }
  // Lets n passes run; gives the waits taken so far.
  std::vector<base::Duration> passes(int n) {
    // seen carries the count over from the previous call, so that a second call does not take an
    // older wait for the current one. The minimum of 1 makes sure s.back() has an entry.
    auto s = sleeps(std::max<std::size_t>(seen, 1));
    for (int i = 0; i < n; ++i) {
      // Advances by exactly the wait in progress, which ends it; the next sleep then shows that
      // the pass is over. After n passes a fresh loop has therefore begun n + 1 waits.
      clock.Advance(s.back());
      s = sleeps(s.size() + 1);
    }
    seen = s.size();
    return s;
  }
  std::size_t seen = 0;
  // The loop has to be joined before the base class deletes the folder it logs into.
  void TearDown() override {
    ctx->Cancel();
    if (loop.joinable()) loop.join();
    UpdaterTest::TearDown();
  }
  std::jthread loop;
};

TEST_F(LoopTest, QuickRetriesOnlyUntilAPassEndsOtherwise) {
  web.Fail(std::string(kBase) + "latest.json", base::Error("couldn't connect to server"));
  run();
  // waits[i] is the wait begun after pass i, and waits[0] the one before the first check. Seven
  // failed passes give eight waits: one at the start, five quick ones of 2 min, then the regular
  // period.
  auto waits = passes(7);
  ASSERT_EQ(waits.size(), 8u);
  EXPECT_GE(waits[0], 15s);
  EXPECT_LT(waits[0], 3min);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(waits[i], 2min) << i;
  EXPECT_GE(waits[6], 6h) << "five quick retries at most";
}

TEST_F(LoopTest, NoQuickRetryForA404OrAfterAGoodPass) {
  web.Fail(std::string(kBase) + "latest.json",
           base::Error::Typed("update server answered 404 Not Found", update::ServerAnswer{404}));
  run();
  auto waits = passes(1);
  // waits[1] follows the first check. A 404 is an answer from the server and not a broken
  // connection, so not even the first retry is quick.
  EXPECT_GE(waits[1], 6h);

  // Up to date once, then a connection failure waits for the regular period.
  publish("0.9.21");
  waits = passes(1);
  web.Fail(std::string(kBase) + "latest.json", base::Error("couldn't connect to server"));
  waits = passes(1);
  ASSERT_EQ(waits.size(), 4u);
  // waits[3] follows a connection failure, which after a fresh start would bring a 2 min retry.
  // Earlier passes ended without asking for one, so the quick retries are over.
  EXPECT_GE(waits[3], 6h);
}

TEST_F(LoopTest, AWakeUpChecksAtOnceAndAutomaticUpdatesOffLookNowhere) {
  publish("0.9.21");
  // The check that the first wake-up starts is held in its first request, so
  // that the next two find the loop busy however slowly this thread runs.
  auto entered = std::make_shared<base::Signal>();
  auto held = std::make_shared<base::Signal>();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  // exchange clears the flag, so a single request is held and later ones pass straight through.
  // The signals and the flag are shared pointers because u keeps this fetcher after the test body
  // has returned.
  u.fetch = [inner = web.AsFetcher(), entered, held, hold](const base::ContextPtr& c, const std::string& url) {
    if (hold->exchange(false)) {
      entered->Fire();
      held->Wait(c);
    }
    return inner(c, url);
  };
  run();
  // Makes sure the loop is in its opening sleep, so that the wake-up below cuts a wait short.
  sleeps(1);
  hold->store(true);
  u.lookSoon();
  ASSERT_TRUE(entered->WaitFor(30s));
  u.lookSoon();  // waits for the check under way
  u.lookSoon();  // dropped while one is pending
  held->Fire();
  // The second sleep begins once both checks are done. Had the loop slept between them, the
  // pending wake-up would have ended that sleep and a third would follow, for which the next line
  // leaves time.
  sleeps(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Sleeps().size(), 2u) << "the pending wake-up checks at once, without a wait between";
  std::string log = updateLog();
  std::size_t checked = 0;
  // Counts the log's occurrences by searching on from one character past each hit; three wake-ups
  // should have led to two checks.
  for (auto at = log.find("checking "); at != std::string::npos; at = log.find("checking ", at + 1)) ++checked;
  EXPECT_EQ(checked, 2u) << log;
  EXPECT_THAT(updateLog(), HasSubstr("up to date (0.9.21)"));

  ASSERT_TRUE(u.SetAuto(false));
  EXPECT_EQ(prefs::Load(state)->AutoUpdate, "off");
  EXPECT_FALSE(u.AutoOn());
  std::size_t checks = web.Requests().size();
  u.lookSoon();
  // The third sleep marks the end of the pass that the wake-up started, so the request count below
  // is final for it.
  sleeps(3);
  EXPECT_EQ(web.Requests().size(), checks);
  EXPECT_THAT(updateLog(), HasSubstr("automatic updates turned off"));
  EXPECT_THAT(updateLog(), HasSubstr("automatic updates are off; not looking"));
}

TEST_F(UpdaterTest, AutoOnReadsTheSwitchAndThePreference) {
  EXPECT_TRUE(u.AutoOn());
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.AutoUpdate = "Off"; }));
  EXPECT_TRUE(u.AutoOn()) << "only exactly \"off\" turns updates off";
  {
    // The environment switch takes "OFF" in capitals, while the preference above ignored "Off".
    // The lookup ends with the block, so the last expectation sees the preference file alone.
    env::ScopedLookup off([](const std::string& name) -> std::optional<std::string> {
      if (name == "OMBIX_APP_AUTOUPDATE") return "OFF";
      return std::nullopt;
    });
    EXPECT_FALSE(u.AutoOn());
  }
  ASSERT_TRUE(base::WritePrivate(state + "/helper.json", "{not json"));
  EXPECT_TRUE(u.AutoOn()) << "unreadable preferences leave updates on";
}

TEST_F(UpdaterTest, TurnedOffBeforeTheSwitchDropsAnAutomaticUpdateOnly) {
  publish("0.9.22");
  // Keeps the switch waiting for quiet, so that the preference changes between the check and the
  // swap. With the day-old call the files might already be replaced.
  fapp->CallEnded(0s);
  (void)u.attempt(ctx, false);
  ASSERT_TRUE(u.SetAuto(false));
  ASSERT_TRUE(advanceUntil([&] { return !u.updateBusy(); }, 30s, 2min));
  EXPECT_THAT(updateLog(), HasSubstr("automatic updates were turned off; not applying 0.9.22"));
  EXPECT_EQ(u.Line(), "");
  // The gate has to be open again, or never shut, when an update is dropped; otherwise the helper
  // would go on without serving CAD calls.
  EXPECT_FALSE(fapp->Quiesced());
  EXPECT_EQ(stops.load(), 0);
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_THAT(updateLog(), Not(HasSubstr("idle; applying")));

  // Asked for from the tray, it still switches with automatic updates off.
  EXPECT_THAT(u.CheckNow(ctx), HasSubstr("is ready"));
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 3min));
  EXPECT_EQ(read(app()), "B-app");
}

TEST_F(UpdaterTest, BusyAgentSessionsHoldTheSwitchThirtyMinutesWithOneNotice) {
  auto kx = std::make_shared<fakeKX>();
  // Stays set for the whole test, so it is the thirty-minute limit that ends the hold and not the
  // end of the sessions.
  kx->busy = true;
  u.kx = kx;
  publish("0.9.22");
  auto start = clock.Steady();
  (void)u.CheckNow(ctx);
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 31min));
  EXPECT_GE(clock.Steady() - start, 30min);
  EXPECT_EQ(kx->notified.load(), 1);
  EXPECT_EQ(kx->minutes.load(), 30);
  EXPECT_THAT(updateLog(), HasSubstr("restart held: remote kx sessions are working, at most 30 min"));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_THAT(shown, ::testing::Contains(
                         "Version 0.9.22 is ready: Ombix restarts when the remote kx sessions are done (at most 30 "
                         "minutes)."));
}

// The first hold starts at minute 0 and is still refused at 29; the idle answer then ends it. The
// second starts at minute 58, at the first busy answer, and is granted at 88. Had the old start
// been kept, minute 58 would already pass. The hook runs once per hold, hence two calls.
TEST(KXGate, AHoldThatEndedStartsAfresh) {
  base::FakeClock clock;
  fakeKX kx;
  int hooks = 0;
  kxGate gate(&kx, clock, [&] { ++hooks; });
  EXPECT_TRUE(gate());
  kx.busy = true;
  EXPECT_FALSE(gate());
  clock.Advance(29min);
  EXPECT_FALSE(gate());
  kx.busy = false;
  EXPECT_TRUE(gate());
  kx.busy = true;
  // Moves the clock while the sessions are busy but the gate is not asked: a hold counts from the
  // first refusal, not from the moment the work began.
  clock.Advance(29min);
  EXPECT_FALSE(gate()) << "the new hold counts from now";
  clock.Advance(30min);
  EXPECT_TRUE(gate());
  EXPECT_EQ(hooks, 2);
  kxGate none(nullptr, clock, [&] { ++hooks; });
  EXPECT_TRUE(none());
}

TEST_F(UpdaterTest, ARecordThatCannotBeSavedReplacesNothing) {
  publish("0.9.22");
  // A folder where the record goes: it cannot be saved.
  ASSERT_TRUE(base::MakePrivateDirs(state + "/update.json/in-the-way"));
  (void)u.CheckNow(ctx);
  // A failed switch never calls stop, so the test waits for the working flag to clear instead.
  ASSERT_TRUE(advanceUntil([&] { return !u.updateBusy(); }, 30s, 2min));
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(cli()), "A-cli");
  // The staged copies have to go as well, or they would lie beside the program after a switch that
  // never happened.
  EXPECT_FALSE(std::filesystem::exists(app() + ".new"));
  EXPECT_EQ(stops.load(), 0);
  // The gate was already shut when saving failed. One Reopen lets CAD calls in again, as this run
  // now goes on.
  EXPECT_EQ(fapp->Reopened(), 1);
  EXPECT_FALSE(fapp->Quiesced());
}

// The proof of a new version and its roll-back.
class ProveTest : public UpdaterTest {
 protected:
  // Here u plays the new copy, on its first run after the switch. ready_ is fired in advance, so
  // waiting for the hub to listen takes no time and the tests measure the proof alone.
  void SetUp() override {
    UpdaterTest::SetUp();
    u.version = "0.9.22";
    fapp->ready_.Fire();
  }
  void prove() {
    proof = std::jthread([this] { u.Prove(ctx); });
  }
  // Joined before the base tear-down, because the proof still writes its record and log into the
  // folder.
  void TearDown() override {
    ctx->Cancel();
    if (proof.joinable()) proof.join();
    UpdaterTest::TearDown();
  }
  std::jthread proof;
};

// The record moves from "trial" through "started", with this copy's pid, to "ok". The pid matters
// to the old copy, which waits for its successor to report in.
TEST_F(ProveTest, AnOfflineSwapIsProvedAfter45Seconds) {
  swapToB("trial", false);
  fapp->SetState("offline");
  prove();
  clock.WaitForSleepers(1, 5s);
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Status, "started");
  EXPECT_EQ(s.PID, 4242);
  clock.Advance(44s);
  // Real time for the proof thread to act on the 44 s, so that a proof that came too early would
  // be seen.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(selfupdate::LoadState(state).Status, "started");
  clock.Advance(1s);
  proof.join();
  EXPECT_EQ(selfupdate::LoadState(state).Status, "ok");
  EXPECT_THAT(updateLog(), HasSubstr("0.9.22 is listening for the CAD apps"));
  EXPECT_THAT(updateLog(), HasSubstr("updated from 0.9.21 to 0.9.22"));
  EXPECT_TRUE(u.soon && u.soon->Ready()) << "the loop is woken to look at components";
}

// The swap was made while online, so listening alone is not enough: the link has to come up within
// three minutes. u plays both sides here, first the failing new copy and then the end of its run.
TEST_F(ProveTest, AnOnlineSwapThatNeverConnectsGoesBackAfterThreeMinutes) {
  swapToB("trial", true);
  fapp->SetState("connecting");
  prove();
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 1s, 3min + 2s));
  proof.join();
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Status, "rolled_back");
  EXPECT_EQ(s.Reason, "it did not connect");
  // Keeps automatic checks from fetching the same release again right after the roll-back.
  EXPECT_EQ(s.Skip, "0.9.22");
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(cli()), "A-cli");
  EXPECT_THAT(updateLog(), HasSubstr("went back to 0.9.21: it did not connect"));

  // The end of the run starts the restored version, handed off.
  EXPECT_TRUE(u.Restart());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, u.loc.Exe);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"run"});
  EXPECT_EQ(starts[0].env, selfupdate::HandOffEnvs());
  EXPECT_THAT(updateLog(), HasSubstr("starting 0.9.21 again"));
}

TEST_F(ProveTest, AFailedProofWithoutPreviousFilesKeepsRunning) {
  swapToB("trial", true);
  // One missing previous copy is enough to make going back impossible; the files of the new
  // version stay as they are.
  std::filesystem::remove(app() + ".previous");
  fapp->SetState("offline");
  prove();
  // Waits on the record and not on stops, since this run is not ended: there is no restored
  // version to start.
  ASSERT_TRUE(advanceUntil([&] { return selfupdate::LoadState(state).Status == "rolled_back"; }, 1s, 3min + 2s));
  proof.join();
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_THAT(s.Reason, HasSubstr("it did not connect; the rollback failed: "));
  EXPECT_EQ(s.Skip, "0.9.22");
  EXPECT_EQ(stops.load(), 0) << "the new version keeps running";
  EXPECT_EQ(read(app()), "B-app");
  EXPECT_THAT(updateLog(), HasSubstr("could not go back to 0.9.21: "));
}

// Four starts are counted and allowed; the fifth finds Starts at 4 and rolls back, answering true.
// This covers a version that dies before its proof can decide.
TEST_F(ProveTest, TheFifthStartWithoutProofGoesBack) {
  swapToB("started", true);
  for (int start = 1; start <= 4; ++start) {
    EXPECT_FALSE(u.Startup());
    EXPECT_EQ(selfupdate::LoadState(state).Starts, start);
  }
  EXPECT_THAT(updateLog(), HasSubstr("running 0.9.22 for the first time after an update from 0.9.21 (start 4)"));
  EXPECT_TRUE(u.Startup());
  EXPECT_THAT(updateLog(), HasSubstr("0.9.22 started 4 times without proving healthy; going back to 0.9.21"));
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Status, "rolled_back");
  EXPECT_EQ(s.Reason, "it did not keep running");
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(cli()), "A-cli");

  // The restored version says why at its next start and clears the leftovers.
  u.version = "0.9.21";
  // Run as the restored version. The "rolled_back" record supplies the tray text, and the
  // ".failed" files the roll-back set aside are deleted now.
  EXPECT_FALSE(u.Startup());
  EXPECT_EQ(u.Line(),
            "Version 0.9.22 did not start properly here, so Ombix went back to 0.9.21. Check for updates tries it again.");
  EXPECT_FALSE(std::filesystem::exists(app() + ".failed"));
  EXPECT_THAT(updateLog(), HasSubstr("removed " + app() + ".failed"));
}

// An old copy started under a record that still names a switch: the switch
// (or its roll-back) was cut short. What is still swapped goes back.
TEST_F(UpdaterTest, AnOldCopyUnderAnOpenRecordFinishesTheCutShortSwitch) {
  // u is still 0.9.21 while the record names a switch to 0.9.22; this mismatch is how a start
  // recognises a switch that was cut short.
  swapToB("trial", true);
  // The roll-back was cut after the program itself was put back.
  std::filesystem::remove(app());
  // Leaves a half-finished roll-back: the program is A again, its twin is still B, and both
  // ".previous" files exist. The linked pair must be accepted as already restored while the twin
  // is put back.
  std::filesystem::create_hard_link(app() + ".previous", app());
  EXPECT_FALSE(u.Startup());
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(cli()), "A-cli");
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Status, "");
  EXPECT_EQ(s.To, "");
  EXPECT_THAT(updateLog(), HasSubstr("the switch to 0.9.22 was cut short; staying on 0.9.21"));
}

class RestartTest : public UpdaterTest {
 protected:
  // Sets up the moment after a switch, as seen by the old copy: B on disk, a "trial" record, and
  // the fields the switch task would have left for Restart.
  void SetUp() override {
    UpdaterTest::SetUp();
    rec = swapToB("trial", true);
    std::lock_guard<std::mutex> g(u.mu);
    u.kind = restartUpdated;
    u.next = "0.9.22";
    // The updater's own list of the swapped files, which serves when the record cannot be read at
    // the end of the run.
    u.swapped = *rec.Files;
  }
  // The new copy reports "started" with its own pid as soon as it runs.
  void successorStarts() {
    // Runs inside the start function, so the successor has reported in before Restart begins to
    // wait. The pid has to be that of this process, as a report from another copy proves nothing
    // about it.
    onStart = [this](fakeProcess& p) {
      selfupdate::State s = selfupdate::LoadState(state);
      s.Status = "started";
      s.PID = p.PID();
      (void)selfupdate::SaveState(state, s);
    };
  }
  selfupdate::State rec;
};

TEST_F(RestartTest, NothingToDoWithoutARestartKind) {
  {
    std::lock_guard<std::mutex> g(u.mu);
    u.kind = restartNone;
  }
  EXPECT_TRUE(u.Restart());
  EXPECT_TRUE(starts.empty());
}

// Without a service manager the successor is the final copy: it gets the hand-off environment, is
// left running, and the old run simply ends.
TEST_F(RestartTest, AStartedSuccessorEndsThisRun) {
  successorStarts();
  EXPECT_TRUE(u.Restart());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].trial);
  EXPECT_EQ(starts[0].env, selfupdate::HandOffEnvs());
  EXPECT_FALSE(procs[0]->killed);
  EXPECT_THAT(updateLog(), HasSubstr("started 0.9.22 (pid 5001); waiting for it to listen"));
  EXPECT_THAT(updateLog(), HasSubstr("0.9.22 started\n"));
}

TEST_F(RestartTest, UnderAServiceManagerTheTrialCopyIsKilledAndTheRunEndsWith75) {
  // A manager is recognised when the service variable names one of these labels, so both have to
  // agree.
  u.labels = {"com.example.ombix"};
  u.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OMBIX_APP_SERVICE") return "com.example.ombix";
    return std::nullopt;
  };
  successorStarts();
  base::Status st = u.Restart();
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitCodeOf(st.error()), 75);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].trial);
  for (const std::string& m : selfupdate::TrialEnvs()) EXPECT_THAT(starts[0].env, ::testing::Contains(m));
  // The copy was started only to show that the new version runs. It must not stay, since the
  // manager starts its own copy after this exit code.
  EXPECT_TRUE(procs[0]->killed);
  EXPECT_EQ(read(app()), "B-app") << "the manager starts the new version";
}

TEST_F(RestartTest, ASuccessorThatExitsFirstIsRolledBackAndTheOldOneStarted) {
  // The exit is signalled before the start function returns, so Restart finds the process already
  // gone and need not wait.
  onStart = [](fakeProcess& p) { p.Exited().Fire(); };
  EXPECT_TRUE(u.Restart());
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Status, "rolled_back");
  EXPECT_EQ(s.Reason, "it exited before starting");
  EXPECT_EQ(s.Skip, "0.9.22");
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(app() + ".failed"), "B-app");
  // The first start is the new version that failed, the second the restored one, handed off in the
  // usual way.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].env, selfupdate::HandOffEnvs());
}

TEST_F(RestartTest, AProgramThatWillNotStartIsRolledBackEvenWithoutARecord) {
  // Without the record the files to put back can come only from u.swapped, and the version to
  // return to from the running one.
  std::filesystem::remove(state + "/update.json");
  startError = base::Error("permission denied");
  base::Status st = u.Restart();
  // Neither the new nor the old program can be started.
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitCodeOf(st.error()), 1);
  EXPECT_EQ(read(app()), "A-app") << "the updater's own list of swapped files served";
  selfupdate::State s = selfupdate::LoadState(state);
  EXPECT_EQ(s.Reason, "it would not start: permission denied");
  EXPECT_EQ(s.From, "0.9.21");
  EXPECT_THAT(updateLog(), HasSubstr("the new helper would not start: permission denied"));
  EXPECT_THAT(updateLog(), HasSubstr("could not start the helper again: permission denied"));
}

// The move to the current name: the program runs as "ombix-arvel.exe"
// beside its twin, the login item is "reg" on a registry in memory, and
// the single-copy lock is a counter.
class RenameTest : public UpdaterTest {
 protected:
  // Replaces the two current names with the older ones, and inspects again because the location is
  // taken from the program's path. The folder current is not created: its existence is the sign
  // that a copy has moved the state there.
  void SetUp() override {
    UpdaterTest::SetUp();
    std::filesystem::remove(app());
    std::filesystem::remove(cli());
    ASSERT_TRUE(base::WritePrivate(old(), "A-app") && base::WritePrivate(prog + "/ombix-arvel-cli.exe", "A-cli"));
    u.loc = selfupdate::Inspect(old(), selfupdate::Writable);
    current = root + "/current";
    // Sends the reg command's arguments to the registry in memory, so the machine's login items
    // stay untouched, and turns a non-zero exit code into an error as a real run would.
    u.loginItems.Run = [this](const std::string&, const std::vector<std::string>& args) -> base::Status {
      platform::RegAnswer a = platform::RunReg(reg, args);
      if (a.ExitCode == 0) return base::Ok();
      return base::Error("reg: exit status 1: " + base::TrimSpace(a.Stderr));
    };
    // Notes the path even when the lock is refused. held is 1 while the lock is taken and falls to
    // 0 when the returned object is released.
    u.acquire = [this](const std::string& path) -> base::Result<instance::Lock> {
      acquiredAt.push_back(path);
      if (lockTaken) return instance::ErrAlreadyRunning;
      ++held;
      return instance::Lock([this] { --held; });
    };
  }
  std::string old() const { return inProg("ombix-arvel.exe"); }
  // The running program as the updater names it.
  std::string running() const { return u.loc.Exe; }
  // The program the login item starts, or "" when there is none.
  std::string loginItem() {
    auto v = reg.GetValue(platform::Hive::kCurrentUser, platform::View::k64, kRun, autostart::Labels()[0]);
    return v ? v->text : "";
  }
  void clearLoginItem() {
    (void)reg.DeleteValue(platform::Hive::kCurrentUser, platform::View::k64, kRun, autostart::Labels()[0]);
  }
  static constexpr const char kRun[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  instance::Lock lock() {
    ++held;
    return instance::Lock([this] { --held; });
  }
  // Enters rename as the start-up does, with the lock held. The path is merely passed on to
  // acquire, so no such file is needed.
  std::pair<bool, instance::Lock> rename(bool marker = false) {
    return u.rename(lock(), "/run/ombix.lock", current, marker);
  }
  // The copy acknowledges as soon as it starts.
  void copyAcknowledges() {
    onStart = [this](fakeProcess& p) { ASSERT_TRUE(selfupdate::WriteRenameAck(state, p.PID())); };
  }

  platform::MemoryRegistry reg;
  std::string current;
  std::atomic<int> held{0};
  bool lockTaken = false;
  std::vector<std::string> acquiredAt;
};

TEST_F(RenameTest, TheCopyUnderTheCurrentNameStartsWithTheMarkerAndThisRunEndsOnceItAcknowledges) {
  // Bears pid 5001, which the first fake start will also get. If it were left in place, the move
  // would take it for the new copy's answer.
  ASSERT_TRUE(base::WritePrivate(state + "/rename.json", R"({"pid":5001})"));  // an old answer is cleared first
  onStart = [this](fakeProcess& p) {
    EXPECT_FALSE(selfupdate::RenamedBy(state, p.PID()));
    EXPECT_EQ(held, 0) << "the lock goes before the copy starts";
    ASSERT_TRUE(selfupdate::WriteRenameAck(state, p.PID()));
  };
  auto [endNow, kept] = rename();
  EXPECT_TRUE(endNow);
  EXPECT_FALSE(kept.Held());
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(read(cli()), "A-cli");
  EXPECT_EQ(read(old()), "A-app") << "the old name goes at a later start";
  EXPECT_EQ(loginItem(), "\"" + app() + "\" run");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, app());
  EXPECT_EQ(starts[0].env, std::vector<std::string>{"OMBIX_APP_RENAMED_FROM=" + running()});
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"run"});
  EXPECT_FALSE(procs[0]->killed);
  EXPECT_THAT(updateLog(), HasSubstr("now running as " + app() + " (pid 5001); ombix-arvel.exe goes at a later start"));
  EXPECT_FALSE(u.loginSet);
}

TEST_F(RenameTest, ACopyThatNeverAcknowledgesIsKilledTheLoginItemPointsBackAndTheNameIsKept) {
  // rename blocks this thread, so nobody can advance the fake clock meanwhile; the shorter wait
  // keeps the test from lasting the default minute.
  u.renameWait = 300ms;
  auto [endNow, kept] = rename();
  EXPECT_FALSE(endNow);
  EXPECT_TRUE(kept.Held()) << "the lock is taken again";
  EXPECT_EQ(acquiredAt, std::vector<std::string>{"/run/ombix.lock"});
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(procs[0]->killed);
  EXPECT_EQ(loginItem(), "\"" + running() + "\" run");
  // The failure is stored with the version it happened on, which is why the same version does not
  // try again but 0.9.22 does.
  EXPECT_EQ(prefs::Load(state)->RenameFailed, "0.9.21");
  EXPECT_THAT(updateLog(), HasSubstr("could not move to the name ombix-app.exe: the copy under the new name would not "
                                     "start: it did not start in time"));
  // The next start of this version keeps the name and copies nothing.
  std::filesystem::remove(app());
  // The copy was deleted just before, so a new attempt would show both as a file and as a second
  // start.
  auto [again, lockAgain] = rename();
  EXPECT_FALSE(again);
  EXPECT_TRUE(lockAgain.Held());
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app()));
  EXPECT_THAT(updateLog(), HasSubstr("keeping the name ombix-arvel.exe for now: the rename failed here before; it is "
                                     "not tried again by itself"));
  // A new version tries again.
  u.version = "0.9.22";
  copyAcknowledges();
  EXPECT_TRUE(rename().first);
}

TEST_F(RenameTest, FailuresOfTheStartAndOfTheLock) {
  // A copy that cannot start, and another copy that took the lock meanwhile.
  startError = base::Error("permission denied");
  // With the lock gone, another copy is serving. This run has to end, because going on without the
  // lock would leave two copies running.
  lockTaken = true;
  auto [endNow, kept] = rename();
  EXPECT_TRUE(endNow);
  EXPECT_FALSE(kept.Held());
  EXPECT_EQ(held, 0);
  EXPECT_THAT(updateLog(), HasSubstr("the copy under the new name would not start: permission denied"));
  EXPECT_THAT(updateLog(), HasSubstr("another copy took over meanwhile; this one ends"));
  EXPECT_EQ(loginItem(), "\"" + running() + "\" run");

  // A copy that cannot be written keeps the lock and the login item.
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.RenameFailed.clear(); }));
  std::filesystem::remove(app());
  std::filesystem::create_directories(app() + ".new/x");  // a folder where the copy is staged
  startError.reset();
  clearLoginItem();
  // lockTaken is still set, so a lock that had been released could not be taken back. That it is
  // held here shows that the copying comes before the lock is given up, and likewise before the
  // login item is written.
  auto [stays, lock2] = rename();
  EXPECT_FALSE(stays);
  EXPECT_TRUE(lock2.Held());
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(loginItem(), "");
  EXPECT_THAT(updateLog(), HasSubstr("could not move to the name ombix-app.exe: could not write ombix-app.exe: "));
  EXPECT_EQ(prefs::Load(state)->RenameFailed, "0.9.21");
}

TEST_F(RenameTest, UnderAServiceManagerTheCopyAndTheLoginItemOnlyAndWithTheItemOffNoItem) {
  u.labels = autostart::Labels();
  u.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OMBIX_APP_SERVICE") return autostart::Labels()[0];
    return std::nullopt;
  };
  auto [endNow, kept] = rename();
  EXPECT_FALSE(endNow);
  EXPECT_TRUE(kept.Held());
  // The manager owns this run, so no second copy is started beside it; the new name takes effect
  // when the login item is next used.
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(read(app()), "A-app");
  EXPECT_EQ(loginItem(), "\"" + app() + "\" run");
  EXPECT_TRUE(u.loginSet);
  EXPECT_THAT(updateLog(), HasSubstr("copied to " + app() + "; the login item starts it from the next sign-in (this run "
                                     "stays under its login item)"));

  // The user turned the login item off: the copy is made, no item written.
  u.loginSet = false;
  clearLoginItem();
  // The item is cleared and the preference set to off, so an entry found afterwards could come
  // only from rename ignoring the user's choice.
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.Autostart = "off"; }));
  EXPECT_FALSE(rename().first);
  EXPECT_EQ(loginItem(), "");
  EXPECT_FALSE(u.loginSet);
}

TEST_F(RenameTest, AStateFolderMovedByTheCopyGetsTheRecordAndTheProgramStartsAgainOnIt) {
  // This run uses the legacy folder; the copy moved it to the current one
  // and then failed.
  u.renameWait = 300ms;
  onStart = [this](fakeProcess& p) {
    // Only the first start, the copy under the new name, moves the folder. The second is the old
    // program being started again and gets 5002.
    if (p.PID() == 5001) {
      ASSERT_TRUE(base::MakePrivateDirs(current));
    }
  };
  auto [endNow, kept] = rename();
  EXPECT_TRUE(endNow);
  EXPECT_FALSE(kept.Held());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].program, running());
  EXPECT_TRUE(starts[1].env.empty());
  EXPECT_EQ(prefs::Load(current)->RenameFailed, "0.9.21");
  EXPECT_THAT(read(current + "/update.log"),
              HasSubstr("[0.9.21 pid 4242] could not move to the name ombix-app.exe: the copy under the new name would "
                        "not start: it did not start in time"));
  EXPECT_THAT(read(current + "/update.log"),
              HasSubstr("[0.9.21 pid 4242] the state folder moved meanwhile; started ombix-arvel.exe again on it"));
  // The lock is not taken back, because this run ends and the program it started needs the lock
  // for itself.
  EXPECT_TRUE(acquiredAt.empty());
}

TEST_F(RenameTest, UnderTheCurrentNameTheOlderProgramFilesGoButTheirTwinsStay) {
  ASSERT_TRUE(base::WritePrivate(app(), "A-app") && base::WritePrivate(old() + ".previous", "0") &&
              base::WritePrivate(prog + "/zorbel.exe", "Z") && base::WritePrivate(prog + "/zorbel-cli.exe", "Z"));
  // Now the running program bears the current name, so there is nothing to move and what is left
  // is to clear away the older names.
  u.loc = selfupdate::Inspect(app(), selfupdate::Writable);
  // Not while this copy was just started by the move.
  EXPECT_FALSE(rename(true).first);
  // After a move the old run may still have to carry on under its name if this copy fails to
  // acknowledge, so its program must stay until a later start.
  EXPECT_TRUE(std::filesystem::exists(old()));
  auto [endNow, kept] = rename();
  EXPECT_FALSE(endNow);
  EXPECT_TRUE(kept.Held());
  for (const char* gone : {"ombix-arvel.exe", "ombix-arvel.exe.previous", "zorbel.exe"}) {
    EXPECT_FALSE(std::filesystem::exists(prog + "/" + gone)) << gone;
    EXPECT_THAT(updateLog(), HasSubstr("removed " + inProg(gone) + " (a name before 0.9.0)"));
  }
  for (const char* stays : {"ombix-app.exe", "ombix-arvel-cli.exe", "zorbel-cli.exe"}) {
    EXPECT_TRUE(std::filesystem::exists(prog + "/" + stays)) << stays;
  }
  EXPECT_TRUE(starts.empty());
}

TEST(RenameFolders, AcknowledgementAndRecordFolders) {
  auto root = *base::MakeTempDir("cmd-rename-folders");
  std::string legacy = root + "/Ombix Arvel", cur = root + "/Ombix App";
  ASSERT_TRUE(base::MakePrivateDirs(legacy));
  EXPECT_EQ(folderAfterRename(legacy, cur), std::make_pair(legacy, false));
  // A closing slash does not make it another folder: the path comes back as given and is not
  // reported as moved.
  EXPECT_EQ(folderAfterRename(cur + "/", cur), std::make_pair(cur + "/", false));
  ASSERT_TRUE(base::MakePrivateDirs(cur));
  // The legacy folder still exists here; the current one appearing beside it is enough to count as
  // moved.
  EXPECT_EQ(folderAfterRename(legacy, cur), std::make_pair(cur, true));
  EXPECT_FALSE(renameAcked(legacy, cur, 7));
  ASSERT_TRUE(selfupdate::WriteRenameAck(cur, 7));
  EXPECT_TRUE(renameAcked(legacy, cur, 7));
  // An answer from another process does not count, even when it lies in the right folder.
  EXPECT_FALSE(renameAcked(legacy, cur, 8));
  std::filesystem::remove_all(root);
}

// Adds nothing to ProveTest; the name of its own sets apart the proof that is followed by a
// restart under the current name.
class RenameProveTest : public ProveTest {};

TEST_F(RenameProveTest, AProvenUpdateUnderAnOlderNameRestartsWhenIdleAndNotDuringAnUpdate) {
  ASSERT_TRUE(base::WritePrivate(prog + "/ombix-arvel.exe", "A-app"));
  u.loc = selfupdate::Inspect(prog + "/ombix-arvel.exe", selfupdate::Writable);
  EXPECT_TRUE(u.renamePending());
  swapToB("trial", false);
  fapp->SetState("offline");
  {
    std::lock_guard<std::mutex> g(u.mu);
    // Stands for a switch in progress. The restart for the rename must wait, or it would end the
    // run in the middle of replacing files.
    u.working = true;  // an update under way
  }
  prove();
  clock.WaitForSleepers(1, 5s);
  clock.Advance(45s);  // an offline swap is proved after 45 s
  for (int i = 0; i < 500 && selfupdate::LoadState(state).Status != "ok"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(selfupdate::LoadState(state).Status, "ok");
  // Real time for a restart that ignores the working flag to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stops, 0) << "not while an update is under way";
  // A CAD call a moment ago: the restart waits for a minute of quiet.
  fapp->CallEnded(0s);
  {
    std::lock_guard<std::mutex> g(u.mu);
    // Cleared only after CallEnded: with the day-old last call the restart would find the helper
    // idle at once, and the wait for quiet would go untested.
    u.working = false;
  }
  for (int i = 0; i < 200 && updateLog().find("restarting when idle") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(updateLog(), HasSubstr("restarting when idle to finish the move to the new names"));
  EXPECT_EQ(stops, 0);
  ASSERT_TRUE(advanceUntil([&] { return stops.load() > 0; }, 30s, 2min));
  proof.join();
  std::lock_guard<std::mutex> g(u.mu);
  // The files are already 0.9.22 and stay so; the run ends only to start the same version again,
  // which is why next equals the running version.
  EXPECT_EQ(u.kind, restartRenamed);
  EXPECT_EQ(u.next, "0.9.22");
  EXPECT_FALSE(u.working);
}

}  // namespace
}  // namespace ombix::cmd
