/*
 * Runs the add-on pass on a made-up computer: folders under a temporary root stand for the
 * application data, the state folder and the legacy folder, and the seams of AddonPass supply the
 * rest. The env seam counts in runs_, which tells a real installer run from an answer out of the
 * preferences. An install is made to fail by putting a folder where the add-in's script belongs.
 * The tests of addonTask and of the lock use a second thread and wait in bounded steps, while
 * restartNotes and loginItemAtStart are called directly with tables of input.
 */
#include "cmd/addonpass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "env/env.h"
#include "platform/filelock.h"

namespace ombix::cmd {
namespace {
namespace fs = std::filesystem;

// Each test starts with a bridge.json in the legacy folder and LegacyBridge set, so it can see
// both go once a pass is settled and both stay while it is not. Objects made by pass() share the
// folders, runs_ and logged_, but each has restart notes of its own.
class AddonPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("addonpass");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    state_ = root_ + "/Local/Ombix App";
    legacy_ = root_ + "/Local/Ombix Arvel";
    fs::create_directories(state_);
    fs::create_directories(legacy_);
    std::ofstream(legacy_ + "/bridge.json") << "{}";
    (void)prefs::Update(state_, [](prefs::Prefs& p) { p.LegacyBridge = true; });
  }
  void TearDown() override { fs::remove_all(root_); }

  // A pass over this test's computer, counting the installer's runs.
  std::unique_ptr<AddonPass> pass() {
    auto p = std::make_unique<AddonPass>(state_, "0.9.21");
    p->env = [this](const std::string& version) {
      // AddonPass asks for its computer just before it runs the installer, so a call answered from
      // the saved lines never gets here.
      ++runs_;
      addons::Env e;
      e.OS = "windows";
      e.AppData = root_ + "/Roaming";
      e.Version = version;
      // Looks at running_ at the moment of the question, so a test can set it before or after it
      // makes the pass. "autocad" in the set would do nothing, since that app is asked about
      // through autocadRunning.
      e.Running = [this](const std::string& app) { return running_.count(app) > 0; };
      return e;
    };
    p->log = [this](const std::string& line) { logged_.push_back(line); };
    p->legacyDir = [this] { return legacy_; };
    return p;
  }
  // The year's folder is all the installer needs to find that SketchUp.
  void sketchup(int year) { fs::create_directories(root_ + "/Roaming/SketchUp/SketchUp " + std::to_string(year)); }
  prefs::Prefs saved() { return prefs::Load(state_).value_or(prefs::Prefs{}); }

  std::string root_, state_, legacy_;
  std::set<std::string> running_;
  std::vector<std::string> logged_;
  std::atomic<int> runs_{0};  // counted on the pass's task, read by the test
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST(RestartNotesTest, OnePerRunningAppForChangedAddinsOnly) {
  using addons::Result;
  std::vector<Result> results = {
      {"sketchup", "SketchUp 2023", addons::kCurrent, "", ""},
      {"sketchup", "SketchUp 2024", addons::kInstalled, "", ""},
      {"sketchup", "SketchUp 2025", addons::kUpdated, "", ""},
      {"rhino", "Rhino 8", addons::kUpdated, "", ""},
      {"revit", "Revit 2025", addons::kUpdated, "", ""},
      {"other", "Thing 1", addons::kInstalled, "", ""},
  };
  std::vector<std::string> asked;
  auto notes = restartNotes(results, [&](const std::string& app) {
    asked.push_back(app);
    return app != "rhino";
  });
  // "sketchup" appears once although two of its results changed, and the 2023 result, being
  // current, raises no question. Rhino is asked about but does not run, so three notes remain of
  // four questions.
  EXPECT_EQ(asked, (std::vector<std::string>{"sketchup", "rhino", "revit", "other"}));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], (prefs::Addon{"sketchup", "SketchUp 2024", "restart", "Restart SketchUp to load the new add-on"}));
  EXPECT_EQ(notes[1].Message, "Restart Revit to load the new add-on");
  // An app without a program name of its own falls back to the result's label.
  EXPECT_EQ(notes[2].Message, "Restart Thing 1 to load the new add-on");
  EXPECT_TRUE(restartNotes(results, nullptr).empty());
}

TEST_F(AddonPassTest, SavedLinesSkipTheInstallerUntilSomethingIsPending) {
  sketchup(2024);
  auto p = pass();
  auto lines = p->MenuLines(ctx_, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Message, "SketchUp 2024 \u2014 add-on installed");
  EXPECT_EQ(logged_, std::vector<std::string>{"SketchUp 2024 \u2014 add-on installed"});
  EXPECT_EQ(saved().AddonsVersion, "0.9.21");
  EXPECT_FALSE(saved().AddonsPending);
  EXPECT_EQ(saved().Addons, lines);
  // Settled: the legacy bridge file and its empty folder go.
  EXPECT_FALSE(saved().LegacyBridge);
  EXPECT_FALSE(fs::exists(legacy_));

  // Same version and nothing pending, so this comes from the preferences and runs_ stays at 1.
  EXPECT_EQ(p->Addons(ctx_, false), lines);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(p->Addons(ctx_, true)[0].Message, "SketchUp 2024 \u2014 add-on up to date");
  EXPECT_EQ(runs_, 2);

  // A failed install is pending, and the next unforced pass runs again.
  fs::remove_all(root_ + "/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins/ombix_arvel.rb");
  // A folder with something in it now has the script's path, and the installer cannot put its file
  // there. The script had to be removed first, as no folder can be created below a file.
  fs::create_directories(root_ + "/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins/ombix_arvel.rb/x");
  EXPECT_EQ(p->Addons(ctx_, true)[0].Status, "failed");
  EXPECT_TRUE(saved().AddonsPending);
  EXPECT_TRUE(p->AddonsPending());
  (void)p->Addons(ctx_, false);
  // The four runs are the first MenuLines, the forced pass that found all up to date, the forced
  // one that failed, and this unforced one, which the pending flag let through.
  EXPECT_EQ(runs_, 4);
}

TEST_F(AddonPassTest, ARestartNoteKeepsTheLegacyBridgeUntilSettled) {
  sketchup(2023);
  sketchup(2024);
  running_ = {"sketchup"};
  auto p = pass();
  auto lines = p->MenuLines(ctx_, false);
  // Two add-in lines and one note: both years were installed, but they share the app "sketchup",
  // so only the first of them, 2023, is named in the note.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], (prefs::Addon{"sketchup", "SketchUp 2023", "restart", "Restart SketchUp to load the new add-on"}));
  EXPECT_EQ(saved().Addons.size(), 2u);  // notes are never saved
  EXPECT_TRUE(saved().LegacyBridge);
  EXPECT_TRUE(fs::exists(legacy_ + "/bridge.json"));
  // Not pending: a skipped pass shows the notes of the last one that ran.
  EXPECT_EQ(p->MenuLines(ctx_, false), lines);
  EXPECT_EQ(runs_, 1);
  // Up to date while SketchUp runs: no note, settled.
  auto again = p->MenuLines(ctx_, true);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_FALSE(saved().LegacyBridge);
  EXPECT_FALSE(fs::exists(legacy_));
}

TEST_F(AddonPassTest, NothingFoundIsSettledButTheStateFolderItselfStays) {
  // With both names equal, a settled pass clears the LegacyBridge flag but must leave the file
  // alone, since the state folder is the one in use.
  legacy_ = state_;
  std::ofstream(state_ + "/bridge.json") << "{}";
  auto p = pass();
  EXPECT_TRUE(p->Addons(ctx_, true).empty());
  EXPECT_FALSE(saved().LegacyBridge);
  EXPECT_TRUE(fs::exists(state_ + "/bridge.json"));
}

TEST_F(AddonPassTest, ASecondPassWaitsForTheLockHolder) {
  auto held = LockAddons(ctx_, state_);
  ASSERT_TRUE(held.has_value());
  sketchup(2024);
  auto p = pass();
  std::atomic<bool> done = false;
  std::jthread t([&] {
    (void)p->Addons(ctx_, true);
    done = true;
  });
  // Gives the thread time to reach the lock. That runs_ is still 0 then shows that the wait comes
  // before the computer is even looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(runs_, 0);
  held->Unlock();
  t.join();
  EXPECT_EQ(runs_, 1);
  // A wait that its context ends runs nothing and gives the saved lines.
  auto again = LockAddons(ctx_, state_);
  // The lock is held until the test ends, so this context runs out after 100 ms. Even a forced
  // call then returns the lines of the first pass and leaves runs_ at 1.
  auto soon = base::Context::WithTimeout(ctx_, std::chrono::milliseconds(100));
  EXPECT_EQ(p->Addons(soon, true), saved().Addons);
  EXPECT_EQ(runs_, 1);
}

TEST_F(AddonPassTest, TaskRunsAtStartAndRechecksWhilePending) {
  sketchup(2024);
  // Blocks the script's path before the first pass, so that pass fails and leaves the pending flag
  // set.
  fs::create_directories(root_ + "/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins/ombix_arvel.rb/x");
  std::vector<std::vector<prefs::Addon>> shown;
  std::mutex mu;
  auto show = [&](const std::vector<prefs::Addon>& l) {
    std::lock_guard<std::mutex> g(mu);
    shown.push_back(l);
  };
  // The login item comes once, after the first pass.
  std::atomic<int> loginItems{0};
  // Starts at -1 so that a login item that never came cannot be mistaken for one that came after
  // no pass.
  std::atomic<int> runsBeforeLoginItem{-1};
  auto loginItem = [&] {
    runsBeforeLoginItem = runs_.load();
    ++loginItems;
  };
  {
    auto p = pass();
    // Called on the test's own thread: a trial start has to return at once, because nothing ends
    // this background context.
    addonTask(base::Context::Background(), *p, true, std::chrono::milliseconds(1), show, loginItem);
    EXPECT_TRUE(shown.empty());  // a trial start runs nothing
    EXPECT_EQ(runs_, 0);
    EXPECT_EQ(loginItems, 0);
  }
  auto p = pass();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread t([&] { addonTask(ctx, *p, false, std::chrono::milliseconds(20), show, loginItem); });
  // Failing, hence pending: the recheck keeps running the installer.
  for (int i = 0; i < 200 && runs_ < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(runs_, 3);
  fs::remove_all(root_ + "/Roaming/SketchUp/SketchUp 2024/SketchUp/Plugins/ombix_arvel.rb");
  for (int i = 0; i < 200 && p->AddonsPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(p->AddonsPending());
  // The flag is cleared inside the pass, before its lines are shown, so the task gets time to
  // finish. Each 100 ms pause spans about five intervals of 20 ms, enough for a stray recheck to
  // show in runs_.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int settledRuns = runs_;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs_, settledRuns);  // nothing pending: no more passes
  ctx->Cancel();
  t.join();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front()[0].Status, "failed");
  EXPECT_EQ(loginItems, 1);
  // Exactly one pass had run when the login item came: the rechecks begin only after it, however
  // often the installer fails.
  EXPECT_EQ(runsBeforeLoginItem, 1);
}

TEST_F(AddonPassTest, WithAddonsOffNoPassRunsAtStartButTheRecheckRunsOneWhilePending) {
  // The code asks for "ADDONS", and the lookup sees it under its full name. Declared before the
  // thread, so it outlives the task that reads it.
  env::ScopedLookup off([](const std::string& name) -> std::optional<std::string> {
    if (name == "OMBIX_APP_ADDONS") return "off";
    return std::nullopt;
  });
  sketchup(2024);
  // Set by hand, because with the switch off no pass at start would leave the flag behind.
  ASSERT_TRUE(prefs::Update(state_, [](prefs::Prefs& q) { q.AddonsPending = true; }).has_value());
  std::mutex mu;
  std::vector<std::vector<prefs::Addon>> shown;
  std::atomic<int> runsAtLoginItem{-1};
  auto p = pass();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread t([&] {
    addonTask(
        ctx, *p, false, std::chrono::milliseconds(100),
        [&](const std::vector<prefs::Addon>& l) {
          std::lock_guard<std::mutex> g(mu);
          shown.push_back(l);
        },
        [&] { runsAtLoginItem = runs_.load(); });
  });
  for (int i = 0; i < 300 && runs_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // runs_ goes up as the pass begins, before its lines are saved and shown. Cancelling does not
  // stop a pass that already has the lock, and the join waits for it, so the checks below see its
  // whole result.
  ctx->Cancel();
  t.join();
  EXPECT_EQ(runsAtLoginItem, 0) << "no pass before the login item";
  EXPECT_GE(runs_, 1) << "the recheck ran the pending pass";
  EXPECT_FALSE(saved().AddonsPending);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front()[0].Message, "SketchUp 2024 \u2014 add-on installed");
}

TEST(LoginItemAtStart, KeptWhileAnUpdateFromBeforeTheRenameProvesItselfOrWhenTheMoveSetIt) {
  // The first four members are the input, the last two what is expected. All cases run as version
  // 0.9.21, which is why a trial of 0.9.30 does not hold the login item back.
  struct Case {
    const char* status;
    const char* from;
    const char* to;
    bool loginSet;
    bool ensured;
    const char* logged;
  } cases[] = {
      {"trial", "0.8.4", "0.9.21", false, false, "keeping the login item of 0.8.4 while this version proves itself"},
      {"started", "0.8.4", "0.9.21", false, false, "keeping the login item of 0.8.4 while this version proves itself"},
      {"trial", "0.9.0", "0.9.21", false, true, ""},  // from a release that knows the current name
      {"ok", "0.8.4", "0.9.21", false, true, ""},      // proven
      {"trial", "0.8.4", "0.9.30", false, true, ""},   // another version on trial
      {"", "", "", false, true, ""},
      {"", "", "", true, false, ""},  // the move pointed it at the copy
  };
  for (const auto& c : cases) {
    selfupdate::State st;
    st.Status = c.status;
    st.From = c.from;
    st.To = c.to;
    bool ensured = false;
    std::string logged;
    // Lines are appended, so a message logged twice would not match either.
    loginItemAtStart("0.9.21", st, c.loginSet, [&] { ensured = true; }, [&](const std::string& l) { logged += l; });
    EXPECT_EQ(ensured, c.ensured) << c.status << " " << c.from << " " << c.to << " " << c.loginSet;
    EXPECT_EQ(logged, c.logged) << c.status << " " << c.from << " " << c.to;
  }
}

}  // namespace
}  // namespace ombix::cmd
