/*
 * Runs a materials Cache against an in-memory server and a fake clock, so that no test touches the
 * network or waits for real hours. The fixture builds the cache on a fresh temporary folder with
 * the signer's public key; a test publishes a manifest with its signature, calls Sync or Run, and
 * then reads the result, the index file or the waits the clock recorded. Run blocks its caller, so
 * tests that advance time put it on a thread of its own and stop it by cancelling its context.
 */
#include "materials/materials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "edsigner.h"
#include "models/library_testutil.h"
#include "update/memory_fetcher.h"

namespace ombix::materials {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = base::json::Value;
using models::testing::SHA256Hex;

// Ends with a slash because file names are appended to it directly.
const std::string kBase = "https://lib.test/materials/";

class MaterialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem.SetPiece(1 << 16);
    cache = New(kBase, dir + "/materials", models::testing::KeyText(signer.Pub()), mem.AsFetcher());
    // New gives null for a key it cannot use; stopping here keeps the lines below from going
    // through a null pointer.
    ASSERT_TRUE(cache);
    cache->Now = [this] { return clock.Now(); };
    cache->Timer = &clock;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The signature covers the exact bytes of text, so both files are made from the same string.
  void publish(const std::string& text) {
    mem.Serve(kBase + "materials.json", text);
    mem.Serve(kBase + "materials.json.sig", signer.Sign(text) + "\n");
  }

  std::string dir = base::MakeTempDir("materials").value();
  update::MemoryFetcher mem;
  ombix::testing::EdSigner signer;
  base::FakeClock clock;
  std::shared_ptr<Cache> cache;
};

// The manifest names oak before glass and writes its colour in capitals; the index sorts the
// materials, writes #a0b1c2, and leaves out "bytes" and the unknown "extra". The 17 in "bytes" is
// the length of jpg, so changing that string means changing the number too.
TEST_F(MaterialsTest, TheIndexCarriesEveryMaterialAndTheSectionsAsServed) {
  const std::string jpg = "not really a jpeg";
  // Written by hand: the sections' spacing, member order and number forms
  // are the publisher's and must reach the add-ins unchanged.
  publish(R"({"format":1,"version":"2.0.0","roles":{"wall":"oak","floor":"oak"},"materials":{
    "oak":{"name":"Oak","name_fa":"بلوط","category":"wood","color":"#A0B1C2","opacity":1,"roughness":7,"metalness":0,
           "texture":{"path":"2.0.0/oak.jpg","sha256":")" +
          SHA256Hex(jpg) + R"(","bytes":17,"size_mm":[600,300.5]}},
    "glass":{"name":"Glass","name_fa":"شیشه","category":"glass","color":"#ffffff","opacity":0.25,"roughness":0,"metalness":0}},
    "palettes": {"default": {"roles": {"wall": "oak"}, "ratio": 1.50}}, "extra": 1})");
  mem.Serve(kBase + "2.0.0/oak.jpg", jpg);
  auto [r, err] = cache->Sync(base::Context::Background());
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(r.Version, "2.0.0");
  EXPECT_EQ(r.Materials, 2);
  EXPECT_EQ(r.Textures, 1);
  EXPECT_TRUE(r.Failed.empty());
  // The texture's absolute path in the system's spelling, as a JSON text.
  std::string tex = base::json::Write(fs::absolute(dir + "/materials/2.0.0/oak.jpg").lexically_normal().string());
  // Takes off the quotes that Write put around the path but keeps its escapes, since the expected
  // text below brings its own quotes.
  tex = tex.substr(1, tex.size() - 2);
  // Compares every byte. The materials are laid out anew with one space per level, while palettes
  // and roles keep their own spacing, and 1.50 keeps its last zero.
  EXPECT_EQ(base::ReadFile(cache->IndexPath()).value(),
            "{\n \"format\": 1,\n \"version\": \"2.0.0\",\n \"materials\": {\n  \"glass\": {\n   \"name\": \"Glass\",\n"
            "   \"name_fa\": \"شیشه\",\n   \"category\": \"glass\",\n   \"color\": \"#ffffff\",\n   \"opacity\": 0.25,\n"
            "   \"roughness\": 0,\n   \"metalness\": 0\n  },\n  \"oak\": {\n   \"name\": \"Oak\",\n   \"name_fa\": \"بلوط\",\n"
            "   \"category\": \"wood\",\n   \"color\": \"#a0b1c2\",\n   \"opacity\": 1,\n   \"roughness\": 7,\n"
            "   \"metalness\": 0,\n   \"texture\": {\n    \"path\": \"" +
                tex + "\",\n    \"sha256\": \"" + SHA256Hex(jpg) +
                "\",\n    \"size_mm\": [\n     600,\n     300.5\n    ]\n   }\n  }\n },\n"
                " \"palettes\": {\"default\": {\"roles\": {\"wall\": \"oak\"}, \"ratio\": 1.50}},\n"
                " \"roles\": {\"wall\":\"oak\",\"floor\":\"oak\"}\n}");
}

TEST_F(MaterialsTest, RunWaitsTheTTLAfterACleanSyncAndRetriesSoonerAfterAFailedOne) {
  // Offline and nothing on disk: 5 minutes, then 10, 20 ... up to the TTL.
  mem.Fail(kBase + "materials.json", base::Error("connection refused"));
  // Set before the thread starts, because Run reads it there. With 30 minutes the step after 20 is
  // capped: doubling would give 40.
  cache->TTL = 30min;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::pair<Result, std::optional<base::Error>>> reports;
  std::mutex mu;
  std::jthread run([&] {
    cache->Run(ctx, [&](const Result& r, const std::optional<base::Error>& e) {
      std::lock_guard l(mu);
      reports.emplace_back(r, e);
    });
  });
  // The n-th wait has begun.
  auto waiting = [&](std::size_t n) {
    // Polls for at most 1000 times 5 ms, about 5 s. The clock may be advanced only once the n-th
    // wait is recorded and a sleeper is reported, or the step could come before the wait it is
    // meant to end.
    for (int i = 0; i < 1000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return clock.Sleeps().size() == n && clock.WaitForSleepers(1) == 1;
  };
  std::size_t n = 0;
  for (auto step : {5min, 10min, 20min, 30min, 30min}) {
    ASSERT_TRUE(waiting(++n));
    clock.Advance(step);
  }
  // Back online: the sync is clean and the next wait is the TTL.
  publish(R"({"format":1,"version":"1.0.0","materials":{"oak":{"color":"#000000","opacity":1}}})");
  // The sixth sync may run before or after the publish. Either way the wait is 30 minutes, as the
  // capped retry or as the TTL, so the checks below name only the first and the seventh report.
  ASSERT_TRUE(waiting(++n));
  clock.Advance(30min);
  ASSERT_TRUE(waiting(++n));
  ctx->Cancel();
  run.join();
  EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(5min, 10min, 20min, 30min, 30min, 30min, 30min));
  // The add-ins got their index once the server answered.
  std::lock_guard l(mu);
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[0].second->Text(), "connection refused");
  EXPECT_EQ(reports[0].first.Version, "");
  EXPECT_FALSE(reports[6].second);
  EXPECT_EQ(reports[6].first.Version, "1.0.0");
  EXPECT_TRUE(base::FileExists(cache->IndexPath()));
}

TEST_F(MaterialsTest, RunWithNoTTLWaitsSixHoursAndAnEndedContextStopsAfterOneSync) {
  publish(R"({"format":1,"version":"1.0.0","materials":{"oak":{"color":"#000000","opacity":1}}})");
  cache->TTL = 0s;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // A plain int is enough: the thread is joined before this one touches the count again.
  int syncs = 0;
  std::jthread run([&] { cache->Run(ctx, [&](const Result&, const std::optional<base::Error>&) { ++syncs; }); });
  ASSERT_EQ(clock.WaitForSleepers(1), 1);
  ctx->Cancel();
  run.join();
  EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(std::chrono::hours(6)));

  auto ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  // Runs on the test's own thread, so it must return without a wait. Its one sync brings the count
  // from 1 to 2.
  cache->Run(ended, [&](const Result&, const std::optional<base::Error>&) { ++syncs; });
  EXPECT_EQ(syncs, 2);
}

TEST_F(MaterialsTest, AnIndexThatCannotBeWrittenEndsTheSyncWithItsError) {
  publish(R"({"format":1,"version":"1.0.0","materials":{"oak":{"color":"#000000","opacity":1}}})");
  // A folder where the index must go.
  ASSERT_TRUE(base::MakePrivateDirs(cache->IndexPath() + "/in-the-way").has_value());
  auto [r, err] = cache->Sync(base::Context::Background());
  ASSERT_TRUE(err);
  // The manifest itself was good, yet the result stays blank: a caller sees no version that the
  // index on disk does not carry.
  EXPECT_EQ(r.Version, "");
  EXPECT_EQ(r.Materials, 0);
}

TEST(MaterialsNew, SixHoursAndTheIndexBesideTheManifest) {
  ombix::testing::EdSigner s;
  // An empty key text gives no cache at all, whereas a null fetcher is accepted below, where
  // nothing is fetched.
  EXPECT_FALSE(New("https://x/materials/", "/tmp/m", "", nullptr));
  auto c = New("https://x/materials/", "/tmp/m", models::testing::KeyText(s.Pub()), nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TTL, std::chrono::hours(6));
  EXPECT_EQ(c->IndexPath(), "/tmp/m/index.json");
}

}  // namespace
}  // namespace ombix::materials
