// The model library against nginx over TLS: manifests signed with the
// openssl command, files served from the site's folder, nginx's access log
// as the record of what the cache asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "libsite.h"
#include "models/library_testutil.h"
#include "models/models.h"
#include "update/errors.h"

namespace ombix::models {
namespace {

using json = base::json::Value;
using testing::SHA256Hex;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// A missing folder gives an empty list instead of an exception. The order is whatever the file
// system returns, so lists of several names are compared unordered.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Every file under dir with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Keyed by full path, so two snapshots are equal only when the same files hold the same bytes.
  // Empty folders do not count.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out[e.path().string()] = base::ReadFile(e.path().string()).value_or("");
  }
  return out;
}

// The generator's sequence is fixed for a given seed, so each run gets the same bytes. They can
// include zeros and line breaks, which a text-mode copy would spoil.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ModelsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ombix::testing::LibrarySite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    lib = std::move(*s);
    cache = New(lib->Site().URL("/models/"), dir / "models", lib->KeyText(), lib->Fetcher());
    ASSERT_TRUE(cache);
  }

  // Publishes version with the given model files (kind to body).
  json publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::string& id = "sofa_3") {
    json m = {{"format", 1}, {"version", version}, {"models", json::object()}};
    // Inside this function the name hides the fs namespace alias.
    json fs = json::object();
    for (const auto& [kind, body] : files) {
      const std::string path = version + "/" + id + "." + kind;
      fs[kind] = {{"path", path}, {"sha256", SHA256Hex(body)}, {"bytes", body.size()}};
      EXPECT_TRUE(lib->Site().Put("models/" + path, body).has_value());
    }
    // The model's identity is a hash of its id and version, here "sofa_31.0.0", and not of any
    // file. A pin is therefore compared with something other than the file hashes.
    m["models"][id] = {{"piece", "sofa"}, {"size_m", {2.1, 0.9, 0.8}}, {"sha256", SHA256Hex(id + version)}, {"files", fs}};
    // The manifest goes up after the files it names, so it does not point at something not yet
    // served.
    put(m);
    return m;
  }
  void put(const json& m) { ASSERT_TRUE(lib->PutSigned("models/models.json", m.dump(1)).has_value()); }

  // Reads the log from its start each time, so the counts add up over a test and an unchanged
  // count means no new request.
  std::vector<std::string> uris() {
    std::vector<std::string> out;
    for (const auto& r : lib->Site().Requests(0, std::chrono::milliseconds(200))) out.push_back(r.uri);
    return out;
  }
  base::Result<std::string> path(const std::string& app, const std::string& pin = "", const std::string& id = "sofa_3") {
    return cache->Path(base::Context::Background(), id, app, pin);
  }

  ombix::testing::TempDir dir;
  std::unique_ptr<ombix::testing::LibrarySite> lib;
  std::shared_ptr<Cache> cache;
  const std::string obj = randomBytes(300000, 1), mtl = "newmtl oak\nKd 0.6 0.4 0.2\n", dae = randomBytes(5000, 2);
};

TEST_F(ModelsE2E, RhinoGetsItsMaterialFileFirstAndOnlyTheMeshIsIndexedOnce) {
  publish("1.0.0", {{"obj", obj}, {"mtl", mtl}, {"dae", dae}});
  auto got = path("rhino");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, dir / "models/1.0.0/sofa_3.obj");
  EXPECT_EQ(base::ReadFile(*got).value(), obj);
  EXPECT_EQ(base::ReadFile(dir / "models/1.0.0/sofa_3.mtl").value(), mtl);
  // The dae file is published too but not asked for, since Rhino does not need it. The material
  // file comes before the mesh, so a mesh that has arrived already has its materials beside it.
  EXPECT_THAT(uris(), ::testing::ElementsAre("/models/models.json", "/models/models.json.sig",
                                             "/models/1.0.0/sofa_3.mtl", "/models/1.0.0/sofa_3.obj"));
  auto index = ParseIndex(base::ReadFile(cache->IndexPath()).value());
  ASSERT_TRUE(index);
  const Entry& e = index->Models.at("sofa_3");
  // The index names the mesh alone, by absolute path and with its own hash; the material file is
  // found next to it.
  EXPECT_THAT(e.Files, ::testing::ElementsAre(::testing::Pair("rhino", fs::absolute(*got).string())));
  EXPECT_THAT(e.Hashes, ::testing::ElementsAre(::testing::Pair("rhino", SHA256Hex(obj))));

  ASSERT_TRUE(path("rhino").has_value());
  EXPECT_EQ(uris().size(), 4u) << "the same call again asks nothing";
}

TEST_F(ModelsE2E, APinMustEqualTheModelsIdentityExactlyEvenWithTheFileOnDisk) {
  json m = publish("1.0.0", {{"dae", dae}});
  const std::string identity = m["models"]["sofa_3"]["sha256"];
  ASSERT_TRUE(path("sketchup", identity).has_value());
  std::string upper = identity;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first pin is the right hash in capitals, the second a well-formed hash of something else.
  // Both are refused, so the comparison is on the exact text.
  for (const std::string& pin : {upper, SHA256Hex("another model")}) {
    auto got = path("sketchup", pin);
    ASSERT_FALSE(got.has_value()) << pin;
    EXPECT_EQ(got.error().Text(), "the model in the library is not the one the call pinned");
  }
  EXPECT_TRUE(base::FileExists(dir / "models/1.0.0/sofa_3.dae"));
}

TEST_F(ModelsE2E, AManifestThatFailsItsChecksOrSignatureChangesNothingOnDisk) {
  json good = publish("1.0.0", {{"dae", dae}});
  ASSERT_TRUE(path("sketchup").has_value());
  // The snapshot covers the stored manifest, its signature and the index as well as the model
  // file.
  const auto before = tree(dir.path());
  // With no lifetime left, each call asks the site again; otherwise the good manifest held in
  // memory would answer and the bad ones would not be read.
  cache->TTL = std::chrono::seconds(0);

  // Returns a reference into the manifest, so the changes below write through to it.
  auto file = [](json& m) -> json& { return m["models"]["sofa_3"]["files"]["dae"]; };
  for (auto change : std::vector<std::function<void(json&)>>{
           [&](json& m) { file(m)["path"] = "1.0.1/sofa_3.dae"; },
           [&](json& m) { file(m)["bytes"] = 0; },
           [&](json& m) { file(m)["bytes"] = kMaxFileBytes + 1; },
       }) {
    // Each round starts from the good manifest and so has one fault: a path in another version's
    // folder, a size of 0, or a size one above the limit. put() signs it correctly, which leaves
    // the field checks to refuse it.
    json bad = good;
    change(bad);
    put(bad);
    auto got = path("sketchup");
    // The call fails even though a good file is on disk: a bad manifest from the site is an error,
    // unlike a site that cannot be reached.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "the model manifest is malformed");
    EXPECT_EQ(tree(dir.path()), before);
  }

  // Bytes changed after signing: the signature error, unchanged.
  ASSERT_TRUE(lib->PutSigned("models/models.json", good.dump(1)).has_value());
  // The JSON is the same and only its indentation differs, which is enough because the signature
  // covers the bytes.
  ASSERT_TRUE(lib->Site().Put("models/models.json", good.dump(2)).has_value());
  auto got = path("sketchup");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(update::ErrBadSignature)) << got.error().Text();
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(ModelsE2E, WithTheSiteDownTheVerifiedCopyServesWhatIsOnDisk) {
  publish("1.0.0", {{"dae", dae}, {"obj", obj}, {"mtl", mtl}});
  ASSERT_TRUE(path("sketchup").has_value());
  lib->Stop();

  // A new cache on the same folder has nothing in memory, so it must work from the manifest and
  // signature stored on disk.
  auto offline = New(cache->Base, cache->Dir, lib->KeyText(), lib->Fetcher());
  auto got = offline->Path(base::Context::Background(), "sofa_3", "sketchup", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(base::ReadFile(*got).value(), dae);
  // A file that never came cannot come now.
  EXPECT_FALSE(offline->Path(base::Context::Background(), "sofa_3", "rhino", "").has_value());
}

TEST_F(ModelsE2E, ANewLibraryVersionRemovesTheOldFolderAndIndex) {
  publish("1.0.0", {{"dae", dae}});
  ASSERT_TRUE(path("sketchup").has_value());
  // The new manifest lists chair_9 only, so sofa_3 is gone from the library along with its old
  // version.
  publish("1.1.0", {{"dae", dae + "v2"}}, "chair_9");
  cache->TTL = std::chrono::seconds(0);
  EXPECT_TRUE(path("sketchup").error().Is(ErrNoSuchModel));
  // The clean-up happens on taking in the new manifest, even though the call itself finds no
  // model. The index returns only with the next file fetched, as the last check shows.
  EXPECT_THAT(names(dir / "models"), UnorderedElementsAre("models.json", "models.json.sig"));
  ASSERT_TRUE(path("sketchup", "", "chair_9").has_value());
  EXPECT_THAT(names(dir / "models"), UnorderedElementsAre("1.1.0", "models.json", "models.json.sig", "index.json"));
}

TEST_F(ModelsE2E, AServedFileThatDiffersIsRefusedAndTheGoodOneStays) {
  publish("1.0.0", {{"dae", dae}});
  ASSERT_TRUE(path("sketchup").has_value());
  // Published as before, served otherwise; the file on disk no longer
  // matches either, so the cache must fetch it.
  ASSERT_TRUE(lib->Site().Put("models/1.0.0/sofa_3.dae", dae.substr(1) + "!").has_value());
  const std::string local = dir / "models/1.0.0/sofa_3.dae";
  ASSERT_TRUE(base::WritePrivate(local, "damaged").has_value());
  auto got = path("sketchup");
  ASSERT_FALSE(got.has_value());
  // The served body drops one byte and gains another, so it still has the stated 5000 bytes and
  // only the hash can refuse it.
  EXPECT_EQ(got.error().Text(), "a downloaded model does not match the manifest");
  EXPECT_EQ(base::ReadFile(local).value(), "damaged") << "what lay there stays";
  EXPECT_THAT(names(dir / "models/1.0.0"), ::testing::ElementsAre("sofa_3.dae")) << "no temporary file";
}

}  // namespace
}  // namespace ombix::models
