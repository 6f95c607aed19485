// The component store against nginx over TLS with a throwaway CA and a
// manifest signed with the openssl command, in this process and across
// processes through component_driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "components/store.h"
#include "kxproducer.h"
#include "site.h"
#include "support.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "zipwriter.h"

namespace ombix::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Tree;
using testing::ZipItem;

// The same seed gives the same bytes on every run, so contents can be rebuilt for comparison.
// Random bytes hardly compress, which keeps a zip of them about as large as the data.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string zipOf(const Tree& tree) {
  std::vector<ZipItem> items;
  for (const auto& f : tree) items.push_back(ZipItem::File(f.path, f.data, f.exec));
  return testing::MakeZip(items);
}

// A published file as the manifest describes it.
struct Published {
  std::string name;
  std::string data;
};

// Each url is a bare file name, resolved against the folder of the manifest, and digest and size
// are taken from the bytes themselves. The first of each deltas pair is the version the delta
// starts from: {{"1.0", d11}} becomes one entry with "from":"1.0".
std::string artifactJSON(const Published& zip, const std::vector<std::pair<std::string, Published>>& deltas = {}) {
  auto describe = [](const Published& p) {
    return R"("url":")" + p.name + R"(","sha256":")" + testing::Sha256Hex(p.data) + R"(","size":)" +
           std::to_string(p.data.size());
  };
  std::string out = R"({"windows-amd64":{)" + describe(zip) + R"(,"kind":"zip","deltas":[)";
  for (std::size_t i = 0; i < deltas.size(); i++) {
    out += (i ? "," : "") + std::string(R"({"from":")") + deltas[i].first + R"(",)" + describe(deltas[i].second) +
           R"(,"kind":"kx-delta-1"})";
  }
  return out + "]}}";
}

// The lines a driver printed, once it ended.
struct DriverRun {
  // Stays -1 when the process had not ended within the limit given to finish.
  int status = -1;
  std::vector<std::string> lines;
  // Compares whole lines, so "installed kx 1.0" is not found in "not installed kx 1.0".
  bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

class ComponentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // /slow/ serves the same files as the root, held to 2 MiB a second for each connection, so a
    // zip of 600000 bytes takes about 0.3 s.
    auto s = testing::UpdateSite::Start("    location /slow/ { alias {www}/; limit_rate 2m; }\n");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site = std::move(*s);
    key = dir.path() + "/release.key";
    ASSERT_TRUE(testing::RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).has_value());
    ASSERT_TRUE(testing::RunCommand({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                                     dir.path() + "/release.pub"})
                    .has_value());
    std::string der = *base::ReadFile(dir.path() + "/release.pub");
    // The DER form of an Ed25519 public key is a fixed header of 12 bytes and then the raw 32-byte
    // key.
    pub = der.substr(der.size() - 32);
    // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 48 are
    // written; the resize to the returned length drops the rest.
    std::string b64(48, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        reinterpret_cast<const unsigned char*>(pub.data()), 32)));
    pubBase64 = b64;
    state = dir.path() + "/state";
    store = In(state);
    // Records the stages of installs made in this process only; a driver prints its own.
    store.Progress = [this](const std::string& n, const std::string& v, const std::string& stage) {
      stages.push_back(n + " " + v + " " + stage);
    };
    update::FetcherOptions opts;
    opts.caFile = site->CAFile();
    fetch = update::HTTPFetcher(opts);
  }

  void put(const Published& p) { ASSERT_TRUE(site->Put("helper/" + p.name, p.data).has_value()); }

  // Signs and publishes a manifest whose "components" member is components.
  void publish(const std::string& components, const std::string& folder = "helper") {
    // Replaces the manifest published before in the same folder, so a survey sees just the latest
    // call. The signature is made from the file on disk, and so covers the very bytes nginx
    // serves, line feed included.
    std::string manifest = R"({"version":"0.9.21","notes":"","components":)" + components + "}\n";
    ASSERT_TRUE(site->Put(folder + "/latest.json", manifest).has_value());
    const std::string latest = site->Www() + "/" + folder + "/latest.json";
    // Ed25519 signs the message itself and not a digest of it, hence -rawin. The raw signature has
    // 64 bytes; openssl writes its 88 base64 characters as two lines.
    ASSERT_TRUE(testing::RunCommand({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", latest, "-out",
                                     dir.path() + "/latest.raw"})
                    .has_value());
    ASSERT_TRUE(
        testing::RunCommand({"openssl", "base64", "-in", dir.path() + "/latest.raw", "-out", latest + ".sig"})
            .has_value());
  }

  // The path chooses the base address: "/slow/helper/" gives the same manifest as "/helper/" at
  // the limited rate.
  base::Result<Surveyed> survey(const std::string& path = "/helper/") {
    return Survey(base::Context::Background(), fetch, site->URL(path), pub, update::PlatformKey(), store);
  }

  // Installs what the survey names; the first result.
  base::Result<bool> installAll() {
    // A failed install does not stop the ones after it, but only the first result is returned;
    // tests that care about a later component call Install themselves.
    auto s = survey();
    if (!s.has_value()) return s.error();
    std::optional<base::Result<bool>> first;
    for (const auto& p : s->ToInstall) {
      auto r = store.Install(base::Context::Background(), fetch, p);
      if (!first) first = r;
    }
    // Nothing to install counts as an error, so a test expecting an install cannot pass on an
    // empty survey.
    if (!first) return base::Error("nothing to install");
    return *first;
  }

  // The addresses nginx served since mark (an index into its log).
  std::vector<std::string> servedSince(std::size_t mark, std::size_t atLeast) {
    // Everything logged from mark on is returned, even beyond atLeast, so a request the test did
    // not expect makes its ElementsAre fail.
    std::vector<std::string> out;
    auto reqs = site->Requests(mark + atLeast);
    for (std::size_t i = mark; i < reqs.size(); i++) out.push_back(reqs[i].uri);
    return out;
  }
  std::size_t mark() { return site->Requests().size(); }

  std::unique_ptr<testing::Peer> driver(std::vector<std::string> args) {
    args.insert(args.begin(), COMPONENT_DRIVER);
    auto p = testing::Peer::Start(args);
    EXPECT_TRUE(p.has_value());
    return p.has_value() ? std::move(*p) : nullptr;
  }
  // Looks for the process's end only when no line came, so that lines already printed are
  // collected first. When the limit passes, the lines so far are returned with status -1.
  static DriverRun finish(testing::Peer& p, std::chrono::seconds limit = 30s) {
    DriverRun r;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto l = p.ReadLine(1s);
      if (l) {
        r.lines.push_back(*l);
        continue;
      }
      if (auto st = p.Wait(0ms)) {
        r.status = *st;
        break;
      }
    }
    return r;
  }
  DriverRun drive(std::vector<std::string> args) { return finish(*driver(std::move(args))); }
  // In the order the driver's install command takes them; with the program name they make the six
  // arguments it checks for.
  std::vector<std::string> installArgs(const std::string& st, const std::string& path = "/helper/") {
    return {"install", st, site->URL(path), pubBase64, site->CAFile()};
  }

  // Hidden names are listed too, so a leftover download or unpack folder shows. The order is by
  // byte: ".lock" before "1.1" before "current".
  std::vector<std::string> entries(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.Dir + "/" + name)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, after the site and the store that work inside it.
  testing::TempDir dir;
  std::unique_ptr<testing::UpdateSite> site;
  std::string key, pub, pubBase64, state;
  Store store;
  update::Fetcher fetch;
  std::vector<std::string> stages;
};

// Three releases in a row: 1.0 comes as a zip, 1.1 as a delta on it, and 1.2 first as a delta that
// cannot fit the altered 1.1 and then as its zip.
TEST_F(ComponentsE2E, ZipThenDeltaThenZipAgainAfterAFileWasAltered) {
  const std::string body = noise(300000, 1);
  Tree v10{{"bin/kx.exe", body + "1.0", true}, {"readme.txt", "kx"}};
  // The three bytes inserted at offset 1000 shift all that follows, so the pack stays small only
  // if it finds the old content at its new place.
  Tree v11{{"bin/kx.exe", body.substr(0, 1000) + "1.1" + body.substr(1000), true},
           {"readme.txt", "kx"},
           {"host/host.js", "host"}};
  Tree v12{{"bin/kx.exe", body + "1.2", true}, {"readme.txt", "kx 1.2"}, {"host/host.js", "host"}};
  Published zip10{"kx-1.0.zip", zipOf(v10)}, zip11{"kx-1.1.zip", zipOf(v11)}, zip12{"kx-1.2.zip", zipOf(v12)};
  Published d11{"kx-1.0-1.1.kxd", testing::MakePack(v10, v11, "1.0", "1.1")};
  Published d12{"kx-1.1-1.2.kxd", testing::MakePack(v11, v12, "1.1", "1.2")};
  for (const auto* p : {&zip10, &zip11, &zip12, &d11, &d12}) put(*p);
  // Were the delta as large as the zip, the choice between them would say little; here the zip
  // holds some 300 kB of noise and the delta must stay under a tenth of that.
  ASSERT_LT(d11.data.size(), zip11.data.size() / 10);

  publish(R"({"kx":{"version":"1.0","artifacts":)" + artifactJSON(zip10) + "}}");
  std::size_t m = mark();
  ASSERT_TRUE(*installAll());
  EXPECT_THAT(servedSince(m, 3), ElementsAre("/helper/latest.json", "/helper/latest.json.sig", "/helper/kx-1.0.zip"));

  publish(R"({"kx":{"version":"1.1","artifacts":)" + artifactJSON(zip11, {{"1.0", d11}}) + "}}");
  stages.clear();
  m = mark();
  ASSERT_TRUE(*installAll());
  EXPECT_THAT(stages, ElementsAre("kx 1.1 delta:1.0", "kx 1.1 unpacking", "kx 1.1 switching"));
  // Only the delta came over the wire.
  EXPECT_THAT(servedSince(m, 3),
              ElementsAre("/helper/latest.json", "/helper/latest.json.sig", "/helper/kx-1.0-1.1.kxd"));
  for (const auto& f : v11) EXPECT_EQ(*base::ReadFile(store.Dir + "/kx/1.1/" + f.path), f.data) << f.path;

  // A file the pack keeps as it is.
  ASSERT_TRUE(base::WritePrivate(store.Dir + "/kx/1.1/host/host.js", "altered").has_value());
  publish(R"({"kx":{"version":"1.2","artifacts":)" + artifactJSON(zip12, {{"1.1", d12}}) + "}}");
  stages.clear();
  m = mark();
  ASSERT_TRUE(*installAll());
  // The first unpacking is the delta's, which fails because host.js no longer has the content the
  // pack was made from; the second is the full zip's.
  EXPECT_THAT(stages, ElementsAre("kx 1.2 delta:1.1", "kx 1.2 unpacking", "kx 1.2 delta-failed", "kx 1.2 unpacking",
                                  "kx 1.2 switching"));
  EXPECT_THAT(servedSince(m, 4), ElementsAre("/helper/latest.json", "/helper/latest.json.sig",
                                             "/helper/kx-1.1-1.2.kxd", "/helper/kx-1.2.zip"));
  // Taken from the zip, host.js is "host" again; the altered text must not be carried over.
  for (const auto& f : v12) EXPECT_EQ(*base::ReadFile(store.Dir + "/kx/1.2/" + f.path), f.data) << f.path;
  EXPECT_EQ(store.Current("kx"), "1.2");
  // The current version and the one before it remain, 1.0 is gone, and the failed delta left
  // nothing behind.
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.1", "1.2", "current"));
}

TEST_F(ComponentsE2E, ARequirementOnAMissingOrOlderKxFails) {
  Published kx09{"kx-0.9.zip", zipOf({{"kx.exe", "0.9"}})}, kx10{"kx-1.0.zip", zipOf({{"kx.exe", "1.0"}})};
  Published setup{"setup-2.0.zip", zipOf({{"ombix-setup.exe", "2.0"}})};
  for (const auto* p : {&kx09, &kx10, &setup}) put(*p);
  // One member without the outer braces, so that it can be published alone or after a kx member.
  const std::string setupJSON = R"("ombix-setup":{"version":"2.0","requires":{"kx":"1.0"},"artifacts":)" +
                                artifactJSON(setup) + "}";
  const std::string want = ErrRequirementMissing.Text() + ": ombix-setup 2.0 needs kx 1.0";

  publish("{" + setupJSON + "}");
  auto missing = installAll();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrRequirementMissing));
  EXPECT_EQ(missing.error().Text(), want);

  // kx sorts first, so it is installed before the component that needs it.
  publish(R"({"kx":{"version":"0.9","artifacts":)" + artifactJSON(kx09) + "}," + setupJSON + "}");
  // The survey succeeds although the requirement is not met yet; the refusal comes from Install,
  // which finds only kx 0.9.
  auto s = survey();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->ToInstall.size(), 2u);
  ASSERT_TRUE(*store.Install(base::Context::Background(), fetch, s->ToInstall[0]));
  auto older = store.Install(base::Context::Background(), fetch, s->ToInstall[1]);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().Text(), want);
  EXPECT_EQ(store.Current("ombix-setup"), "");

  publish(R"({"kx":{"version":"1.0","artifacts":)" + artifactJSON(kx10) + "}," + setupJSON + "}");
  s = survey();
  ASSERT_TRUE(s.has_value());
  // The order matters: kx 1.0 is installed in the first round, and ombix-setup needs it in the
  // second.
  for (const auto& p : s->ToInstall) EXPECT_TRUE(*store.Install(base::Context::Background(), fetch, p)) << p.Name;
  EXPECT_EQ(store.Current("ombix-setup"), "2.0");
}

TEST_F(ComponentsE2E, UnsafeZipsAreRefusedBeforeAnyWrite) {
  std::vector<ZipItem> many;
  // The names and modes are harmless, so only the number of entries can be the reason for the
  // refusal.
  for (int i = 0; i < 20001; i++) many.push_back(ZipItem::Make("f/" + std::to_string(i), "", 0100644, false));
  struct {
    const char* name;
    std::vector<ZipItem> items;
  } cases[] = {
      {"parent", {ZipItem::File("kx.exe", "k"), ZipItem::File("bin/../../../escaped", "x")}},
      {"slash", {ZipItem::File("kx.exe", "k"), ZipItem::File("/tmp/escaped", "x")}},
      {"drive", {ZipItem::File("kx.exe", "k"), ZipItem::File("C:/escaped", "x")}},
      {"link", {ZipItem::File("kx.exe", "k"), ZipItem::Link("bin", ".."), ZipItem::File("bin/escaped", "x")}},
      {"many", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published zip{std::string("evil-") + c.name + ".zip", testing::MakeZip(c.items)};
    put(zip);
    // Name and version are the same in each case: a refused zip never becomes current, so the next
    // survey offers evil 1.0 again.
    publish(R"({"evil":{"version":"1.0","artifacts":)" + artifactJSON(zip) + "}}");
    auto r = installAll();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrUnsafeZip)) << r.error().Text();
    EXPECT_THAT(entries("evil"), ElementsAre(".lock"));
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    // Just what SetUp and publish put there, and the store's own folder; an entry that escaped to
    // this level would be listed as well.
    EXPECT_THAT(top, ElementsAre("latest.raw", "release.key", "release.pub", "state"));
  }
}

TEST_F(ComponentsE2E, TwoProcessesInstallOneVersionOneAfterTheOther) {
  Published zip{"kx-1.0.zip", zipOf({{"kx.exe", noise(600000, 2)}})};
  put(zip);
  publish(R"({"kx":{"version":"1.0","artifacts":)" + artifactJSON(zip) + "}}");
  // The slow location keeps the first install under its lock for a while.
  auto a = driver(installArgs(state, "/slow/helper/"));
  // Started before any output of the first is read, so that the two installs overlap.
  auto b = driver(installArgs(state, "/slow/helper/"));
  DriverRun ra = finish(*a), rb = finish(*b);
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(rb.status, 0);
  int installed = ra.has("installed kx 1.0") + rb.has("installed kx 1.0");
  // A process that surveyed after the other had finished would have nothing to install and print
  // neither line, so this count also shows that both had surveyed before the switch.
  int skipped = ra.has("not installed kx 1.0") + rb.has("not installed kx 1.0");
  EXPECT_EQ(installed, 1) << ::testing::PrintToString(ra.lines) << ::testing::PrintToString(rb.lines);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(store.Current("kx"), "1.0");
}

TEST_F(ComponentsE2E, AVersionInUseStaysUntilItsUserEnds) {
  std::vector<Published> zips;
  // The index in zips is the minor version: zips[2] is kx 1.2, which publishVersion relies on.
  for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
    zips.push_back({std::string("kx-") + v + ".zip", zipOf({{"kx.exe", std::string("kx ") + v}})});
    put(zips.back());
  }
  auto publishVersion = [&](int i) {
    publish(R"({"kx":{"version":"1.)" + std::to_string(i) + R"(","artifacts":)" + artifactJSON(zips[i]) + "}}");
  };
  publishVersion(0);
  ASSERT_TRUE(drive(installArgs(state)).has("installed kx 1.0"));
  auto holder = driver({"use", state, "kx", "hold"});
  auto held = holder->ReadLine(10s);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, "folder " + store.Dir + "/kx/1.0");
  // After 1.1 is installed, 1.0 would stay anyway as the version before; only the install of 1.2
  // would remove it if it were not in use.
  for (int i : {1, 2}) {
    publishVersion(i);
    DriverRun r = drive(installArgs(state));
    ASSERT_TRUE(r.has("installed kx 1." + std::to_string(i))) << ::testing::PrintToString(r.lines);
    EXPECT_FALSE(r.has("removed kx 1.0"));
  }
  EXPECT_TRUE(fs::exists(store.Dir + "/kx/1.0/kx.exe"));
  // The driver has no handler for SIGTERM and ends without calling Release, so the lock has to go
  // with the process.
  holder->Signal(SIGTERM);
  ASSERT_TRUE(holder->Wait(5s).has_value());
  publishVersion(3);
  DriverRun r = drive(installArgs(state));
  // The next install removes all that was kept back: 1.0, now free, and 1.1, which is no longer
  // the version before the current one.
  EXPECT_TRUE(r.has("removed kx 1.0")) << ::testing::PrintToString(r.lines);
  EXPECT_TRUE(r.has("removed kx 1.1"));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.2", "1.3", "current"));
}

TEST_F(ComponentsE2E, AnInstallKilledAtAnyMomentLeavesACompleteVersion) {
  Tree v10, v11;
  // 300 files of 3000 bytes make 900000 bytes, more than 0.4 s at the slow rate, and give the
  // unpacking many points at which it can be cut off. The seeds, 100 to 399 and 1000 to 1299, do
  // not overlap, so a file of one version is never taken for the other's.
  for (int i = 0; i < 300; i++) {
    std::string path = "lib/" + std::to_string(i % 7) + "/part" + std::to_string(i) + ".bin";
    v10.push_back({path, noise(3000, 100 + i)});
    v11.push_back({path, noise(3000, 1000 + i)});
  }
  Published zip10{"kx-1.0.zip", zipOf(v10)}, zip11{"kx-1.1.zip", zipOf(v11)};
  Tree v12{{"kx.exe", "1.2"}};
  Published zip12{"kx-1.2.zip", zipOf(v12)};
  put(zip10);
  put(zip11);
  // A later release under another base, so that every follow-up install
  // really runs (and sweeps) whatever the killed one left.
  ASSERT_TRUE(site->Put("later/" + zip12.name, zip12.data).has_value());
  publish(R"({"kx":{"version":"1.2","artifacts":)" + artifactJSON(zip12) + "}}", "later");
  publish(R"({"kx":{"version":"1.0","artifacts":)" + artifactJSON(zip10) + "}}");
  // Must be installed before 1.1 replaces the manifest below; each round then starts from a copy
  // of it, with 1.0 current.
  const std::string pristine = dir.path() + "/pristine";
  ASSERT_TRUE(drive(installArgs(pristine)).has("installed kx 1.0"));
  publish(R"({"kx":{"version":"1.1","artifacts":)" + artifactJSON(zip11) + "}}");

  auto fresh = [&](const std::string& to) {
    fs::remove_all(to);
    fs::copy(pristine, to, fs::copy_options::recursive);
  };
  // How long one whole install takes, to spread the kills over it.
  const std::string trial = dir.path() + "/trial";
  fresh(trial);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive(installArgs(trial, "/slow/helper/")).has("installed kx 1.1"));
  auto whole = std::chrono::steady_clock::now() - t0;

  std::set<std::string> seen;
  for (int i = 1; i <= 20; i++) {
    SCOPED_TRACE("kill " + std::to_string(i));
    fresh(trial);
    auto p = driver(installArgs(trial, "/slow/helper/"));
    // The kills fall at 1/21 to 20/21 of the measured time; a whole install of 2.1 s would be
    // killed at 0.1 s, 0.2 s and so on up to 2.0 s.
    std::this_thread::sleep_for(whole * i / 21);
    p->Signal(SIGKILL);
    // Once the process has ended its locks are gone too, so the commands below do not wait for it.
    ASSERT_TRUE(p->Wait(5s).has_value());

    DriverRun cur = drive({"current", trial, "kx"});
    ASSERT_EQ(cur.lines.size(), 1u);
    // Cuts off "current ", eight characters; the folder line below has seven before its path.
    std::string version = cur.lines[0].substr(8);
    ASSERT_TRUE(version == "1.0" || version == "1.1") << cur.lines[0];
    seen.insert(version);
    DriverRun use = drive({"use", trial, "kx"});
    ASSERT_EQ(use.lines.size(), 1u);
    const std::string folder = use.lines[0].substr(7);
    // Compared with the tree of the version reported as current, so a folder with missing, cut-off
    // or mixed files fails.
    for (const auto& f : version == "1.0" ? v10 : v11) {
      auto data = base::ReadFile(folder + "/" + f.path);
      ASSERT_TRUE(data.has_value()) << f.path;
      ASSERT_EQ(*data, f.data) << f.path;
    }

    DriverRun again = drive(installArgs(trial, "/later/"));
    EXPECT_TRUE(again.has("installed kx 1.2")) << ::testing::PrintToString(again.lines);
    for (const auto& e : fs::directory_iterator(trial + "/components/kx")) {
      std::string n = e.path().filename().string();
      // rfind with position 0 tests for a prefix, since the download and unpack names go on after
      // it.
      EXPECT_FALSE(n.rfind(".download-", 0) == 0 || n.rfind(".unpack-", 0) == 0 || n == ".current.new") << n;
    }
  }
  // The early kills fall before the switch, whatever the machine's load;
  // where the later ones fall depends on it.
  EXPECT_EQ(seen.count("1.0"), 1u);
  RecordProperty("versionsSeenAfterKills", ::testing::PrintToString(seen));
}

}  // namespace
}  // namespace ombix::components
