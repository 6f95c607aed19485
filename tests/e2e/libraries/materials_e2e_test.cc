// The material library against nginx over TLS: whole synchronisations of
// manifests signed with the openssl command, textures from the site's
// folder, and the loop's retry on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "libsite.h"
#include "materials/materials.h"
#include "models/library_testutil.h"

namespace ombix::materials {
namespace {

using namespace std::chrono_literals;
using json = base::json::Value;
using models::testing::SHA256Hex;
namespace fs = std::filesystem;

// The defaults make a valid material; a test passes only the colour or opacity it wants to try.
json material(const std::string& color = "#336699", double opacity = 1) {
  return {{"name", "Plaster"}, {"name_fa", "گچ"}, {"category", "wall"}, {"color", color},
          {"opacity", opacity}, {"roughness", 0.8}, {"metalness", 0}};
}

class MaterialsE2E : public ::testing::Test {
 protected:
  // The site must be up before make(), which takes its address, key and fetcher from it.
  void SetUp() override {
    auto s = ombix::testing::LibrarySite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    lib = std::move(*s);
    cache = make();
  }
  // Each cache made here works on the same folder, so a second one starts from what the first left
  // on disk, as after a restart.
  std::shared_ptr<Cache> make() {
    auto c = New(lib->Site().URL("/materials/"), dir / "materials", lib->KeyText(), lib->Fetcher());
    EXPECT_TRUE(c);
    if (c) c->TTL = 0s;  // every sync asks the site
    return c;
  }
  json manifest(const std::string& version, json materials) {
    return {{"format", 1}, {"version", version}, {"materials", std::move(materials)}};
  }
  // Adds a texture of body to material id of m, and serves it.
  void texture(json& m, const std::string& id, const std::string& body) {
    // The manifest's path is relative to the library, such as 1.0.0/oak.jpg; the served name needs
    // "materials/" in front. Since this changes m, it has to run before m is published.
    const std::string path = m["version"].get<std::string>() + "/" + id + ".jpg";
    m["materials"][id]["texture"] = {{"path", path}, {"sha256", SHA256Hex(body)}, {"bytes", body.size()},
                                     {"size_mm", {1000, 500}}};
    ASSERT_TRUE(lib->Site().Put("materials/" + path, body).has_value());
  }
  void publish(const std::string& text) { ASSERT_TRUE(lib->PutSigned("materials/materials.json", text).has_value()); }
  void publish(const json& m) { publish(std::string(m.dump())); }
  // A string literal converts equally well to a string and to JSON, so without this overload such
  // a call would be ambiguous.
  void publish(const char* text) { publish(std::string(text)); }
  // A missing index reads as JSON null instead of making the parser throw.
  json index() { return json::parse(base::ReadFile(cache->IndexPath()).value_or("null")); }

  ombix::testing::TempDir dir;
  std::unique_ptr<ombix::testing::LibrarySite> lib;
  std::shared_ptr<Cache> cache;
};

TEST_F(MaterialsE2E, CountsColoursAndOpacityFollowTheRules) {
  json many = json::object();
  // This makes m0 to m500, one above the limit; dropping m500 leaves exactly the 500 that are
  // allowed.
  for (int i = 0; i < 501; ++i) many["m" + std::to_string(i)] = material();
  json five00 = many;
  five00.erase("m500");

  struct Case {
    const char* what;
    json materials;
    bool ok;
  };
  // The case with "oak" must stay last, because the checks after the loop read the index it
  // leaves.
  const Case cases[] = {
      {"no materials", json::object(), false},
      {"501 materials", many, false},
      {"opacity 0", {{"clear", material("#000000", 0)}}, false},
      {"opacity above 1", {{"clear", material("#000000", 1.01)}}, false},
      {"colour of five digits", {{"odd", material("#12345")}}, false},
      {"500 materials", five00, true},
      {"upper-case colour, opacity 1", {{"oak", material("#A1B2C3", 1)}}, true},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty folder and a new cache. Otherwise a refused manifest would
    // leave the previous case's version in use, and the checks for an empty version and no index
    // would fail.
    fs::remove_all(dir / "materials");
    cache = make();
    publish(manifest("1.0.0", c.materials));
    auto [r, err] = cache->Sync(base::Context::Background());
    if (!c.ok) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->Text(), "the material manifest is malformed") << c.what;
      EXPECT_EQ(r.Version, "") << c.what;
      EXPECT_FALSE(base::FileExists(cache->IndexPath())) << c.what;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err->Text();
    EXPECT_EQ(r.Materials, static_cast<int>(c.materials.size())) << c.what;
    EXPECT_EQ(index()["materials"].size(), c.materials.size()) << c.what;
  }
  // Colours are put in lower case on their way into the index: #A1B2C3 becomes #a1b2c3.
  EXPECT_EQ(index()["materials"]["oak"]["color"], "#a1b2c3");
  EXPECT_EQ(index()["materials"]["oak"]["opacity"], 1);
}

TEST_F(MaterialsE2E, PalettesAreCopiedWhenTheManifestHasThem) {
  publish(R"({"format":1,"version":"1.0.0","materials":{"oak":{"color":"#000000","opacity":1}}})");
  ASSERT_FALSE(cache->Sync(base::Context::Background()).second);
  EXPECT_FALSE(index().contains("palettes"));
  // The version is the same as before, so the index must follow the manifest's content and not
  // just its version. An empty palettes object is kept, distinct from none.
  publish(R"({"format":1,"version":"1.0.0","palettes":{},"materials":{"oak":{"color":"#000000","opacity":1}}})");
  ASSERT_FALSE(cache->Sync(base::Context::Background()).second);
  EXPECT_EQ(index()["palettes"], json::object());
}

TEST_F(MaterialsE2E, ATextureChangedOnDiskIsFetchedAgain) {
  json m = manifest("1.0.0", {{"oak", material()}, {"tile", material()}});
  texture(m, "oak", std::string(100000, 'o'));
  texture(m, "tile", std::string(50000, 't'));
  publish(m);
  auto [first, err] = cache->Sync(base::Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(first.Textures, 2);
  const std::string oak = dir / "materials/1.0.0/oak.jpg";
  EXPECT_EQ(index()["materials"]["oak"]["texture"]["path"], fs::absolute(oak).string());

  // The replacement has the same 100000 bytes in length, so only the hash can show that the file
  // changed.
  ASSERT_TRUE(base::WritePrivate(oak, std::string(100000, 'x')).has_value());
  // What the add-ins see while the texture travels.
  json during;
  auto inner = lib->Fetcher();
  // Reads the index at the moment the oak texture is asked for, before the real fetch begins. If
  // oak were never fetched, during would stay null and the tile check below would fail.
  cache->Fetch = [&](const base::ContextPtr& ctx, const std::string& url) {
    if (url.ends_with("/oak.jpg")) during = index();
    return inner(ctx, url);
  };
  auto [second, err2] = cache->Sync(base::Context::Background());
  ASSERT_FALSE(err2);
  // The index drops a texture whose file no longer matches before fetching it again, so a reader
  // is not sent to the wrong bytes; tile, still intact, stays listed.
  EXPECT_FALSE(during["materials"]["oak"].contains("texture"));
  EXPECT_TRUE(during["materials"]["tile"].contains("texture"));
  EXPECT_TRUE(index()["materials"]["oak"].contains("texture"));
  EXPECT_EQ(base::ReadFile(oak).value(), std::string(100000, 'o'));
  EXPECT_EQ(second.Textures, 2);
}

TEST_F(MaterialsE2E, ABadFetchedManifestLeavesTheOlderOneInUseAndIsReported) {
  json m = manifest("1.0.0", {{"oak", material()}});
  texture(m, "oak", "oak texture");
  publish(m);
  ASSERT_FALSE(cache->Sync(base::Context::Background()).second);

  // This one is signed properly and fails only on its opacity of 0; its higher version shows which
  // manifest each result came from.
  json bad = manifest("1.1.0", {{"oak", material("#000000", 0)}});
  publish(bad);
  for (auto c : {cache, make()}) {  // in memory, and from disk after a restart
    auto [r, err] = c->Sync(base::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "the material manifest is malformed");
    // Sync returns a result along with the error, and the result describes the library still in
    // use.
    EXPECT_EQ(r.Version, "1.0.0");
    EXPECT_EQ(r.Textures, 1);
    EXPECT_EQ(index()["version"], "1.0.0");
  }
  // A manifest whose signature fails is treated the same way.
  ASSERT_TRUE(lib->Site().Put("materials/materials.json", m.dump(2)).has_value());
  // Only the manifest was replaced. The signature beside it still belongs to the 1.1.0 text, so
  // good content does not help.
  auto [r, err] = cache->Sync(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "the update manifest's signature is not valid");
  EXPECT_EQ(r.Version, "1.0.0");
}

TEST_F(MaterialsE2E, AStartWithoutTheLibraryRetriesSoonAndWritesTheIndexOnceItIsThere) {
  base::FakeClock clock;
  cache->Timer = &clock;
  // A TTL far from the retry delay makes the two kinds of sleep easy to tell apart.
  cache->TTL = 6h;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The callback runs on the loop's thread. The lock and the list are declared before that thread,
  // so they outlive it.
  std::mutex mu;
  std::vector<std::optional<base::Error>> errors;
  std::jthread run([&] {
    cache->Run(ctx, [&](const Result&, const std::optional<base::Error>& e) {
      std::lock_guard l(mu);
      errors.push_back(e);
    });
  });
  // Once the loop sleeps, its first sync is over, so the missing index is a settled result and not
  // just an early look.
  ASSERT_EQ(clock.WaitForSleepers(1), 1);
  EXPECT_FALSE(base::FileExists(cache->IndexPath()));
  publish(manifest("1.0.0", {{"oak", material()}}));
  clock.Advance(5min);
  // Allows up to 500 * 10 ms, 5 s of real time, for the second sleep, which the loop enters only
  // after the second sync. Cancelling sooner could cut that sync off.
  for (int i = 0; i < 500 && clock.Sleeps().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(clock.WaitForSleepers(1), 1);
  ctx->Cancel();
  run.join();
  // A failed sync is retried after five minutes; a good one waits the whole TTL.
  EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(5min, 6h));
  EXPECT_EQ(index()["version"], "1.0.0");
  std::lock_guard l(mu);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0]);
  EXPECT_FALSE(errors[1]);
}

}  // namespace
}  // namespace ombix::materials
