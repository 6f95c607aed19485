/*
 * Runs the component store on real temporary folders, with downloads served from memory and
 * manifests signed by a test signer. The StoreTest fixture lays versions on disk, serves artifacts
 * and calls Survey or Store::Install; tests then compare the folder listing, the file contents and
 * what the Progress and Removed callbacks recorded. Those records grow over a whole test, so a
 * test with several installs clears them where it wants only the latest. The Unpack tests skip the
 * store and feed handmade zips straight to Unpack.
 */
#include "components/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "edsigner.h"
#include "kxproducer.h"
#include "platform/filelock.h"
#include "update/memory_fetcher.h"
#include "zipwriter.h"

namespace ombix::components {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Tree;
using testing::ZipItem;

// Ends in a slash because file names are appended to it directly.
constexpr const char* kBase = "https://updates.test/helper/";

// Bytes that do not compress, so that a zip is larger than a delta.
std::string noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so sizes and hashes stay stable.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(RulesTest, NamesAndVersions) {
  // Only whole device names are refused, so "com10", "console" and "lpt" pass. The last name has
  // 32 characters, the longest allowed; its counterpart below has 33.
  for (const char* ok : {"kx", "ombix-setup", "com10", "console", "a", "lpt", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  for (const char* bad : {"com1", "lpt9", "aux", "con", "prn", "nul", "", "Kx", "1kx", "k_x", "k.x",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // A version is one to four groups of digits with single dots between them; a fifth group or an
  // empty one is refused.
  for (const char* ok : {"1", "1.2", "1.2.3.4", "10.0.200"}) EXPECT_TRUE(ValidVersion(ok)) << ok;
  for (const char* bad : {"1.2.3.4.5", "1.2-beta", "v1.2", "", "1.", ".1", "1..2", " 1.2"}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
  }
}

// Gives each test a fresh store in its own temporary folder, plus helpers to fill, publish,
// install and list.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("ombix-components-");
    store_ = In(dir_);
    store_.Progress = [this](const std::string& n, const std::string& v, const std::string& stage) {
      stages_.push_back(n + " " + v + " " + stage);
    };
    store_.Removed = [this](const std::string& n, const std::string& v) { removed_.push_back(n + " " + v); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads store_.Dir at each call, so a test that moves the store takes place and entries along
  // with it.
  std::string comp(const std::string& name) { return store_.Dir + "/" + name; }

  // A version on disk, as an earlier install left it.
  void place(const std::string& name, const std::string& version, const Tree& tree, bool current = true) {
    // With current false the version's files are written but "current" is left as it was, which is
    // how tests put extra versions beside the installed one.
    for (const auto& f : tree) {
      std::string p = comp(name) + "/" + version + "/" + f.path;
      fs::create_directories(base::FsPath(p).parent_path());
      ASSERT_TRUE(base::WritePrivate(p, f.data).has_value());
    }
    // Makes the version folder even for an empty tree, where the loop creates nothing.
    fs::create_directories(base::FsPath(comp(name) + "/" + version));
    if (current) {
      ASSERT_TRUE(base::WritePrivate(comp(name) + "/current", version + "\n").has_value());
    }
  }

  static std::string zipOf(const Tree& tree) {
    std::vector<ZipItem> items;
    for (const auto& f : tree) items.push_back(ZipItem::File(f.path, f.data, f.exec));
    return testing::MakeZip(items);
  }

  // Serves data under name and gives the artifact that describes it.
  update::Artifact serve(const std::string& name, const std::string& data) {
    // The hash and size are computed from the very bytes served, so the artifact matches its
    // download unless a test alters one of them.
    mem_.Serve(kBase + name, data);
    return update::Artifact{kBase + name, testing::Sha256Hex(data), static_cast<std::int64_t>(data.size()), "zip", {}};
  }

  Pending pending(const std::string& name, const std::string& version, update::Artifact art,
                  std::map<std::string, std::string> needs = {}) {
    return Pending{name, version, std::move(art), std::move(needs), std::nullopt};
  }

  base::Result<bool> install(const Pending& p) { return store_.Install(base::Context::Background(), mem_.AsFetcher(), p); }

  void publish(const std::string& manifest) {
    mem_.Serve(std::string(kBase) + "latest.json", manifest);
    // The signature covers the exact manifest bytes, so both files must be served from the same
    // string.
    mem_.Serve(std::string(kBase) + "latest.json.sig", signer_.Sign(manifest));
  }
  base::Result<Surveyed> survey() {
    return Survey(base::Context::Background(), mem_.AsFetcher(), kBase, signer_.Pub(), "windows-amd64", store_);
  }

  std::vector<std::string> entries(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base::FsPath(comp(name)))) {
      out.push_back(base::PathText(e.path().filename()));
    }
    // Directory iteration has no fixed order. Sorted, dot names come first, then versions, then
    // "current".
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  Store store_;
  update::MemoryFetcher mem_;
  // Signs in publish and gives Survey its public key, so each test's manifests verify against its
  // own signer.
  testing::EdSigner signer_;
  std::vector<std::string> stages_, removed_;
};

TEST_F(StoreTest, CurrentReadsTheTrimmedVersionOfAFolderThatStands) {
  place("kx", "1.2.3", {{"a", "x"}});
  struct {
    const char* text;
    const char* want;
  } cases[] = {{"1.2.3", "1.2.3"}, {"  1.2.3 \r\n", "1.2.3"}, {"1.2.4\n", ""}, {"v1.2.3\n", ""}, {"", ""}};
  // "1.2.4" is a valid version but has no folder, and "v1.2.3" is not a version at all; both read
  // as not installed, just like an empty file.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WritePrivate(comp("kx") + "/current", c.text).has_value());
    EXPECT_EQ(store_.Current("kx"), c.want) << c.text;
  }
  EXPECT_EQ(store_.Current("ombix-setup"), "");
}

TEST_F(StoreTest, SurveyListsWhatIsPublishedAndWhatToInstall) {
  // These three cover an installed version that is behind the manifest (1.0 against 1.1), equal to
  // it, and ahead of it (3.0 against 2.9). Only the first should be offered for install.
  place("kx", "1.0", {{"kx.exe", "old"}});
  place("same", "2.0", {{"f", "x"}});
  place("older", "3.0", {{"f", "x"}});
  std::string art = R"({"windows-amd64":{"url":"https://updates.test/helper/x.zip","sha256":")" +
                    std::string(64, 'a') + R"(","size":10}})";
  publish(R"({"version":"0.9.21","components":{
    "zeta":{"version":"1.0","artifacts":)" + art + R"(,"requires":{"kx":"1.1","ombix-setup":"0.1"}},
    "kx":{"version":"1.1","artifacts":)" + art + R"(},
    "same":{"version":"2.0","artifacts":)" + art + R"(},
    "older":{"version":"2.9","artifacts":)" + art + R"(},
    "elsewhere":{"version":"1.0","artifacts":{"linux-amd64":{"url":"https://updates.test/helper/l.zip","sha256":")" +
          std::string(64, 'a') + R"(","size":10}}},
    "nullreq":{"version":"1.0","artifacts":)" + art + R"(,"requires":null},
    "listreq":{"version":"1.0","artifacts":)" + art + R"(,"requires":["kx"]},
    "badreq":{"version":"1.0","artifacts":)" + art + R"(,"requires":{"kx":"1.x"}}}})");
  auto s = survey();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::vector<std::string> statuses, pendings;
  for (const auto& st : s->Statuses) statuses.push_back(st.Name + " " + st.Version + " " + st.Current);
  // Names come out sorted although the manifest lists zeta first. The last word is the installed
  // version, empty when there is none. "elsewhere" is absent because it has no windows-amd64
  // artifact.
  EXPECT_THAT(statuses, ElementsAre("badreq 1.0 ", "kx 1.1 1.0", "listreq 1.0 ", "nullreq 1.0 ", "older 2.9 3.0",
                                    "same 2.0 2.0", "zeta 1.0 "));
  for (const auto& p : s->ToInstall) {
    pendings.push_back(p.Name + " " + p.Version + (p.BadRequires ? " | " + p.BadRequires->Text() : ""));
    // Any BadRequires must carry ErrRequirementMissing, so callers can test for the kind of error
    // and not its wording.
    EXPECT_EQ(p.BadRequires.has_value(), p.BadRequires && base::Is(*p.BadRequires, ErrRequirementMissing));
  }
  const std::string miss = ErrRequirementMissing.Text();
  // A bad requires does not fail the survey: the component is still listed with its error, and the
  // others stay installable.
  EXPECT_THAT(pendings, ElementsAre("badreq 1.0 | " + miss + ": badreq needs \"kx\" \"1.x\", which it may not",
                                    "kx 1.1",
                                    "listreq 1.0 | " + miss + ": listreq has a requires that is not a map of names to versions",
                                    "nullreq 1.0 | " + miss + ": nullreq has a requires that is null", "zeta 1.0"));
  const Pending& zeta = s->ToInstall.back();
  EXPECT_EQ(zeta.Requires.at("kx"), "1.1");
  EXPECT_EQ(zeta.Artifact.URL, "https://updates.test/helper/x.zip");
}

TEST_F(StoreTest, SurveyFailsWhole) {
  std::string art = R"({"windows-amd64":{"url":"https://updates.test/helper/x.zip","sha256":")" +
                    std::string(64, 'a') + R"(","size":10}})";
  struct {
    std::string manifest;
    std::string text;
  } cases[] = {
      {R"({"version":"1","components":[]})", "the update manifest is malformed"},
      {R"({"version":"1","components":{"kx":{"version":1}}})", "the update manifest is malformed"},
      {R"({"version":"1","components":{"COM1":{"version":"1.0","artifacts":)" + art + "}}}",
       "the manifest names a component it may not: \"COM1\" \"1.0\""},
      {R"({"version":"1","components":{"kx":{"version":"1.0-beta","artifacts":)" + art + "}}}",
       "the manifest names a component it may not: \"kx\" \"1.0-beta\""},
      {R"({"version":"1","components":{"kx":{"version":"1.0","artifacts":{"windows-amd64":{"url":"https://elsewhere.test/x.zip","sha256":")" +
           std::string(64, 'a') + R"(","size":0}}}}})",
       "component kx: "},
  };
  for (const auto& c : cases) {
    // Every manifest is signed properly, so each failure comes from its content and not from the
    // signature.
    publish(c.manifest);
    auto s = survey();
    ASSERT_FALSE(s.has_value()) << c.manifest;
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith(c.text));
  }
  // A manifest without "components" is accepted and gives empty lists, unlike one where the field
  // has the wrong type.
  publish(R"({"version":"1"})");
  auto none = survey();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Statuses.empty() && none->ToInstall.empty());
}

TEST_F(StoreTest, InstallsFromTheZipWithModesAndSwitches) {
#if !defined(_WIN32)
  ::umask(077);
#endif
  // The umask of 077 would strip the group and other bits from newly created files, so the 0755
  // and 0644 expected below show that Unpack's modes do not depend on it. The third field marks
  // bin/kx as executable.
  Tree tree{{"bin/kx", "#!/bin/sh\n", true}, {"lib/data.txt", "data"}};
  auto p = pending("kx", "1.0", serve("kx-1.0.zip", zipOf(tree)));
  auto r = install(p);
#if !defined(_WIN32)
  ::umask(022);
#endif
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(store_.Current("kx"), "1.0");
  EXPECT_EQ(*base::ReadFile(comp("kx") + "/1.0/lib/data.txt"), "data");
#if !defined(_WIN32)
  // Windows has no modes: the tree takes the store's owner-only access list.
  auto mode = [](const std::string& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(comp("kx") + "/1.0/bin/kx"), 0755u);
  EXPECT_EQ(mode(comp("kx") + "/1.0/lib/data.txt"), 0644u);
  EXPECT_EQ(mode(comp("kx") + "/1.0/lib"), 0755u);
  // The component folder and "current" stay private to the owner even though the modes inside the
  // version tree are wider.
  EXPECT_EQ(mode(comp("kx")), 0700u);
  EXPECT_EQ(mode(comp("kx") + "/current"), 0600u);
#endif
  EXPECT_EQ(*base::ReadFile(comp("kx") + "/current"), "1.0\n");
  EXPECT_THAT(stages_, ElementsAre("kx 1.0 unpacking", "kx 1.0 switching"));
  // No ".download-" or ".unpack-" folder is left: Install removes both before it returns, while
  // the lock file stays for the next install.
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.0", "current"));
  // The same version again, or an older one, installs nothing.
  EXPECT_FALSE(*install(p));
  // Install returns false as soon as it sees that 0.9 is not newer than 1.0, before any sweep or
  // download.
  EXPECT_FALSE(*install(pending("kx", "0.9", p.Artifact)));
}

TEST_F(StoreTest, RequirementsMustBeInstalledAndNewEnough) {
  Tree tree{{"setup.exe", "s"}};
  auto art = serve("setup-2.0.zip", zipOf(tree));
  auto p = pending("ombix-setup", "2.0", art, {{"kx", "1.0"}, {"zz", "0.1"}});
  // zz is already new enough, so the message should name only kx.
  place("zz", "0.1", {{"z", "z"}});
  auto missing = install(p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrRequirementMissing));
  EXPECT_EQ(missing.error().Text(), ErrRequirementMissing.Text() + ": ombix-setup 2.0 needs kx 1.0");
  // kx is present now but 0.9 is below the minimum of 1.0, which gives the same message as a
  // missing component.
  place("kx", "0.9", {{"kx.exe", "k"}});
  auto older = install(p);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().Text(), ErrRequirementMissing.Text() + ": ombix-setup 2.0 needs kx 1.0");
  // A version equal to the minimum is enough.
  place("kx", "1.0", {{"kx.exe", "k"}});
  auto ok = install(p);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(store_.Current("ombix-setup"), "2.0");
  // A requires the survey found bad is the install's result.
  auto bad = pending("ombix-setup", "2.1", art);
  // Install looks at BadRequires only for a version newer than the current one. 2.1 is newer than
  // the 2.0 just installed, so the error is reached.
  bad.BadRequires = base::Error("kept from the survey");
  EXPECT_EQ(install(bad).error().Text(), "kept from the survey");
  // Names and versions are checked before anything else, so no folder or lock file is made for
  // "Bad".
  EXPECT_EQ(install(pending("Bad", "1", art)).error().Text(), "not a component this store can hold: \"Bad\" \"1\"");
}

TEST_F(StoreTest, DeltaFromAnyVersionOnDiskElseTheZip) {
  const std::string body = noise(20000, 5);
  Tree v10{{"kx.exe", body + "1.0"}, {"readme", "same"}};
  Tree v11{{"kx.exe", body + "1.1"}, {"readme", "same"}, {"new.txt", "n"}};
  place("kx", "1.0", v10);
  auto art = serve("kx-1.1.zip", zipOf(v11));
  std::string pack = testing::MakePack(v10, v11);
  update::Delta good{"1.0", kBase + std::string("kx-1.0-1.1.kxd"), testing::Sha256Hex(pack),
                     static_cast<std::int64_t>(pack.size()), "kx-delta-1"};
  mem_.Serve(good.URL, pack);
  // Deltas that do not serve: another kind, a "from" not on disk, not
  // smaller than the zip, from the version itself.
  update::Delta otherKind = good, notOnDisk = good, tooLarge = good, self = good;
  // Sizes 1 and 2 make the unusable deltas look cheapest, so they would be chosen if size alone
  // decided.
  otherKind.Kind = "KX-DELTA-1";
  otherKind.Size = 1;
  notOnDisk.From = "0.9";
  notOnDisk.Size = 2;
  // Equal to the zip's size: a delta must be strictly smaller to be worth taking.
  tooLarge.Size = art.Size;
  self.From = "1.1";
  // The usable delta stands last, so DeltaFor has to pass over the four others to find it.
  art.Deltas = {otherKind, notOnDisk, tooLarge, self, good};
  auto p = pending("kx", "1.1", art);
  auto d = store_.DeltaFor(p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->URL, good.URL);

  auto r = install(p);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(stages_, ElementsAre("kx 1.1 delta:1.0", "kx 1.1 unpacking", "kx 1.1 switching"));
  // The zip was not requested, so the whole of 1.1 came from the pack and the files of 1.0.
  EXPECT_THAT(mem_.Requests(), ElementsAre(good.URL));
  // Covers a changed file, one carried over unchanged and one that is new in 1.1.
  for (const auto& f : v11) EXPECT_EQ(*base::ReadFile(comp("kx") + "/1.1/" + f.path), f.data);

  // 1.2 from a delta against 1.1, whose file was altered: the full zip.
  Tree v12{{"kx.exe", body + "1.2"}, {"readme", "same"}};
  // The pack itself is intact; only its starting tree is wrong. Apply therefore fails after
  // "unpacking" was reported, and the fallback reports "unpacking" a second time.
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/1.1/readme", "altered").has_value());
  auto art12 = serve("kx-1.2.zip", zipOf(v12));
  std::string pack12 = testing::MakePack(v11, v12);
  art12.Deltas = {update::Delta{"1.1", kBase + std::string("kx-1.1-1.2.kxd"), testing::Sha256Hex(pack12),
                                static_cast<std::int64_t>(pack12.size()), "kx-delta-1"}};
  mem_.Serve(art12.Deltas[0].URL, pack12);
  stages_.clear();
  ASSERT_TRUE(*install(pending("kx", "1.2", art12)));
  EXPECT_THAT(stages_, ElementsAre("kx 1.2 delta:1.1", "kx 1.2 unpacking", "kx 1.2 delta-failed", "kx 1.2 unpacking",
                                   "kx 1.2 switching"));
  // "same" shows that the file came from the zip and not from the altered 1.1 on disk.
  EXPECT_EQ(*base::ReadFile(comp("kx") + "/1.2/readme"), "same");
  // 1.1 stays to roll back to; 1.0 goes.
  EXPECT_THAT(removed_, ElementsAre("kx 1.0"));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.1", "1.2", "current"));
}

TEST_F(StoreTest, PruneKeepsTheNewestOlderAndWhatIsInUse) {
  for (const char* v : {"1.0", "1.1", "1.2", "1.4"}) place("kx", v, {{"f", v}}, false);
  // Makes 0.5 the current version, so that 1.3 counts as newer although 1.4 also lies on disk.
  place("kx", "0.5", {{"f", "0.5"}});  // current before the install
  // Another holder uses 1.0 (file locks exclude holders in one process too).
  auto held = platform::FileLock::TryLock(comp("kx") + "/.use-1.0", platform::LockMode::kShared);
  ASSERT_TRUE(held.has_value());
  // Prune goes from newest to oldest: 1.4 is not older than 1.3 and goes, 1.2 is kept as the
  // newest older one, 1.1 goes, 1.0 is in use and stays, 0.5 goes.
  ASSERT_TRUE(*install(pending("kx", "1.3", serve("kx-1.3.zip", zipOf({{"f", "1.3"}})))));
  std::sort(removed_.begin(), removed_.end());
  EXPECT_THAT(removed_, ElementsAre("kx 0.5", "kx 1.1", "kx 1.4"));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", ".use-1.0", "1.0", "1.2", "1.3", "current"));
  held->Unlock();
  removed_.clear();
  // With the hold gone 1.0 can be removed. 1.3 is now the newest older version, so 1.2 loses its
  // place and goes too.
  ASSERT_TRUE(*install(pending("kx", "1.5", serve("kx-1.5.zip", zipOf({{"f", "1.5"}})))));
  std::sort(removed_.begin(), removed_.end());
  EXPECT_THAT(removed_, ElementsAre("kx 1.0", "kx 1.2"));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.3", "1.5", "current"));
}

TEST_F(StoreTest, SweepRemovesLeftoversAndSparesAnOldFolderInUse) {
  place("kx", "1.0", {{"f", "1.0"}});
  // The version in an ".old-" name runs up to the next dash, so these two belong to 1.0 and 0.9.
  for (const char* n : {".download-abc/x", ".unpack-def/v/f", ".old-1.0-.unpack-111/f", ".old-0.9-.unpack-222/f"}) {
    fs::create_directories(fs::path(comp("kx") + "/" + n).parent_path());
    ASSERT_TRUE(base::WritePrivate(comp("kx") + "/" + n, "x").has_value());
  }
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/.current.new", "9.9\n").has_value());
  // Holding 1.0 leaves a ".use-1.0" file whose lock the sweep cannot take, so the old folder of
  // 1.0 is spared. Nothing holds 0.9 and it has no such file, so its folder goes at once.
  auto use = store_.Use("kx");
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->Folder, comp("kx") + "/1.0");
  ASSERT_TRUE(*install(pending("kx", "1.1", serve("kx-1.1.zip", zipOf({{"f", "1.1"}})))));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", ".old-1.0-.unpack-111", ".use-1.0", "1.0", "1.1", "current"));
  use->Release();
}

TEST_F(StoreTest, ReinstallMovesTheOldFolderAside) {
  place("kx", "1.0", {{"f", "first"}});
  // No folder stands for 0.1, so Current gives nothing and Install goes on. With "current" naming
  // 1.0 it would return false as not newer.
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/current", "0.1\n").has_value());  // 1.0 on disk, not current
  ASSERT_TRUE(*install(pending("kx", "1.0", serve("kx-1.0.zip", zipOf({{"f", "second"}})))));
  EXPECT_EQ(*base::ReadFile(comp("kx") + "/1.0/f"), "second");
  bool aside = false;
  // The name ends with that of the random unpack folder, so only the prefix can be compared. The
  // folder is still there because the sweep runs before the move; a later install clears it.
  for (const auto& e : entries("kx")) aside |= e.rfind(".old-1.0-.unpack-", 0) == 0;
  EXPECT_TRUE(aside);
}

// A user profile named in Persian holds the store: installing, moving a
// version aside, sweeping leftovers and pruning old versions all find the
// folders under that very name.
TEST_F(StoreTest, AStoreUnderAFolderBeyondASCIIKeepsItsWholeLife) {
  // The folder name is given as UTF-8 bytes, so the test does not depend on the source file's
  // encoding.
  store_.Dir = dir_ + "/\xd8\xb9\xd9\x84\xdb\x8c/components";
  place("kx", "1.0", {{"f", "1.0"}});
  fs::create_directories(base::FsPath(comp("kx") + "/.unpack-def/v"));
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/.unpack-def/v/f", "x").has_value());
  ASSERT_TRUE(*install(pending("kx", "1.1", serve("kx-1.1.zip", zipOf({{"f", "1.1"}})))));
  // Pointing "current" back to 1.0 makes 1.1 newer again, so the next install finds its folder in
  // place and must move it aside.
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/current", "1.0\n").has_value());
  ASSERT_TRUE(*install(pending("kx", "1.1", serve("kx-1.1b.zip", zipOf({{"f", "again"}})))));
  EXPECT_EQ(*base::ReadFile(comp("kx") + "/1.1/f"), "again");
  // This install sweeps the folder moved aside before and prunes 1.0, keeping 1.1 as the version
  // to roll back to.
  ASSERT_TRUE(*install(pending("kx", "1.2", serve("kx-1.2.zip", zipOf({{"f", "1.2"}})))));
  EXPECT_EQ(store_.Current("kx"), "1.2");
  EXPECT_THAT(removed_, ElementsAre("kx 1.0"));
  EXPECT_THAT(entries("kx"), ElementsAre(".lock", "1.1", "1.2", "current"));
}

TEST_F(StoreTest, UseHoldsTheCurrentVersionAndLooksAgainWhenItWentAway) {
  EXPECT_EQ(store_.Use("kx").error().Text(), "component kx is not installed");
  place("kx", "1.0", {{"f", "1.0"}});
  place("kx", "1.1", {{"f", "1.1"}}, false);
  // A prune holds its probe on 1.0 while "current" still names it.
  auto probe = platform::FileLock::TryLock(comp("kx") + "/.use-1.0");
  ASSERT_TRUE(probe.has_value());
  std::optional<base::Result<InUse>> got;
  std::jthread user([&] { got = store_.Use("kx"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.has_value());  // waiting for the probe
  // From here the steps follow a switch and prune: "current" moves on, the folder goes, then its
  // lock file, and only then is the lock released. The waiting Use gets a lock on a file no longer
  // under that name, so it must read "current" again and take 1.1.
  ASSERT_TRUE(base::WritePrivate(comp("kx") + "/current", "1.1\n").has_value());
  fs::remove_all(comp("kx") + "/1.0");
  fs::remove(comp("kx") + "/.use-1.0");
  probe->Unlock();
  user.join();
  ASSERT_TRUE(got->has_value()) << got->error().Text();
  EXPECT_EQ((*got)->Folder, comp("kx") + "/1.1");
  // While used, 1.1 cannot be probed; once released it can.
  EXPECT_FALSE(platform::FileLock::TryLock(comp("kx") + "/.use-1.1").has_value());
  (*got)->Release();
  EXPECT_TRUE(platform::FileLock::TryLock(comp("kx") + "/.use-1.1").has_value());
}

// Uses the fixture only for its temporary folder.
class UnpackTest : public StoreTest {};

TEST_F(UnpackTest, UnsafeZipsAreRefusedBeforeAnyWrite) {
  std::vector<ZipItem> many;
  // One entry more than the 20,000 allowed; 0100644 is the mode of a regular file, so the count
  // alone is at fault.
  for (int i = 0; i < 20001; i++) many.push_back(ZipItem::Make("f" + std::to_string(i), "", 0100644, false));
  ZipItem huge = ZipItem::File("big", "x");
  // One byte over 1 GiB (1073741824), and only declared: the item really holds one byte, so the
  // refusal must come from the header.
  huge.declaredSize = 1073741825;
  ZipItem half = ZipItem::File("half1", "x");
  // Half of 1 GiB. Two of these make exactly 1 GiB, and the one byte of "ok" takes the sum over
  // the limit.
  half.declaredSize = 536870912;
  ZipItem half2 = half;
  half2.name = "half2";
  // The type bits 0010000 mark a fifo, which is neither a file, a folder nor a link.
  ZipItem fifo = ZipItem::Make("fifo", "", 0010644, false);
  struct {
    const char* name;
    std::vector<ZipItem> items;
  } cases[] = {
      {"parent step", {ZipItem::File("ok", "1"), ZipItem::File("a/../../evil", "x")}},
      {"backslash parent", {ZipItem::File("ok", "1"), ZipItem::File("..\\evil", "x")}},
      {"leading slash", {ZipItem::File("ok", "1"), ZipItem::File("/etc/evil", "x")}},
      {"drive colon", {ZipItem::File("ok", "1"), ZipItem::File("c:/evil", "x")}},
      {"link", {ZipItem::File("ok", "1"), ZipItem::Link("ln", "/etc/passwd")}},
      {"device", {ZipItem::File("ok", "1"), fifo}},
      {"file named as the folder", {ZipItem::File("ok", "1"), ZipItem::File("./", "x")}},
      {"20,001 entries", many},
      {"file over 1 GiB", {ZipItem::File("ok", "1"), huge}},
      {"sum over 1 GiB", {ZipItem::File("ok", "1"), half, half2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = dir_ + "/c.zip";
    ASSERT_TRUE(testing::WriteZip(zip, c.items).has_value());
    auto st = Unpack(zip, dir_ + "/out");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrUnsafeZip)) << st.error().Text();
    // Most cases begin with a harmless "ok" entry, so unpacking entry by entry would leave a
    // folder here. Its absence shows that the whole list is checked first.
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
  }
}

TEST_F(UnpackTest, DamagedAndUnreadableZips) {
  std::string zip = dir_ + "/c.zip";
  ZipItem bad = ZipItem::File("lib/x.dll", std::string(5000, 'd'));
  // The data is whole but the recorded checksum does not match it, so the fault shows only once
  // the entry is read.
  bad.crc = 1;
  ASSERT_TRUE(testing::WriteZip(zip, {bad}).has_value());
  auto damaged = Unpack(zip, dir_ + "/out");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(damaged.error().Text(), ::testing::StartsWith("lib/x.dll in the component is damaged: "));
  ZipItem longer = ZipItem::File("y", std::string(5000, 'y'));
  // The entry declares 10 bytes but holds 5000, and must fail rather than be cut short or written
  // in full.
  longer.declaredSize = 10;
  ASSERT_TRUE(testing::WriteZip(zip, {longer}).has_value());
  EXPECT_FALSE(Unpack(zip, dir_ + "/out2").has_value());
  ASSERT_TRUE(base::WritePrivate(zip, "not a zip").has_value());
  EXPECT_THAT(Unpack(zip, dir_ + "/out3").error().Text(), ::testing::StartsWith("the component is not a readable zip: "));
  // A clean zip with folder entries, "./" and backslashes unpacks.
  ASSERT_TRUE(testing::WriteZip(zip, {ZipItem::Folder("./"), ZipItem::Folder("bin/"), ZipItem::File("bin\\kx", "k", true),
                                      ZipItem::File("./doc/a.txt", "a")})
                  .has_value());
  ASSERT_TRUE(Unpack(zip, dir_ + "/out4").has_value());
  // The entry was named with a backslash, which Unpack treats as a folder separator.
  EXPECT_EQ(*base::ReadFile(dir_ + "/out4/bin/kx"), "k");
  EXPECT_EQ(*base::ReadFile(dir_ + "/out4/doc/a.txt"), "a");
}

}  // namespace
}  // namespace ombix::components
