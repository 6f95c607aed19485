/*
 * Pins the usage errors, the texts for sizes and waits, the progress printer on a fake clock, and
 * whole runs of doUpdate against an in-memory server. In the fixture, component serves a zip and
 * returns its manifest entry, publish serves the signed manifest around such entries, and run
 * calls doUpdate with the components always on. A test publishes before it runs. Publishing again
 * replaces the manifest, while the state folder keeps what earlier runs installed, which is how
 * the tests get from a first install to an upgrade or to "up to date".
 */
#include "cmd/updatecommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "platform/environment.h"
#include "platform/knownfolders.h"
#include "edsigner.h"
#include "kxproducer.h"
#include "ombix/version.h"
#include "selfupdate/markers.h"
#include "selfupdate/state.h"
#include "selfupdate/swap.h"
#include "update/memory_fetcher.h"
#include "update/signature.h"
#include "zipwriter.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ombix::testing::Tree;
using ombix::testing::ZipItem;

constexpr const char kBase[] = "https://updates.test/cad-relay/helper/";

// The two flags are refused together in either order, even with a repeat. An unknown word is
// quoted back, and "--Download" shows that flags are matched by case.
TEST(UpdateCommand, UsageErrorsBeforeAnythingRuns) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--download", "--components"},
       "usage: --download is for the app; use ombix-app update --download, or --components alone"},
      {{"--components", "--download", "--components"},
       "usage: --download is for the app; use ombix-app update --download, or --components alone"},
      {{"--download", "now"}, R"(usage: ombix-app update [--download | --components] (not "now"))"},
      {{"--Download"}, R"(usage: ombix-app update [--download | --components] (not "--Download"))"},
  };
  for (const auto& c : cases) {
    auto r = updateCommand(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(UpdateCommand, SizesAndWaits) {
  // One byte over a whole MB already counts as the next: 1048577 gives "2 MB". Negative sizes show
  // as "0 MB".
  for (auto [bytes, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {-5, "0 MB"}, {0, "0 MB"}, {1, "1 MB"}, {1048576, "1 MB"}, {1048577, "2 MB"}, {10 * 1048576, "10 MB"}}) {
    EXPECT_EQ(megabytes(bytes), want) << bytes;
  }
  // The unit changes at 90 s: 89.4 s is still "89 s", while 90 s is 1.5 min and shows as "2 min".
  // Halves go up, so 149 s gives 2 min and 150 s gives 3.
  for (auto [d, want] : std::vector<std::pair<base::Duration, std::string>>{
           {0s, "1 s"}, {400ms, "1 s"}, {89s, "89 s"}, {89400ms, "89 s"}, {90s, "2 min"}, {149s, "2 min"},
           {150s, "3 min"}, {1h, "60 min"}}) {
    EXPECT_EQ(waitText(d), want);
  }
}

TEST(UpdateCommand, ProgressLinesEveryTenSecondsOnTheClock) {
  base::FakeClock clock;
  std::ostringstream out;
  downloadNotes n;
  n.out = &out;
  n.label = "kx 1.1.0";
  n.now = [&] { return clock.Steady(); };
  const std::int64_t mb = 1048576;
  // The first report prints nothing, but the rates below are measured from its time.
  n.report(0, 100 * mb);
  clock.Advance(9s);
  n.report(5 * mb, 100 * mb);
  EXPECT_EQ(out.str(), "") << "none under 10 s";
  clock.Advance(1s);
  // At 10 s with 10 MB done the rate is 1.0 MB/s. The 90 MB left need 90 s, which waitText gives
  // as "2 min".
  n.report(10 * mb, 100 * mb);
  clock.Advance(5s);
  n.report(12 * mb, 100 * mb);  // 5 s after the last line
  clock.Advance(5s);
  // The silent report at 15 s did not move the clock of the last line, so this one at 20 s is due:
  // 80 MB left at 1.0 MB/s is 80 s.
  n.report(20 * mb, 100 * mb);
  // The last bytes fast: less than a second left shows no wait.
  clock.Advance(10s);
  // One byte short of the end still reads 99 of 100 MB and 99%, so the line never claims a
  // finished download early. 100 MB in 30 s is 3.3 MB/s.
  n.report(100 * mb - 1, 100 * mb);
  clock.Advance(10s);
  // A total of 0 means the size is not known: no percentage, rate or wait, only the bytes so far,
  // rounded up from 7 MB and one byte to 8.
  n.report(7 * mb + 1, 0);
  EXPECT_EQ(out.str(),
            "  kx 1.1.0: 10 of 100 MB (10%), 1.0 MB/s, about 2 min left\n"
            "  kx 1.1.0: 20 of 100 MB (20%), 1.0 MB/s, about 80 s left\n"
            "  kx 1.1.0: 99 of 100 MB (99%), 3.3 MB/s\n"
            "  kx 1.1.0: 8 MB so far\n");
}

class CommandTest : public ::testing::Test {
 protected:
  // USERPROFILE points into the temporary folder, because the kx launcher is written below the
  // user's home. The variable belongs to the whole process, so TearDown must put it back.
  void SetUp() override {
    auto d = base::MakeTempDir("cmd-update");
    ASSERT_TRUE(d);
    root = *d;
    state = root + "/state";
    home = root + "/home";
    ASSERT_TRUE(base::MakePrivateDirs(state) && base::MakePrivateDirs(home));
    oldHome = platform::EnvValue("USERPROFILE");
    platform::SetEnv("USERPROFILE", home);
    pub = *update::ParseKey(signer.PubText());
  }
  void TearDown() override {
    // An empty old value is taken as "was not set", so the variable is removed rather than left
    // behind empty.
    if (oldHome.empty()) {
      platform::UnsetEnv("USERPROFILE");
    } else {
      platform::SetEnv("USERPROFILE", oldHome);
    }
    std::filesystem::remove_all(root);
  }
  std::string updateLog() const { return base::ReadFile(state + "/update.log").value_or(""); }

  // Leaves entry without its closing brace, so that component can still append "deltas" to the
  // same object. Each caller closes it.
  std::string serveZip(const std::string& name, const std::vector<ZipItem>& items, std::string& entry) {
    std::string zip = ombix::testing::MakeZip(items);
    std::string url = std::string(kBase) + name;
    web.Serve(url, zip);
    entry = R"({"url":")" + url + R"(","sha256":")" + ombix::testing::Sha256Hex(zip) + R"(","size":)" +
            std::to_string(zip.size());
    return zip;
  }
  std::string component(const std::string& name, const std::string& version, const Tree& tree,
                        const std::string& deltas = "") {
    std::vector<ZipItem> items;
    for (const auto& f : tree) items.push_back(ZipItem::File(f.path, f.data, f.exec));
    std::string entry;
    serveZip(name + "-" + version + ".zip", items, entry);
    // The three closing braces end the artifact, the "artifacts" object and the component, in that
    // order.
    return "\"" + name + R"(":{"version":")" + version + R"(","artifacts":{"windows-amd64":)" + entry +
           (deltas.empty() ? "" : ",\"deltas\":[" + deltas + "]") + "}}}";
  }
  // The manifest: the program at version and the components.
  void publish(const std::string& version, const std::vector<std::string>& comps) {
    std::string entry;
    serveZip("ombix-app-" + version + ".zip",
             {ZipItem::File("ombix-app.exe", "B-app", true), ZipItem::File("ombix-app-cli.exe", "B-cli", true)},
             entry);
    std::string list;
    for (const auto& c : comps) list += (list.empty() ? "" : ",") + c;
    std::string manifest = R"({"version":")" + version + R"(","notes":"Faster.","artifacts":{"windows-amd64":)" +
                           entry + "}}" + (list.empty() ? "" : ",\"components\":{" + list + "}") + "}";
    web.Serve(std::string(kBase) + "latest.json", manifest);
    // The signature covers the exact bytes served, so the manifest is built once as a string and
    // used for both. Signing a second rendering could fail the check over a single space.
    web.Serve(std::string(kBase) + "latest.json.sig", signer.Sign(manifest));
  }
  // Each call prints into a fresh stream, so printed holds the text of the last run alone, also
  // when that run failed.
  base::Status run(bool download, bool app, std::string* printed) {
    std::ostringstream out;
    auto r = doUpdate(base::Context::Background(), download, app, true, state, web.AsFetcher(), kBase, pub,
                      "windows-amd64", out);
    *printed = out.str();
    return r;
  }
  // Matches by substring: "latest.json" also counts requests for "latest.json.sig", while a zip's
  // full name counts just that zip.
  int fetches(const std::string& part) {
    int n = 0;
    for (const auto& r : web.Requests()) n += r.find(part) != std::string::npos;
    return n;
  }
  // Random bytes hardly compress, so a pack made from them keeps about its size. The fixed seed
  // gives the same bytes on each run.
  static std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  std::string root, state, home, oldHome, pub;
  update::MemoryFetcher web;
  ombix::testing::EdSigner signer;
};

TEST_F(CommandTest, UpToDateThenTheComponentsWithTheKxLauncher) {
  publish(kVersion, {component("kx", "1.1.0", {{"bin/kx.exe", "agent", true}}),
                     component("ombix-setup", "0.3.0", {{"ombix-setup.exe", "tool", true}})});
  std::string out;
  ASSERT_TRUE(run(false, true, &out));
  // The whole output is compared, so this also fixes the order: the program first, then kx before
  // ombix-setup, and the closing hint once, after both installs.
  EXPECT_EQ(out,
            "Up to date.\n"
            "Checking what is new...\n"
            "kx none -> 1.1.0 is available. Downloading 1 MB...\n"
            "Unpacking kx 1.1.0...\n"
            "Switching to kx 1.1.0...\n"
            "kx none -> 1.1.0 installed\n"
            "ombix-setup none -> 0.3.0 is available. Downloading 1 MB...\n"
            "Unpacking ombix-setup 0.3.0...\n"
            "Switching to ombix-setup 0.3.0...\n"
            "ombix-setup none -> 0.3.0 installed\n"
            "The running app picks it up at its next check or restart.\n");
  EXPECT_THAT(updateLog(), HasSubstr(std::string("[") + kVersion + " pid "));
  EXPECT_THAT(updateLog(), HasSubstr("] installed kx 1.1.0\n"));
  EXPECT_THAT(updateLog(), HasSubstr("] installed ombix-setup 0.3.0\n"));
  // Installing kx also places its launcher, below the home that SetUp redirected.
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/bin/kx.cmd"));

  // Again: nothing new, and the components alone.
  ASSERT_TRUE(run(false, false, &out));
  // Without the app check there is no "Up to date." line, and without an install there is no
  // closing hint.
  EXPECT_EQ(out, "Checking what is new...\nkx 1.1.0 is up to date\nombix-setup 0.3.0 is up to date\n");
}

TEST_F(CommandTest, ADeltaLineAndADeltaThatCouldNotBeUsed) {
  // 3 MB of noise plus the version's few bytes and the zip's own headers comes to just over 3 MB,
  // which is why the whole pack is announced as 4 MB below.
  const std::string body = noise(3 * 1048576, 9);
  Tree v10{{"bin/kx.exe", body + "1.0"}}, v11{{"bin/kx.exe", body + "1.1"}};
  publish(kVersion, {component("kx", "1.0.0", v10)});
  std::string out;
  // Puts 1.0.0 in the store first. The delta names it as its "from", and the file changed below is
  // the one installed here.
  ASSERT_TRUE(run(false, false, &out));
  std::string pack = ombix::testing::MakePack(v10, v11, "1.0.0", "1.1.0");
  web.Serve(std::string(kBase) + "kx.kxd", pack);
  const std::string delta = R"({"from":"1.0.0","url":")" + std::string(kBase) + R"(kx.kxd","sha256":")" +
                            ombix::testing::Sha256Hex(pack) + R"(","size":)" + std::to_string(pack.size()) +
                            R"(,"kind":"kx-delta-1"})";
  // The installed file was changed here, so the delta does not fit it.
  ASSERT_TRUE(base::WritePrivate(state + "/components/kx/1.0.0/bin/kx.exe", "changed"));
  // The whole 1.1.0 zip is served next to the delta, and the fallback needs it. The run still
  // succeeds, because a delta that does not fit costs a second download and not the install.
  publish(kVersion, {component("kx", "1.1.0", v11, delta)});
  ASSERT_TRUE(run(false, false, &out));
  EXPECT_THAT(out, HasSubstr("kx 1.0.0 -> 1.1.0 is available. Downloading 1 MB: only the change since 1.0.0 (the "
                             "whole pack is 4 MB)...\n"));
  EXPECT_THAT(out, HasSubstr("The change could not be used here; downloading the whole kx 1.1.0 (4 MB)...\n"));
  EXPECT_THAT(out, HasSubstr("kx 1.0.0 -> 1.1.0 installed\n"));
}

TEST_F(CommandTest, FailuresAreCountedAndTheProgramCheckDoesNotStopTheComponents) {
  publish("0.99.0", {component("kx", "1.1.0", {{"bin/kx.exe", "agent", true}})});
  web.Fail(std::string(kBase) + "kx-1.1.0.zip", base::Error("couldn't connect to server"));
  web.Fail(std::string(kBase) + "ombix-app-0.99.0.zip", base::Error("couldn't connect to server"));
  std::string out;
  auto r = run(true, true, &out);
  ASSERT_FALSE(r.has_value());
  // Both failures are reported, one per line: the program's own error first, then the count of
  // components. The second line proves that the component pass ran after the first had failed.
  EXPECT_EQ(r.error().Text(), "couldn't connect to server\n1 component(s) did not install");
  EXPECT_THAT(out, HasSubstr("Version 0.99.0 is available. Faster.\nDownloading the Ombix app 0.99.0 (1 MB)...\n"));
  EXPECT_THAT(out, HasSubstr("kx 1.1.0 not installed: couldn't connect to server\n"));
  // The hint about the running app belongs to a finished install, so a run that installed nothing
  // must not print it.
  EXPECT_THAT(out, Not(HasSubstr("picks it up")));

  // A manifest that cannot be had: the components' error says so.
  web.Fail(std::string(kBase) + "latest.json", base::Error("couldn't connect to server"));
  r = run(false, false, &out);
  ASSERT_FALSE(r.has_value());
  // A missing manifest fails the component pass as a whole, so there is a reason here instead of a
  // count.
  EXPECT_EQ(r.error().Text(), "could not check components: couldn't connect to server");
}

TEST_F(CommandTest, ADownloadedReleaseIsWhatTheHelpersCheckSwitchesFrom) {
  publish("0.99.0", {});
  std::string out;
  ASSERT_TRUE(run(true, true, &out));
  // Prepare is given this same folder below, so the name and place of the file are what the
  // command and the helper must agree on.
  const std::string stored = selfupdate::DownloadsDir(state) + "/ombix-app-0.99.0.zip";
  EXPECT_THAT(out, HasSubstr("Version 0.99.0 is available. Faster.\n"));
  EXPECT_THAT(out, HasSubstr("Downloaded and verified: " + stored + "\n"));
  EXPECT_THAT(out, HasSubstr("No components are published for this system.\n"));
  EXPECT_TRUE(std::filesystem::exists(stored));
  // Once more: the file there is used, not fetched again.
  ASSERT_TRUE(run(true, true, &out));
  // Two runs, one request: the second run found the stored file and took it.
  EXPECT_EQ(fetches("ombix-app-0.99.0.zip"), 1);

  // The helper's check plans from that file.
  const std::string prog = root + "/prog";
  ASSERT_TRUE(base::MakePrivateDirs(prog) && base::WritePrivate(prog + "/ombix-app.exe", "A"));
  selfupdate::PrepareArgs args{web.AsFetcher(), kBase, kVersion, pub, "windows-amd64", "windows",
                               prog + "/ombix-app.exe", selfupdate::DownloadsDir(state), {}};
  auto p = selfupdate::Prepare(base::Context::Background(), args);
  ASSERT_FALSE(p.Err.has_value()) << p.Err->Text();
  // Still one request after Prepare, so the plan was made from the stored zip and not from the
  // network.
  EXPECT_EQ(fetches("ombix-app-0.99.0.zip"), 1);
  ASSERT_FALSE(p.Plan->Files.empty());
  // The program in the zip is aimed at the path of the running one, with the new bytes in place of
  // the "A" written above.
  EXPECT_EQ(p.Plan->Files[0].Target, prog + "/ombix-app.exe");
  EXPECT_EQ(p.Plan->Files[0].Data, "B-app");

  // A stored file that no longer matches is fetched afresh.
  ASSERT_TRUE(base::WritePrivate(stored, "damaged"));
  p = selfupdate::Prepare(base::Context::Background(), args);
  ASSERT_FALSE(p.Err.has_value()) << p.Err->Text();
  // The damaged file costs exactly one more request, and Prepare still succeeds with the fresh
  // copy.
  EXPECT_EQ(fetches("ombix-app-0.99.0.zip"), 2);
}

TEST_F(CommandTest, WhileTheAppProvesItselfNoComponentIsChecked) {
  publish(kVersion, {component("kx", "1.1.0", {{"bin/kx.exe", "agent", true}})});
  // Both states between a swap and its proof hold the components back. To must be the running
  // version, since the record is about this program proving itself.
  for (const char* status : {"trial", "started"}) {
    selfupdate::State s;
    s.Status = status;
    s.From = "0.9.20";
    s.To = kVersion;
    ASSERT_TRUE(selfupdate::SaveState(state, s));
    std::string out;
    ASSERT_TRUE(run(false, false, &out));
    EXPECT_EQ(out,
              "The app is finishing its own update; components are checked after that. If the app is not running, "
              "open it.\n");
  }
  // Not even the manifest was asked for, so the state is looked at before the network. The run
  // still counts as a success.
  EXPECT_EQ(fetches("latest.json"), 0);
}

TEST_F(CommandTest, TwoAtOnceInstallOnce) {
  publish(kVersion, {component("kx", "1.1.0", {{"bin/kx.exe", noise(1 << 20, 4), true}})});
  std::string a, b;
  {
    // Either thread may win, so each writes its own string and the two are searched together. An
    // ASSERT here leaves just its lambda. The block's end joins both threads before a and b are
    // read.
    std::jthread one([&] { ASSERT_TRUE(run(false, false, &a)); });
    std::jthread two([&] { ASSERT_TRUE(run(false, false, &b)); });
  }
  const std::string both = a + b;
  EXPECT_THAT(both, HasSubstr("kx none -> 1.1.0 installed\n"));
  // The loser finds the winner's version in place and reports it as current, instead of failing or
  // installing again.
  EXPECT_THAT(both, HasSubstr("kx 1.1.0 is up to date\n"));
  std::string log = updateLog();
  std::size_t n = 0;
  for (std::size_t at = log.find("installed kx 1.1.0"); at != std::string::npos;
       at = log.find("installed kx 1.1.0", at + 1)) {
    ++n;
  }
  // The log is shared by both runs, so a second install would show here even if the printed lines
  // looked right.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace ombix::cmd
