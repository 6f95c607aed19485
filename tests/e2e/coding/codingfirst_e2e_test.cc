// The helper's own set-up of the coding tools, run by the updater against the
// stand-in setup tool and agent in a component store and the fake site's key
// endpoint: the first offer of the Coding tools page, kx set up with the key
// and the key put back, the launcher, and the daily refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "cmd/updater.h"
#include "coding/probes.h"
#include "fakesite.h"
#include "prefs/prefs.h"
#include "standins.h"
#include "support.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The suite's site is told to accept this token and SetUp stores it as the updater's pairing
// token, so both must use the same value.
constexpr char kToken[] = "pairing-token-5108";

// Keeps secrets in memory, so a test can plant or clear them through values while the updater goes
// through the store interface. A missing name gives base::ErrNotFound rather than an empty string,
// so clearing the map stands for a computer without a pairing token.
class memSecrets : public store::Secrets {
 public:
  // The transparent std::less<> lets Get look up a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> values;
  base::Status Delete(std::string_view name) override {
    values.erase(std::string(name));
    return base::Ok();
  }
  base::Result<std::string> Get(std::string_view name) override {
    auto it = values.find(name);
    if (it == values.end()) return base::ErrNotFound;
    return it->second;
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    values[std::string(name)] = std::string(value);
    return base::Ok();
  }
};

// One fake site serves the whole suite, while each test gets its own folder, secrets, clock and
// updater. The site's request list can therefore hold requests from earlier tests, so key requests
// are compared with the count taken at the end of SetUp.
class CodingFirstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::FakeSite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
    ASSERT_TRUE(site_->Settings({{"pairingTokens", {kToken}}}).has_value());
  }
  static void TearDownTestSuite() { site_.reset(); }

  void SetUp() override {
    auto d = base::MakeTempDir("coding-first");
    ASSERT_TRUE(d);
    root = *d;
    state = root + "/state";
    home = root + "/home";
    comps = state + "/components";
    ASSERT_TRUE(base::MakePrivateDirs(state) && base::MakePrivateDirs(home));
    // getenv gives null for an unset variable, which a std::string cannot be built from; an empty
    // oldHome tells TearDown to unset the variable again.
    oldHome = std::getenv("USERPROFILE") ? std::getenv("USERPROFILE") : "";
    setenv("USERPROFILE", home.c_str(), 1);
    unsetenv("KX_CODING_AGENT_DIR");
    secrets = std::make_shared<memSecrets>();
    secrets->values["pairing-token"] = kToken;
    u.dir = state;
    u.clock = &clock;
    u.version = "0.9.21";
    u.pid = 77;
    u.secrets = secrets;
    keyRequests0 = keyRequests();
  }
  void TearDown() override {
    // Work the updater still has in the background must end before the home variable changes and
    // the folder is removed.
    u.Wait();
    if (oldHome.empty()) {
      unsetenv("USERPROFILE");
    } else {
      setenv("USERPROFILE", oldHome.c_str(), 1);
    }
    std::filesystem::remove_all(root);
  }
  void signIn(const std::string& origin) {
    ASSERT_TRUE(prefs::Update(state, [&](prefs::Prefs& p) { p.Origin = origin; }));
  }
  std::string updateLog() const { return base::ReadFile(state + "/update.log").value_or(""); }
  prefs::Prefs saved() const { return prefs::Load(state).value_or(prefs::Prefs{}); }
  std::size_t keyRequests() {
    std::size_t n = 0;
    auto reqs = site_->Requests();
    if (reqs) {
      // Each comparison adds 1 or 0, and a request without a path counts as 0.
      for (const auto& r : *reqs) n += r.value("path", "") == "/api/harness-keys/app";
    }
    return n;
  }
  std::string authFile() const { return home + "/.kx/agent/auth.json"; }

  static std::unique_ptr<testing::FakeSite> site_;
  std::string root, state, home, comps, oldHome;
  std::shared_ptr<memSecrets> secrets;
  base::FakeClock clock;
  // Declared after clock and so destroyed before it, since the updater holds a pointer to that
  // clock.
  updater u;
  base::ContextPtr ctx = base::Context::Background();
  std::size_t keyRequests0 = 0;
};
std::unique_ptr<testing::FakeSite> CodingFirstTest::site_;

TEST_F(CodingFirstTest, TheFirstOfferNamesTheShellCommandThenKxIsSetUpAndThePageOpensOnceRegistered) {
  auto setup = testing::InstallSetupStandin(comps);
  testing::InstallKxStandin(comps);
  // The saved origin ends in a slash, yet the command logged below has a single one before
  // "install", so the extra slash must be dropped on the way.
  signIn(site_->Base() + "/");

  // No opener is registered yet, so the offer is written to the log as a shell command and stays
  // pending for the page.
  EXPECT_TRUE(u.setUpCodingFirst(ctx, comps));
  EXPECT_THAT(updateLog(), HasSubstr("] coding tools: nothing is set up by itself; choose in Coding tools, or run: "
                                     "curl -fsSL " + site_->Base() + "/install/setup.sh | sh\n"));
  EXPECT_TRUE(saved().CodingFirstDone);
  EXPECT_FALSE(u.setUpCodingFirst(ctx, comps)) << "offered once";

  // In the same pass the offer lets kx be set up with the site's key.
  u.setUpKx(ctx, comps);
  EXPECT_THAT(updateLog(), HasSubstr("] kx set up: "));
  EXPECT_TRUE(saved().KxFirstDone);
  EXPECT_TRUE(coding::ToolSetUp(home, "kx"));
  EXPECT_TRUE(coding::KxKeyPresent(home));
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/bin/kx.cmd"));
  EXPECT_EQ(keyRequests(), keyRequests0 + 1);
  auto runs = setup.Runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_THAT(runs.back()["args"].dump(), HasSubstr("--only=kx"));
  EXPECT_THAT(updateLog(), Not(HasSubstr(kToken)));

  // Done: a later run fetches nothing.
  u.setUpKx(ctx, comps);
  EXPECT_EQ(keyRequests(), keyRequests0 + 1);

  // The page was wanted before the tray registered its opener.
  std::atomic<int> opened{0};
  // Registering an opener runs the pending offer, possibly on another thread, hence the atomic
  // counter and the Wait before it is read. That uses the offer up, so the second opener below is
  // not run.
  u.onChooseCoding([&] { ++opened; });
  u.Wait();
  EXPECT_EQ(opened.load(), 1);
  u.onChooseCoding([&] { ++opened; });
  u.Wait();
  EXPECT_EQ(opened.load(), 1) << "only a pending offer opens the page";
}

TEST_F(CodingFirstTest, WithAnOpenerThePageOpensOnTheSpotAndAToolSetUpByTheShellNeedsNoOffer) {
  testing::InstallSetupStandin(comps);
  signIn(site_->Base());
  int opened = 0;
  u.onChooseCoding([&] { ++opened; });
  // The opener has run by the time this call returns, so a plain int without a Wait is enough.
  EXPECT_TRUE(u.setUpCodingFirst(ctx, comps));
  EXPECT_EQ(opened, 1);
  EXPECT_THAT(updateLog(), HasSubstr("coding tools: nothing is set up by itself; opened the Coding tools page to choose"));

  // Another user, who set up a tool with the shell installer.
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.CodingFirstDone = false; }));
  std::filesystem::create_directories(home + "/.ombix");
  // One entry under "harnesses" is enough for SetUpAlready to hold.
  std::ofstream(home + "/.ombix/setup-state.json") << R"({"harnesses":{"claude":{}}})";
  ASSERT_TRUE(coding::SetUpAlready(home));
  // False means that no offer was made, but the step is still saved as done, so later passes do
  // not ask again.
  EXPECT_FALSE(u.setUpCodingFirst(ctx, comps));
  EXPECT_TRUE(saved().CodingFirstDone);
  EXPECT_EQ(opened, 1);
}

TEST_F(CodingFirstTest, WithoutASavedSiteNoKeyIsFetchedButTheLauncherIsPutInPlace) {
  testing::InstallSetupStandin(comps);
  testing::InstallKxStandin(comps);
  // Without a saved origin the offer is neither made nor marked as done, which leaves it open for
  // a pass after sign-in.
  EXPECT_FALSE(u.setUpCodingFirst(ctx, comps));
  u.setUpKx(ctx, comps);
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/bin/kx.cmd"));
  EXPECT_EQ(keyRequests(), keyRequests0);
  EXPECT_FALSE(coding::ToolSetUp(home, "kx"));
  EXPECT_FALSE(saved().CodingFirstDone);

  // Signed in but without the pairing token: nothing either.
  signIn(site_->Base());
  // The origin is now saved, so the missing token alone holds the offer back.
  secrets->values.clear();
  EXPECT_FALSE(u.setUpCodingFirst(ctx, comps));
  EXPECT_EQ(keyRequests(), keyRequests0);
}

TEST_F(CodingFirstTest, TheTaskRestoresALostKeyAtTheNextSignIn) {
  testing::InstallSetupStandin(comps);
  testing::InstallKxStandin(comps);
  signIn(site_->Base());
  auto signIns = std::make_shared<base::Slot<bool>>();
  auto run = base::Context::WithCancel(base::Context::Background());
  // The jthread joins when it goes out of scope, so the run has to be cancelled before the test
  // ends, or the join would wait on a task that is still waiting itself.
  std::jthread task([&] { u.CodingFirst(run, signIns); });
  // Both steps done, the task waits for sign-ins only: no hourly sleep.
  for (int i = 0; i < 3000 && !saved().KxFirstDone; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(saved().KxFirstDone);
  // Gives the task time to get from its last step to its wait; an hourly sleep would show up in
  // the fake clock's list.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(clock.Sleeps().empty());

  // The entry stays but its key is blank, which already counts as a lost key.
  std::ofstream(authFile(), std::ios::trunc) << R"({"ombix":{"key":""}})";
  ASSERT_FALSE(coding::KxKeyPresent(home));
  // The value offered here wakes the task, which restores the key on its own thread; the loop
  // below polls the log for about 15 seconds at least (3000 times 5 ms) before giving up.
  signIns->Offer(true);
  for (int i = 0; i < 3000 && updateLog().find("kx key restored: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(updateLog(), HasSubstr("] kx key restored: "));
  EXPECT_TRUE(coding::KxKeyPresent(home));
  run->Cancel();
}

TEST_F(CodingFirstTest, UntilTheFirstOfferTheTaskTriesEveryHour) {
  // The component store has no setup tool yet, so the first offer cannot be made and the task goes
  // to sleep on the fake clock.
  signIn(site_->Base());
  auto signIns = std::make_shared<base::Slot<bool>>();
  auto run = base::Context::WithCancel(base::Context::Background());
  std::jthread task([&] { u.CodingFirst(run, signIns); });
  for (int i = 0; i < 3000 && clock.Sleeps().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(clock.Sleeps()[0], 1h);
  // The setup tool arrives; the hour passes and the offer is made.
  testing::InstallSetupStandin(comps);
  // Moves the fake clock by the whole hour the task asked for, so it wakes without real time
  // passing.
  clock.Advance(1h);
  for (int i = 0; i < 3000 && !saved().CodingFirstDone; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saved().CodingFirstDone);
  run->Cancel();
}

TEST_F(CodingFirstTest, AFailedRefreshLeavesTheTimeSoTheNextPassTriesAgain) {
  auto setup = testing::InstallSetupStandin(comps);
  // Due from the start, since no refresh time has been saved.
  EXPECT_TRUE(u.codingDue());
  setup.Configure({{"fail", {{"code", 3}, {"stderr", "no network"}}}});
  // The tool fails with code 3: the failure is logged but no time is saved, so codingDue stays
  // true.
  u.refreshCoding(ctx, comps);
  EXPECT_THAT(updateLog(), HasSubstr("] coding tools: "));
  EXPECT_FALSE(saved().CodingRefreshed.has_value());
  EXPECT_TRUE(u.codingDue());

  // An empty configuration takes the failure away again.
  setup.Configure(nlohmann::json::object());
  u.refreshCoding(ctx, comps);
  EXPECT_THAT(updateLog(), HasSubstr("] coding tools refreshed: "));
  ASSERT_TRUE(saved().CodingRefreshed.has_value());
  EXPECT_FALSE(u.codingDue());
  // A refresh at time t is not due again right after t, but is at t plus 24 h and 1 s.
  clock.Advance(24h + 1s);
  EXPECT_TRUE(u.codingDue());
}

}  // namespace
}  // namespace ombix::cmd
