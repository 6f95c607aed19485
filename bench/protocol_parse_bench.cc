// ParseRequest over the request corpus (src/protocol/testdata/requests):
// requests per second for the whole check (reading, envelope, schema,
// per-tool rules, building the Request). bench/protocol_parse_compare.mjs
// runs this beside JSON.parse plus ajv over the same corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/validator.h"

namespace {

std::vector<std::string> corpus() {
  const char* env = std::getenv("OMBIX_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(env ? env : OMBIX_SOURCE_DIR) / "src/protocol/testdata/requests";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

const std::vector<std::string>& requests() {
  static const auto* c = new std::vector<std::string>(corpus());
  return *c;
}

const ombix::protocol::Validator& validator() {
  static const auto* v = new ombix::protocol::Validator(ombix::protocol::New().value());
  return *v;
}

std::int64_t bytes() {
  std::int64_t n = 0;
  for (const auto& r : requests()) n += static_cast<std::int64_t>(r.size());
  return n;
}

// The whole corpus once per iteration.
void BM_ParseRequest(benchmark::State& state) {
  const auto& reqs = requests();
  const auto& v = validator();
  for (auto _ : state) {
    for (const auto& r : reqs) {
      auto parsed = v.ParseRequest(r);
      if (!parsed) state.SkipWithError(parsed.error().Text().c_str());
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(reqs.size()));
  state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_ParseRequest);

// Reading alone, to show what share of the time the JSON reader takes.
void BM_ReadJSON(benchmark::State& state) {
  const auto& reqs = requests();
  for (auto _ : state) {
    for (const auto& r : reqs) {
      auto parsed = ombix::base::json::Parse(r);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(reqs.size()));
  state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_ReadJSON);

// The request schema alone over values already read.
void BM_CheckRequestSchema(benchmark::State& state) {
  std::vector<ombix::base::json::Value> values;
  for (const auto& r : requests()) values.push_back(ombix::base::json::Parse(r).value());
  auto schema = validator().RequestSchema();
  for (auto _ : state) {
    for (const auto& value : values) benchmark::DoNotOptimize(schema.Passes(value));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_CheckRequestSchema);

}  // namespace

BENCHMARK_MAIN();
