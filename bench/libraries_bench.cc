// The two libraries beside the usual tools, on the same files:
// - Prefetch of a 16 MiB model that is already on disk (the manifest held
//   in memory) against "sha256sum" of that file: both hash it once.
// - The first Sync of 200 textures of 256 KiB from nginx over TLS against
//   one curl process fetching the same list, followed by "sha256sum" of
//   every file. Much slower than curl points at a connection made per file.
// Reports milliseconds per run and the ratios at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/json.h"
#include "libsite.h"
#include "materials/materials.h"
#include "models/library_testutil.h"
#include "models/models.h"
#include "support.h"

namespace {

using namespace ombix;
using json = base::json::Value;
using Clock = std::chrono::steady_clock;

// 16777216 bytes for the model. The textures are 262144 bytes each, so 200 of them make 50 MiB per
// Sync.
constexpr std::size_t kModelSize = 16u << 20;
constexpr int kTextures = 200;
constexpr std::size_t kTextureSize = 256u << 10;

// A fixed seed gives the same bytes, and so the same hashes, in every run. Each character keeps
// the low 8 bits of one generator step. The model uses seed 1 and the textures 100 to 299, so no
// two files share a seed.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Everything the four benchmarks share: the signed site, the working folder, a model cache that is
// already filled, and the path, hash and URLs that the shell commands need to do the same work.
struct Fixture {
  std::unique_ptr<testing::LibrarySite> lib;
  std::unique_ptr<testing::TempDir> dir;
  std::shared_ptr<models::Cache> models;
  std::string modelFile, modelSha;
  std::vector<std::string> textureURLs;
};

// The first benchmark to call this builds the site, and later calls return the same one. Each
// benchmark calls it before its loop, so setup is never timed. A setup failure aborts the program,
// since no figure would mean anything without the files.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto lib = testing::LibrarySite::Start();
    if (!lib.has_value()) {
      std::fprintf(stderr, "%s\n", lib.error().c_str());
      std::abort();
    }
    fx->lib = std::move(*lib);
    fx->dir = std::make_unique<testing::TempDir>();

    std::string model = randomBytes(kModelSize, 1);
    fx->modelSha = models::testing::SHA256Hex(model);
    // The hash and size in the manifest come from the very bytes that are put on the site, so the
    // entry and the file agree.
    json m = {{"format", 1}, {"version", "1.0.0"}, {"models", json::object()}};
    m["models"]["tower_1"] = {{"piece", "facade"},
                              {"files", {{"dae", {{"path", "1.0.0/tower_1.dae"}, {"sha256", fx->modelSha},
                                                  {"bytes", kModelSize}}}}}};
    if (!fx->lib->Site().Put("models/1.0.0/tower_1.dae", model).has_value()) std::abort();
    if (!fx->lib->PutSigned("models/models.json", base::json::Write(m)).has_value()) std::abort();
    fx->models = models::New(fx->lib->Site().URL("/models/"), *fx->dir / "models", fx->lib->KeyText(), fx->lib->Fetcher());
    // This call is what brings the model onto the disk before anything is measured. The path it
    // returns is the file that sha256sum reads later, so both sides hash the same file.
    auto first = fx->models->Path(base::Context::Background(), "tower_1", "sketchup", "");
    if (!first.has_value()) {
      std::fprintf(stderr, "%s\n", first.error().c_str());
      std::abort();
    }
    fx->modelFile = *first;

    json t = {{"format", 1}, {"version", "1.0.0"}, {"materials", json::object()}};
    // One path string serves the upload, the URL given to curl and the manifest entry, which keeps
    // both sides on the same list. For i = 7 the id is m7, the path 1.0.0/m7.jpg and the seed 107.
    for (int i = 0; i < kTextures; ++i) {
      const std::string id = "m" + std::to_string(i);
      std::string body = randomBytes(kTextureSize, 100 + static_cast<std::uint64_t>(i));
      const std::string path = "1.0.0/" + id + ".jpg";
      if (!fx->lib->Site().Put("materials/" + path, body).has_value()) std::abort();
      fx->textureURLs.push_back(fx->lib->Site().URL("/materials/" + path));
      t["materials"][id] = {{"color", "#808080"},
                            {"opacity", 1},
                            {"texture", {{"path", path}, {"sha256", models::testing::SHA256Hex(body)},
                                         {"bytes", kTextureSize}, {"size_mm", {1000, 1000}}}}};
    }
    if (!fx->lib->PutSigned("materials/materials.json", base::json::Write(t)).has_value()) std::abort();
    return fx;
  }();
  return *f;
}

std::map<std::string, std::pair<double, int>> totals;  // name: seconds, runs

// The benchmarks are registered with manual time, so every iteration has to report its wall time
// here. The same figure goes into the totals from which main works out its averages and ratios.
// The name is the key main looks up, so a renamed entry must be changed there too.
void record(benchmark::State& state, const std::string& name, double wall) {
  state.SetIterationTime(wall);
  auto& t = totals[name];
  t.first += wall;
  ++t.second;
}

// Runs the script once per iteration. The optional before step comes ahead of the clock, so its
// cleaning up is not counted, while starting sh is. A failed command ends the benchmark without
// recording that run.
void shell(benchmark::State& state, const std::string& name, const std::string& script,
           const std::function<void()>& before = nullptr) {
  for (auto _ : state) {
    if (before) before();
    auto t0 = Clock::now();
    auto st = testing::RunCommand({"sh", "-c", script}, std::chrono::seconds(300));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.has_value()) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    record(state, name, wall);
  }
}

void BM_PrefetchOnDisk(benchmark::State& state) {
  Fixture& f = fixture();
  // The id has to be the one in the manifest, tower_1, for the request to name the model that is
  // on disk.
  const std::string raw = R"({"tool":"place_component","args":{"model":{"id":"tower_1"}}})";
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = f.models->Prefetch(base::Context::Background(), "sketchup", raw, std::chrono::seconds(20));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.has_value()) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    record(state, "Prefetch", wall);
  }
}

void BM_Sha256sumModel(benchmark::State& state) {
  Fixture& f = fixture();
  // The exit status of the pipeline is that of grep, so output without the expected hash makes the
  // command fail instead of giving a time.
  shell(state, "sha256sum", "sha256sum '" + f.modelFile + "' | grep -q " + f.modelSha);
}

void BM_FirstSync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Each run empties the folder and makes a new cache, so no textures from the run before are on
    // disk or in memory. Both steps happen before the clock starts.
    std::filesystem::remove_all(*f.dir / "materials");
    auto cache = materials::New(f.lib->Site().URL("/materials/"), *f.dir / "materials", f.lib->KeyText(),
                                f.lib->Fetcher());
    auto t0 = Clock::now();
    auto [r, err] = cache->Sync(base::Context::Background());
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // A Sync that brought fewer than 200 textures did less work than curl, so it counts as a
    // failure and its time is dropped.
    if (err || r.Textures != kTextures) {
      state.SkipWithError(err ? err->c_str() : "textures missing");
      return;
    }
    record(state, "Sync", wall);
  }
}

void BM_CurlListThenSha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = *f.dir / "curl";
  // With --fail an HTTP error gives curl a non-zero status, and set -e then stops the script
  // before the hashing. All URLs go to one curl process, which can reuse its connection from file
  // to file.
  std::string script = "set -e; cd '" + out + "'; curl -sS --fail --cacert '" + f.lib->Site().CAFile() + "'";
  for (std::size_t i = 0; i < f.textureURLs.size(); ++i) {
    // Each -o belongs to the URL after it, so texture 0 lands in t0.jpg. The t prefix is what the
    // t*.jpg pattern below relies on.
    script += " -o t" + std::to_string(i) + ".jpg '" + f.textureURLs[i] + "'";
  }
  script += "; sha256sum t*.jpg > /dev/null";
  // The script starts with cd into this folder, so it must exist again, empty, before each run.
  shell(state, "curl list; sha256sum", script, [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
  });
}

BENCHMARK(BM_PrefetchOnDisk)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumModel)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSync)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlListThenSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Average milliseconds per run: 3 runs totalling 1.5 s give 500. A name that was never recorded
  // gives 0, which the checks below use to avoid dividing by zero.
  auto per = [](const std::string& name) {
    auto it = totals.find(name);
    return it == totals.end() ? 0.0 : it->second.first / it->second.second * 1000;
  };
  std::printf("\n%-24s %10s\n", "", "ms/run");
  for (const auto& [name, t] : totals) std::printf("%-24s %10.1f\n", name.c_str(), t.first / t.second * 1000);
  // Above 1 means Prefetch took longer: 12 ms against 10 ms prints 1.20x.
  if (per("sha256sum") > 0) std::printf("Prefetch on disk vs sha256sum: %.2fx the time\n", per("Prefetch") / per("sha256sum"));
  if (per("curl list; sha256sum") > 0) {
    std::printf("first Sync vs curl list; sha256sum: %.2fx the time\n", per("Sync") / per("curl list; sha256sum"));
  }
  return 0;
}
