/*
 * Exercises the model cache end to end against a signed library served from memory, with a fake
 * clock and a temporary folder. A test builds a manifest as JSON, may change it, then publishes
 * it; publishing signs the text as it stands at that moment, so edits must come first. Calls then
 * go through Path or Prefetch, and the checks look at the result, the requests that reached the
 * server and what lies on disk, above all the index. The last test checks construction alone.
 */
#include "models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "edsigner.h"
#include "models/library_testutil.h"
#include "update/errors.h"
#include "update/memory_fetcher.h"
#include "support.h"

namespace ombix::models {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = base::json::Value;
using testing::SHA256Hex;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// File paths are appended to this directly, so the slash at the end is needed.
const std::string kBase = "https://lib.test/models/";

// A folder that does not exist gives an empty list, because the error code overload does not
// throw. The order of the names is unspecified, so compare them without regard to order.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Gives each test its own signer, server, clock and folder, so nothing carries over from one test
// to the next.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem.SetPiece(1 << 16);
    // The cache gets the public key of the same signer that publish uses, and a "models" folder
    // that does not exist yet. An empty listing of dir therefore shows that the cache wrote
    // nothing.
    cache = New(kBase, dir + "/models", models::testing::KeyText(signer.Pub()), mem.AsFetcher());
    ASSERT_TRUE(cache);
    cache->Now = [this] { return clock.Now(); };
  }
  void TearDown() override { fs::remove_all(dir); }

  // A manifest of version with the model chair_01 in the given kinds, each
  // file's body being its kind and the version.
  json manifest(const std::string& version, std::vector<std::string> kinds = {"dae"}, const std::string& id = "chair_01") {
    json m = {{"format", 1}, {"version", version}, {"models", json::object()}};
    addModel(m, id, kinds);
    return m;
  }
  // Reads the version out of m, so that must be set first. Calling it again with another id adds a
  // second model to the same manifest.
  void addModel(json& m, const std::string& id, std::vector<std::string> kinds) {
    const std::string version = m["version"];
    json files = json::object();
    for (const auto& k : kinds) {
      std::string body = body_(version, id, k);
      // Hash and size come from the very text publish serves. For "dae of chair_01 1.2.0" the size
      // is 21.
      files[k] = {{"path", version + "/" + id + "." + k}, {"sha256", SHA256Hex(body)}, {"bytes", body.size()}};
    }
    // The model's own hash is simply that of its id, so a test can work out a matching pin without
    // reading the manifest.
    m["models"][id] = {{"piece", "chair"},      {"tags", {"seat"}}, {"size_m", {0.5, 0.55, 0.9}},
                       {"sha256", SHA256Hex(id)}, {"files", files}};
  }
  // The version is part of the text, so the same model has a different file hash in each version.
  static std::string body_(const std::string& version, const std::string& id, const std::string& kind) {
    return kind + " of " + id + " " + version;
  }
  // Serves m signed, and the bodies of its files.
  void publish(const json& m) {
    // The text is dumped once, because the signature must cover exactly the bytes that are served.
    std::string text = m.dump();
    mem.Serve(kBase + "models.json", text);
    mem.Serve(kBase + "models.json.sig", signer.Sign(text) + "\n");
    for (const auto& [id, model] : m["models"].items()) {
      for (const auto& [kind, f] : model["files"].items()) {
        // The body is worked out anew from version, id and kind, not from the entry's hash or
        // size. A test that alters those two fields still has the original body served.
        mem.Serve(kBase + f["path"].get<std::string>(), body_(m["version"], id, kind));
      }
    }
  }
  // A missing index file is read as empty text, which gives no index rather than an error.
  std::optional<Index> index() { return ParseIndex(base::ReadFile(cache->IndexPath()).value_or("")); }
  base::Result<std::string> path(const std::string& id = "chair_01", const std::string& app = "sketchup",
                                 const std::string& pin = "") {
    return cache->Path(base::Context::Background(), id, app, pin);
  }

  std::string dir = base::MakeTempDir("models").value();
  update::MemoryFetcher mem;
  ombix::testing::EdSigner signer;
  base::FakeClock clock;
  // Declared last so that it is destroyed first: its clock function and fetcher reach into the
  // members above.
  std::shared_ptr<Cache> cache;
};

TEST_F(ModelsTest, TheIndexIsWrittenOneBlankDeepInRecordOrder) {
  // Only the "dae" is asked for below, yet the block name comes from the "dxf" entry. The index
  // must carry it all the same, while "files" and "hashes" list just the program that was served.
  json m = manifest("1.2.0", {"dae", "dxf"});
  m["models"]["chair_01"]["files"]["dxf"]["block"] = "CHAIR_01";
  m["models"]["chair_01"]["source"] = {{"licence", "CC-BY-4.0"}, {"attribution_required", true}, {"credit", "A & B"}};
  publish(m);
  auto got = path();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The index names the file by its absolute path in the system's spelling,
  // as a JSON text.
  std::string local = base::json::Write(fs::absolute(dir + "/models/1.2.0/chair_01.dae").lexically_normal().string());
  // Takes off the quotes that the JSON writer put round the text and keeps its escapes, which
  // matter where paths contain backslashes.
  local = local.substr(1, local.size() - 2);
  EXPECT_EQ(*got, dir + "/models/1.2.0/chair_01.dae");
  // This is the hash of the file's content, not the model's identity hash, which the index holds
  // separately as "sha256".
  const std::string sha = SHA256Hex("dae of chair_01 1.2.0");
  // Compared byte for byte: one blank of indent per level, an ampersand written as an escape, no
  // tags and no newline at the end.
  EXPECT_EQ(base::ReadFile(cache->IndexPath()).value(),
            "{\n \"format\": 1,\n \"version\": \"1.2.0\",\n \"models\": {\n  \"chair_01\": {\n   \"piece\": \"chair\",\n"
            "   \"size_m\": [\n    0.5,\n    0.55,\n    0.9\n   ],\n   \"sha256\": \"" +
                SHA256Hex("chair_01") + "\",\n   \"files\": {\n    \"sketchup\": \"" + local +
                "\"\n   },\n   \"hashes\": {\n    \"sketchup\": \"" + sha +
                "\"\n   },\n   \"block\": \"CHAIR_01\",\n   \"credit\": {\n    \"attribution_required\": true,\n"
                "    \"licence\": \"CC-BY-4.0\",\n    \"text\": \"A \\u0026 B\"\n   }\n  }\n }\n}");
  // The mode is checked only where the system reports one: 0600 lets just the owner read and write
  // the file, 0700 does the same for the folder.
  if (auto mode = ombix::testing::PosixMode(cache->IndexPath())) {
    EXPECT_EQ(*mode, 0600u);
  }
  if (auto mode = ombix::testing::PosixMode(dir + "/models/1.2.0")) {
    EXPECT_EQ(*mode, 0700u);
  }
}

TEST_F(ModelsTest, CreditsKeepTheirFlagAndDropOverlongTexts) {
  struct Case {
    std::optional<json> source;
    std::optional<Credit> want;
  };
  // Both texts sit exactly on their limits and must be kept; the third case adds one character to
  // each, making 2001 and 65, and both must be dropped whole rather than cut short.
  const std::string credit2000(2000, 'c'), licence64(64, 'l');
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {json{{"licence", licence64}, {"attribution_required", true}, {"credit", credit2000}}, Credit{true, licence64, credit2000}},
      {json{{"licence", licence64 + "l"}, {"attribution_required", true}, {"credit", credit2000 + "c"}}, Credit{true, "", ""}},
      {json{{"licence", "CC0"}}, Credit{false, "CC0", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // A fresh id per case, with the version unchanged, lets the entries gather in one index. The
    // check after the loop relies on this: it looks for the credit of "piece_2" after "piece_3"
    // has been recorded.
    std::string id = "piece_" + std::to_string(n++);
    json m = manifest("1.0.0", {"dae"}, id);
    if (c.source) m["models"][id]["source"] = *c.source;
    publish(m);
    // The clock stands still here, so without a zero TTL the manifest of the case before would
    // still be trusted and the new id would not be found.
    cache->TTL = 0s;
    ASSERT_TRUE(path(id).has_value());
    auto e = index()->Models.at(id);
    ASSERT_EQ(e.Credit.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(e.Credit->AttributionRequired, c.want->AttributionRequired);
    EXPECT_EQ(e.Credit->Licence, c.want->Licence);
    EXPECT_EQ(e.Credit->Text, c.want->Text);
  }
  // The flag is written even when both texts are left out.
  EXPECT_THAT(base::ReadFile(cache->IndexPath()).value(),
              ::testing::HasSubstr("\"credit\": {\n    \"attribution_required\": true\n   }"));
}

TEST_F(ModelsTest, RequestsWithNothingToPrepareOrThatCannotBeServed) {
  // The library is up and has the model, so an empty request list at the end shows that the cache
  // settled these cases by itself.
  publish(manifest("1.0.0"));
  struct Case {
    std::string app, raw, err;
  };
  // An empty err means success with nothing to do. An id of the wrong form is refused before any
  // download, and the error quotes it with its newline escaped, so the message stays on one line.
  const Case cases[] = {
      {"sketchup", "not json", ""},
      {"sketchup", R"({"tool":"place_component","args":{}})", ""},
      {"sketchup", R"({"tool":"place_component","args":{"model":{"id":""}}})", ""},
      {"sketchup", R"({"tool":"place_component","args":{"model":{"id":"Chair_01"}}})",
       R"(the model library has no such model: "Chair_01")"},
      {"sketchup", R"({"tool":"place_component","args":{"model":{"id":"a\nb"}}})",
       R"(the model library has no such model: "a\nb")"},
      {"revit", R"({"tool":"place_component","args":{"model":{"id":"chair_01"}}})", "no model format for this app"},
  };
  for (const auto& c : cases) {
    auto st = cache->Prefetch(base::Context::Background(), c.app, c.raw, 20s);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.raw;
    } else {
      ASSERT_FALSE(st.has_value()) << c.raw;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
  EXPECT_TRUE(mem.Requests().empty()) << "none of them asks the server";
  EXPECT_FALSE(base::FileExists(cache->IndexPath()));
}

TEST_F(ModelsTest, AManifestThatBreaksARuleIsMalformedAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // Returns a reference, so the cases edit the manifest in place; a copy would leave it valid.
  auto file = [](json& m) -> json& { return m["models"]["chair_01"]["files"]["dae"]; };
  const Case cases[] = {
      {"format 2", [](json& m) { m["format"] = 2; }},
      {"format missing", [](json& m) { m.erase("format"); }},
      {"version of two numbers", [](json& m) { m["version"] = "1.0"; }},
      {"path of another version", [&](json& m) { file(m)["path"] = "1.0.1/chair_01.dae"; }},
      {"path of another kind", [&](json& m) { file(m)["path"] = "1.0.0/chair_01.obj"; }},
      {"path leaving the folder", [&](json& m) { file(m)["path"] = "1.0.0/../chair_01.dae"; }},
      {"bytes 0", [&](json& m) { file(m)["bytes"] = 0; }},
      {"bytes 16 MiB + 1", [&](json& m) { file(m)["bytes"] = kMaxFileBytes + 1; }},
      {"bytes not whole", [&](json& m) { file(m)["bytes"] = 20.5; }},
      {"file hash in upper case", [&](json& m) { file(m)["sha256"] = std::string(64, 'A'); }},
      {"model hash too short", [](json& m) { m["models"]["chair_01"]["sha256"] = "abc"; }},
      {"id with a capital", [](json& m) { m["models"]["Chair"] = m["models"]["chair_01"]; }},
      {"piece not a text", [](json& m) { m["models"]["chair_01"]["piece"] = 3; }},
  };
  for (const auto& c : cases) {
    json m = manifest("1.0.0");
    c.change(m);
    // Signing happens after the change, so the signature holds and the refusal must come from the
    // manifest rules.
    publish(m);
    auto got = path();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().Is(ErrMalformed)) << c.what << ": " << got.error().Text();
    EXPECT_TRUE(names(dir).empty()) << c.what;
  }
  // The limits themselves are allowed; a model without "sha256" too.
  json m = manifest("1.0.0");
  file(m)["bytes"] = kMaxFileBytes;
  m["models"]["chair_01"].erase("sha256");
  // Parsed directly instead of published: the served body is 21 bytes long, so a download could
  // not match a stated size of 16777216.
  EXPECT_TRUE(ParseManifest(m.dump()).has_value());
}

TEST_F(ModelsTest, AModelWithoutAnIdentityServesUnpinnedCallsOnly) {
  json m = manifest("1.0.0");
  m["models"]["chair_01"]["sha256"] = "";
  publish(m);
  EXPECT_TRUE(path().has_value());
  // This pin is the hash the model would normally have. With an empty identity there is nothing to
  // match it against, so the call must fail rather than pass unchecked.
  auto pinned = path("chair_01", "sketchup", SHA256Hex("chair_01"));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().Text(), "the model in the library is not the one the call pinned");
  EXPECT_EQ(index()->Models.at("chair_01").SHA256, "");
}

TEST_F(ModelsTest, TheManifestIsTrustedForItsTimeThenAskedForAgainAndOfflineTheLastOneServes) {
  publish(manifest("1.0.0"));
  ASSERT_TRUE(path().has_value());
  EXPECT_EQ(mem.Requests().size(), 3u);  // manifest, signature, file
  clock.Advance(59min);
  ASSERT_TRUE(path().has_value());
  EXPECT_EQ(mem.Requests().size(), 3u) << "within the hour nothing is asked";
  // Now 61 minutes after the fetch, just past the TTL of one hour.
  clock.Advance(2min);
  ASSERT_TRUE(path().has_value());
  EXPECT_EQ(mem.Requests().size(), 5u) << "the manifest again, the file from disk";

  // Offline: the manifest in memory serves, and every call asks again.
  mem.Fail(kBase + "models.json", base::Error("connection refused"));
  clock.Advance(2h);
  ASSERT_TRUE(path().has_value());
  ASSERT_TRUE(path().has_value());
  // Two more than before: each call tries the manifest once, fails, and does not go on to the
  // signature. Falling back on the copy in memory does not renew its hour.
  EXPECT_EQ(mem.Requests().size(), 7u);

  // A new run offline: the verified copy on disk serves and is trusted for the hour.
  auto again = New(kBase, dir + "/models", models::testing::KeyText(signer.Pub()), mem.AsFetcher());
  again->Now = [this] { return clock.Now(); };
  ASSERT_TRUE(again->Path(base::Context::Background(), "chair_01", "sketchup", "").has_value());
  ASSERT_TRUE(again->Path(base::Context::Background(), "chair_01", "sketchup", "").has_value());
  EXPECT_EQ(mem.Requests().size(), 8u);

  // Without a copy on disk the fetch error is the result.
  fs::remove(dir + "/models/models.json.sig");
  auto fresh = New(kBase, dir + "/models", models::testing::KeyText(signer.Pub()), mem.AsFetcher());
  auto got = fresh->Path(base::Context::Background(), "chair_01", "sketchup", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "connection refused");
}

TEST_F(ModelsTest, ASecondModelJoinsTheIndexAndANewVersionStartsItAfresh) {
  json m = manifest("1.0.0");
  addModel(m, "table_02", {"dae", "obj", "mtl"});
  publish(m);
  ASSERT_TRUE(path("chair_01").has_value());
  ASSERT_TRUE(path("table_02", "rhino").has_value());
  ASSERT_TRUE(path("table_02").has_value());
  auto idx = index();
  ASSERT_TRUE(idx);
  EXPECT_THAT(idx->Models, ::testing::SizeIs(2));
  // One entry for each program served, "rhino" and "sketchup". The "mtl" is a companion of the
  // "obj", so it gets no entry, and the hash under "rhino" is that of the "obj".
  EXPECT_THAT(idx->Models.at("table_02").Files, ::testing::SizeIs(2));
  EXPECT_EQ(idx->Models.at("table_02").Hashes.at("rhino"), SHA256Hex(body_("1.0.0", "table_02", "obj")));

  json next = manifest("1.1.0", {"dae"}, "table_02");
  publish(next);
  // Moves past the TTL; otherwise the cache would go on using version 1.0.0 from memory.
  clock.Advance(2h);
  ASSERT_TRUE(path("table_02").has_value());
  idx = index();
  EXPECT_EQ(idx->Version, "1.1.0");
  EXPECT_THAT(idx->Models, ::testing::SizeIs(1));
  // The folder of version 1.0.0 must be gone along with its index entries.
  EXPECT_THAT(names(dir + "/models"), UnorderedElementsAre("1.1.0", "models.json", "models.json.sig", "index.json"));
}

TEST_F(ModelsTest, APairTornByACrashLeavesOnlyTheNewVersionAfterTheNextGoodSave) {
  publish(manifest("1.0.0"));
  ASSERT_TRUE(path().has_value());
  // The new manifest replaced, its signature not: the pair on disk never verifies.
  json next = manifest("2.0.0");
  // Written behind the cache's back, leaving the signature of 1.0.0 beside the manifest of 2.0.0.
  ASSERT_TRUE(base::WritePrivate(dir + "/models/models.json", next.dump()).has_value());
  ASSERT_TRUE(base::MakePrivateDirs(dir + "/models/not-a-version").has_value());

  publish(next);
  // The fixture's own cache still trusts 1.0.0 in memory, so a new one is needed to meet the torn
  // pair.
  auto fresh = New(kBase, dir + "/models", models::testing::KeyText(signer.Pub()), mem.AsFetcher());
  ASSERT_TRUE(fresh->Path(base::Context::Background(), "chair_01", "sketchup", "").has_value());
  // Folder 1.0.0 must go even though the manifest on disk no longer names it, while a folder whose
  // name is not a version is left alone.
  EXPECT_THAT(names(dir + "/models"),
              UnorderedElementsAre("2.0.0", "not-a-version", "models.json", "models.json.sig", "index.json"));
  EXPECT_EQ(index()->Version, "2.0.0");
}

TEST_F(ModelsTest, ACallWaitsForAnotherCallsWorkNoLongerThanItsTimeOut) {
  publish(manifest("1.0.0"));
  base::Signal entered, release;
  // Holds the first call inside its download, and so in possession of the cache's turn, until the
  // test fires release. One firing must let all its later fetches through too.
  update::Fetcher slow = [&, inner = mem.AsFetcher()](const base::ContextPtr& ctx, const std::string& url) {
    entered.Fire();
    release.Wait(ctx);
    return inner(ctx, url);
  };
  cache->Fetch = slow;
  const std::string raw = R"({"tool":"place_component","args":{"model":{"id":"chair_01"}}})";
  // Declared after the signals and the fetcher, so if an assertion ends the test early the thread
  // is joined before they are destroyed.
  std::jthread first([&] { EXPECT_TRUE(cache->Prefetch(base::Context::Background(), "sketchup", raw, 60s).has_value()); });
  // Without this wait the second call might take the turn first, and the test would measure the
  // wrong thing.
  ASSERT_TRUE(entered.WaitFor(5s));
  const auto start = base::SteadyClock::now();
  auto second = cache->Prefetch(base::Context::Background(), "sketchup", raw, 300ms);
  // Time-outs run on real time, not the fake clock. The bound is far above 300 ms to allow for a
  // slow machine, yet well below the first call's 60 seconds.
  EXPECT_LT(base::SteadyClock::now() - start, 5s);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrDeadlineExceeded)) << second.error().Text();

  // A cancelled call gives up its wait at once.
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(cache->Prefetch(cancelled, "sketchup", raw, 60s).error().Is(base::ErrCancelled));
  release.Fire();
  first.join();
  // Succeeds only if the turn was handed back, by the finished call and despite the two that gave
  // up waiting.
  EXPECT_TRUE(cache->Prefetch(base::Context::Background(), "sketchup", raw, 1s).has_value());
}

TEST(ModelsNew, AKeyThatDoesNotParseGivesNoCache) {
  EXPECT_FALSE(New("https://x/models/", "/tmp/none", "", nullptr));
  EXPECT_FALSE(New("https://x/models/", "/tmp/none", "not base64", nullptr));
  // Inside this namespace a plain "testing" means ombix::models::testing, so the signer's and
  // GoogleTest's namespaces have to be spelled out.
  ombix::testing::EdSigner s;
  // No fetcher is needed, since nothing here asks for a model.
  auto c = New("https://x/models/", "/tmp/m", testing::KeyText(s.Pub()), nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TTL, std::chrono::hours(1));
  EXPECT_EQ(c->IndexPath(), "/tmp/m/index.json");
}

}  // namespace
}  // namespace ombix::models
