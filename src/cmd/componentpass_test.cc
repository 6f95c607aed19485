/*
 * Runs the component pass against a fake clock, an in-memory web server and a manifest signed with
 * a test key, and checks what is installed, logged, shown and retried. The fixture gives each test
 * its own state and home folders and an updater wired to these parts. Tests publish a manifest,
 * run a pass, then read the store, the log and the recorded callbacks. Some feed made-up errors
 * straight to componentsLooked, and the last one runs the real loop on another thread, driven by
 * the fake clock.
 */
#include "cmd/componentpass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "platform/environment.h"
#include "platform/knownfolders.h"
#include "cmd/updater.h"
#include "coding/runner.h"
#include "edsigner.h"
#include "kxproducer.h"
#include "prefs/prefs.h"
#include "update/errors.h"
#include "update/memory_fetcher.h"
#include "zipwriter.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ombix::testing::Tree;
using ombix::testing::ZipItem;

// Ends in a slash because file names are appended to it directly.
constexpr const char kBase[] = "https://updates.test/cad-relay/helper/";
// The part shared by the expected lines, held here so that the cases show just the names and the
// ending.
const std::string kTwin = " · نصب نشد.\u200F";

TEST(ComponentLine, NamesTheFailuresWithThePersianTwinAndTheNextTry) {
  struct {
    std::vector<std::string> what;
    base::Duration delay;
    bool retry;
    std::string want;
  } cases[] = {
      {{"kx 1.1.0"}, 5min, true, "Could not install kx 1.1.0" + kTwin + " Trying again in 5 minutes."},
      {{"kx 1.1.0", "ombix-setup 0.3.0"}, 15min, true,
       "Could not install kx 1.1.0, ombix-setup 0.3.0" + kTwin + " Trying again in 15 minutes."},
      {{"kx 1.1.0"}, 60min, true, "Could not install kx 1.1.0" + kTwin + " Trying again in an hour."},
      {{"kx 1.1.0"}, 0s, false, "Could not install kx 1.1.0" + kTwin + " Ombix tries again in a few hours."},
  };
  for (const auto& c : cases) EXPECT_EQ(componentLine(c.what, c.delay, c.retry), c.want);
}

// A payload to be found by its type inside a collected error.
struct detail {
  int n;
};

TEST(ComponentsFailed, ReachesEveryOneOfItsErrors) {
  const base::Error a = base::Error::Sentinel("a"), b = base::Error::Sentinel("b"), other = base::Error::Sentinel("c");
  // The two errors hide their causes in different ways: the first wraps a under a text, the second
  // is a typed error that carries a detail and has b as its cause. Both must be reachable through
  // the collection.
  componentsFailed f{{"kx 1.1.0", "ombix-setup 0.3.0"},
                     {base::Wrapf(a, "fetching"), base::Error::Typed("typed", detail{7}, &b)}};
  // Wrapped once more, so the lookup below has to find the collection beneath another error, as a
  // caller would meet it.
  base::Error err = base::Wrapf(f.Err(), "pass");
  EXPECT_EQ(err.Text(), "pass: 2 component(s) did not install");
  const componentsFailed* got = base::As<componentsFailed>(err);
  ASSERT_NE(got, nullptr);
  EXPECT_THAT(got->what, ElementsAre("kx 1.1.0", "ombix-setup 0.3.0"));
  EXPECT_TRUE(got->Is(a));
  EXPECT_TRUE(got->Is(b));
  EXPECT_FALSE(got->Is(other));
  // The first collected error holds no detail, so the search must go on to the second.
  ASSERT_NE(got->As<detail>(), nullptr);
  EXPECT_EQ(got->As<detail>()->n, 7);
}

// Holds one updater with its clock, fetcher, signing key and folders replaced. Nothing in a test
// waits for real time except the polling in the loop test.
class PassTest : public ::testing::Test {
 protected:
  // Creates the folders first, then points the home folder at the temporary one, and wires the
  // updater last. An updater used before this has neither a state folder nor a clock.
  void SetUp() override {
    auto d = base::MakeTempDir("cmd-components");
    ASSERT_TRUE(d);
    root = *d;
    state = root + "/state";
    home = root + "/home";
    ASSERT_TRUE(base::MakePrivateDirs(state) && base::MakePrivateDirs(home));
    // The coding steps of the pass look into the user's home folder.
    oldHome = platform::EnvValue("USERPROFILE");
    // Without this the set-up steps would look into, and might change, the home folder of whoever
    // runs the tests. The old value is read first so that it can be put back.
    platform::SetEnv("USERPROFILE", home);
    u.dir = state;
    u.clock = &clock;
    u.fetch = web.AsFetcher();
    u.updateBase = [] { return std::string(kBase); };
    // The public half of the key that publish signs with; with another key here the published
    // manifest would not pass its signature check.
    u.key = signer.PubText();
    u.version = "0.9.21";
    u.pid = 4242;
    // Both callbacks just record their argument, so tests can check how often and in which order
    // they came.
    u.show = [this](const std::string& text) { shown.push_back(text); };
    u.installed = [this](const std::string& name) { told.push_back(name); };
  }
  void TearDown() override {
    // An empty old value is treated as not set, so the variable is removed instead of being left
    // behind empty.
    if (oldHome.empty()) {
      platform::UnsetEnv("USERPROFILE");
    } else {
      platform::SetEnv("USERPROFILE", oldHome);
    }
    std::filesystem::remove_all(root);
  }
  std::string updateLog() const { return base::ReadFile(state + "/update.log").value_or(""); }
  std::string current(const std::string& name) const { return components::In(state).Current(name); }

  // A component's zip served under the base, and its manifest entry.
  std::string component(const std::string& name, const std::string& version, const Tree& tree,
                        const std::string& deltas = "", bool damaged = false) {
    std::vector<ZipItem> items;
    for (const auto& f : tree) items.push_back(ZipItem::File(f.path, f.data, f.exec));
    // The hash and the size in the entry come from this intact zip, even when a damaged one is
    // served.
    std::string zip = ombix::testing::MakeZip(items);
    std::string url = std::string(kBase) + name + "-" + version + ".zip";
    // One extra byte is enough: the served file then differs from the manifest in both size and
    // hash, while the manifest itself stays validly signed.
    web.Serve(url, damaged ? zip + "x" : zip);
    return "\"" + name + R"(":{"version":")" + version + R"(","artifacts":{"windows-amd64":{"url":")" + url +
           R"(","sha256":")" + ombix::testing::Sha256Hex(zip) + R"(","size":)" + std::to_string(zip.size()) +
           (deltas.empty() ? "" : ",\"deltas\":[" + deltas + "]") + "}}}";
  }
  // Joins the entries into a manifest and serves it with its signature under the fixed names,
  // taking the place of an earlier publication. A component left out of the list is no longer
  // offered.
  void publish(const std::vector<std::string>& comps) {
    std::string list;
    for (const auto& c : comps) list += (list.empty() ? "" : ",") + c;
    std::string manifest = R"({"version":"0.9.21","components":{)" + list + "}}";
    web.Serve(std::string(kBase) + "latest.json", manifest);
    // Signed over the very string that is served; a manifest built a second time with any
    // difference would not match.
    web.Serve(std::string(kBase) + "latest.json.sig", signer.Sign(manifest));
  }
  // The setup tool's stand-in for the refresh: a script that answers one
  // line; on Windows a program that names its version's folder.
  static Tree setupTool(const std::string& version) {
#ifdef OMBIX_SETUP_STANDIN
    (void)version;
    return {{"ombix-setup.exe", base::ReadFile(OMBIX_SETUP_STANDIN).value_or(""), true}};
#else
    return {{"ombix-setup.exe", "#!/bin/sh\necho \"refreshed by " + version + "\"\n", true}};
#endif
  }
  // Gives the same bytes for the same seed, so failures can be repeated, and bytes that hardly
  // compress, so the zips stay large next to a delta.
  static std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  std::string root, state, home, oldHome;
  // Stands still until a test advances it, so ages and waits are exact.
  base::FakeClock clock;
  update::MemoryFetcher web;
  ombix::testing::EdSigner signer;
  // Declared after the clock and the fetcher that it uses, and so destroyed before them.
  updater u;
  base::ContextPtr ctx = base::Context::Background();
  std::vector<std::string> shown, told;
};

TEST_F(PassTest, InstallsWhatIsNewerRefreshesTheSetupToolAndPrunesThroughDeltas) {
  // The three versions share these 30000 bytes and differ just in the version text at the end,
  // which makes a delta between them worthwhile.
  const std::string body = noise(30000, 3);
  Tree kx10{{"bin/kx.exe", body + "1.0.0", true}}, kx11{{"bin/kx.exe", body + "1.1.0", true}},
      kx12{{"bin/kx.exe", body + "1.2.0", true}};
  publish({component("kx", "1.0.0", kx10), component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  // A zero delay with false means that the pass asks for no early retry.
  EXPECT_EQ(u.updateComponents(ctx), std::make_pair(base::Duration{0}, false));
  EXPECT_EQ(current("kx"), "1.0.0");
  EXPECT_EQ(current("ombix-setup"), "0.3.0");
  EXPECT_THAT(updateLog(), HasSubstr("] installed kx 1.0.0\n"));
  EXPECT_THAT(updateLog(), HasSubstr("] installed ombix-setup 0.3.0\n"));
  EXPECT_THAT(updateLog(), HasSubstr("] coding tools refreshed: refreshed by 0.3.0\n"));
  EXPECT_THAT(told, ElementsAre("kx", "ombix-setup"));
  // The refresh records its time in the preferences; that is what codingDue reads next.
  ASSERT_TRUE(prefs::Load(state)->CodingRefreshed.has_value());
  EXPECT_FALSE(u.codingDue());

  // Nothing new: nothing installed, and the refresh waits for its day.
  told.clear();
  // The same manifest is still served, so the survey has nothing to install. The clock has not
  // moved either, so no refresh is due.
  EXPECT_FALSE(u.updateComponentsErr(ctx).has_value());
  EXPECT_TRUE(told.empty());
  // 25 hours is past the limit of 24, so the next pass refreshes although it installs no setup
  // tool.
  clock.Advance(25h);
  EXPECT_TRUE(u.codingDue());

  // Two later publications of kx, each through its delta pack; the prune
  // keeps the version before the current one.
  auto pack = [&](const Tree& from, const Tree& to, const std::string& f, const std::string& t) {
    // Builds and serves a pack that leads from one tree to the other, and returns its manifest
    // entry. The hash and size are those of the pack, not of the component's zip.
    std::string p = ombix::testing::MakePack(from, to, f, t);
    std::string url = std::string(kBase) + "kx-" + f + "-" + t + ".kxd";
    web.Serve(url, p);
    return R"({"from":")" + f + R"(","url":")" + url + R"(","sha256":")" + ombix::testing::Sha256Hex(p) +
           R"(","size":)" + std::to_string(p.size()) + R"(,"kind":"kx-delta-1"})";
  };
  // Version 1.1.0 is offered both as a full zip and as a delta from 1.0.0, the version installed
  // at this point.
  publish({component("kx", "1.1.0", kx11, pack(kx10, kx11, "1.0.0", "1.1.0")),
           component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  EXPECT_FALSE(u.updateComponentsErr(ctx).has_value());
  // This delta starts at 1.1.0, so it fits just because the pass before has installed that
  // version.
  publish({component("kx", "1.2.0", kx12, pack(kx11, kx12, "1.1.0", "1.2.0")),
           component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  EXPECT_FALSE(u.updateComponentsErr(ctx).has_value());
  EXPECT_EQ(current("kx"), "1.2.0");
  EXPECT_THAT(updateLog(), HasSubstr("] installed kx 1.2.0\n"));
  EXPECT_THAT(updateLog(), HasSubstr("] removed kx 1.0.0\n"));
  // The full zip is served too and could have been fetched, so its absence from the requests shows
  // that the pack was used.
  for (const auto& r : web.Requests()) EXPECT_THAT(r, Not(HasSubstr("kx-1.2.0.zip"))) << "the delta served";
  EXPECT_THAT(updateLog(), HasSubstr("coding tools refreshed"));
}

TEST_F(PassTest, OneFailedComponentLeavesTheOthersAndNamesItOnTheLine) {
  publish({component("kx", "1.1.0", {{"bin/kx.exe", "k", true}}),
           component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  // Makes this one address fail, while the manifest and the other component stay reachable.
  web.Fail(std::string(kBase) + "kx-1.1.0.zip", base::Error("couldn't connect to server"));
  auto [delay, retry] = u.updateComponents(ctx);
  EXPECT_TRUE(retry);
  // The first failure finds a count of 0 and so gets the first wait.
  EXPECT_EQ(delay, 5min);
  EXPECT_EQ(current("ombix-setup"), "0.3.0");
  // A failed first install leaves no current version behind.
  EXPECT_EQ(current("kx"), "");
  EXPECT_THAT(updateLog(), HasSubstr("could not install kx 1.1.0: couldn't connect to server"));
  EXPECT_THAT(updateLog(), HasSubstr("] 1 component(s) did not install\n"));
  EXPECT_THAT(updateLog(), HasSubstr("installed ombix-setup 0.3.0"));
  EXPECT_THAT(updateLog(), HasSubstr("coding tools refreshed"));
  const std::string line = "Could not install kx 1.1.0" + kTwin + " Trying again in 5 minutes.";
  EXPECT_EQ(u.Line(), line);
  EXPECT_THAT(shown, ElementsAre(line));

  // A zip that does not match its manifest is no reason for an early retry,
  // but is shown.
  publish({component("kx", "1.1.1", {{"bin/kx.exe", "k", true}}, "", true),
           component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  // Split into two calls here, so that the error can be examined before componentsLooked turns it
  // into a line.
  auto err = u.updateComponentsErr(ctx);
  ASSERT_TRUE(err.has_value());
  ASSERT_NE(base::As<componentsFailed>(*err), nullptr);
  EXPECT_TRUE(base::As<componentsFailed>(*err)->Is(update::ErrDownloadMismatch));
  // This is the second failure in a row, yet the 15-minute wait is not given: a mismatch is not
  // transient, and the wait requires that.
  EXPECT_EQ(u.componentsLooked(err), std::make_pair(base::Duration{0}, false));
  EXPECT_EQ(u.Line(), "Could not install kx 1.1.1" + kTwin + " Ombix tries again in a few hours.");

  // The next pass without error hides the line and forgets the count.
  publish({component("ombix-setup", "0.3.0", setupTool("0.3.0"))});
  // Without kx in the manifest nothing is pending. The pass ends without error, which drops the
  // line and resets the count.
  EXPECT_EQ(u.updateComponents(ctx), std::make_pair(base::Duration{0}, false));
  EXPECT_EQ(u.Line(), "");
  // The tray is told with an empty text that the line is gone.
  EXPECT_EQ(shown.back(), "");
  EXPECT_EQ(u.compFails, 0);
}

TEST_F(PassTest, TransientFailuresRetryAfterFiveFifteenAndSixtyMinutesThenAtTheRegularPeriod) {
  const base::Error net("couldn't connect to server");
  // One prepared failure is reused, so the passes below differ by the count kept in the updater
  // and not by their errors.
  componentsFailed f{{"kx 1.1.0"}, {net}};
  struct {
    std::optional<base::Error> err;
    base::Duration delay;
    bool retry;
    std::string tail;
  } passes[] = {
      {f.Err(), 5min, true, " Trying again in 5 minutes."},
      {f.Err(), 15min, true, " Trying again in 15 minutes."},
      // The survey could not be fetched: the count stays, so does the delay.
      {base::Wrapf(net, "could not check components"), 60min, true, " Trying again in an hour."},
      {f.Err(), 60min, true, " Trying again in an hour."},
      {f.Err(), 0s, false, " Ombix tries again in a few hours."},
  };
  for (const auto& p : passes) {
    EXPECT_EQ(u.componentsLooked(p.err), std::make_pair(p.delay, p.retry)) << p.tail;
    EXPECT_EQ(u.Line(), "Could not install kx 1.1.0" + kTwin + p.tail);
  }
  // A survey failure with nothing remembered shows nothing and retries not.
  u.dropComponentLine();
  EXPECT_EQ(u.componentsLooked(base::Wrapf(net, "could not check components")),
            std::make_pair(base::Duration{0}, false));
  EXPECT_EQ(u.Line(), "");
}

TEST_F(PassTest, TheProgramsUpdateLineIsNeverReplaced) {
  // Stands for the program's own update message, which is already on the tray when the component
  // fails.
  u.setLine("Version 0.9.22 is ready: Ombix restarts on it when Arvel Studio is not drawing.");
  componentsFailed f{{"kx 1.1.0"}, {base::Error("couldn't connect to server")}};
  // The retry is still planned; just the text gives way to the message already shown.
  EXPECT_EQ(u.componentsLooked(f.Err()), std::make_pair(base::Duration(5min), true));
  EXPECT_EQ(u.Line(), "Version 0.9.22 is ready: Ombix restarts on it when Arvel Studio is not drawing.");
  // The component line was not stored while the other message stood, so there is nothing to match
  // and the message stays.
  u.dropComponentLine();
  EXPECT_EQ(u.Line(), "Version 0.9.22 is ready: Ombix restarts on it when Arvel Studio is not drawing.");
}

TEST_F(PassTest, ThePagesRequestFetchesNothingWithAutomaticUpdatesOffAndLeavesTheLine) {
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.AutoUpdate = "off"; }));
  auto err = u.pageUpdate(ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, coding::ErrUpdatesOff));
  EXPECT_EQ(err->Text(), "automatic updates are off");
  // The switch is checked before anything is fetched, so not even the manifest was asked for.
  EXPECT_TRUE(web.Requests().empty());

  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.AutoUpdate = "on"; }));
  publish({component("kx", "1.1.0", {{"bin/kx.exe", "k", true}})});
  web.Fail(std::string(kBase) + "kx-1.1.0.zip", base::Error("couldn't connect to server"));
  // The same failure in the loop's pass would show a line and raise the count. Here the error goes
  // back to the page and both stay untouched.
  err = u.pageUpdate(ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "1 component(s) did not install");
  EXPECT_EQ(u.Line(), "");
  EXPECT_EQ(u.compFails, 0);
}

TEST_F(PassTest, TheLoopRetriesEarlyAfterAFailedComponentAndDropsTheLineWhenTurnedOff) {
  publish({component("kx", "1.1.0", {{"bin/kx.exe", "k", true}})});
  web.Fail(std::string(kBase) + "kx-1.1.0.zip", base::Error("couldn't connect to server"));
  auto cancel = base::Context::WithCancel(base::Context::Background());
  // A fixed seed makes the loop's random choices the same in each run.
  base::SeededRandom random{7};
  u.random = &random;
  u.loc.OK = true;
  // The loop runs on its own thread, which is joined when this object is destroyed; the context
  // has to be cancelled before that.
  std::jthread loop([&] { u.Run(cancel); });
  // Waits in real time until the loop has recorded n sleeps, about five seconds at most, and
  // returns what was recorded. Advancing the clock before the loop sleeps would race with it.
  auto sleeps = [&](std::size_t n) {
    for (int i = 0; i < 5000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return clock.Sleeps();
  };
  // Moves the clock by exactly the first sleep, which wakes the loop for its first pass.
  clock.Advance(sleeps(1).back());
  auto waits = sleeps(2);
  ASSERT_EQ(waits.size(), 2u);
  // The second sleep is the early retry after the failed component, not the regular period.
  EXPECT_EQ(waits[1], 5min);
  EXPECT_THAT(u.Line(), HasSubstr("Trying again in 5 minutes."));

  // Saved while the loop is asleep, so it is in place before the next round starts.
  ASSERT_TRUE(prefs::Update(state, [](prefs::Prefs& p) { p.AutoUpdate = "off"; }));
  clock.Advance(waits[1]);
  // A third sleep means that the round after the switch has run to its end, so the line can be
  // checked without a race.
  sleeps(3);
  EXPECT_EQ(u.Line(), "");
  // Ends the loop, so that joining its thread at the end of the test can finish.
  cancel->Cancel();
}

}  // namespace
}  // namespace ombix::cmd
