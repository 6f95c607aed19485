// The verified download beside curl: a 256 MiB file from a local nginx over
// TLS, fetched by Download (written and hashed as it arrives) and by
// "curl | tee | sha256sum" (the same work by the usual tools, streaming),
// with "curl -o" followed by "sha256sum" as a second reference. Reports
// MB/s and CPU seconds per run for each, and the ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/files.h"
#include "site.h"
#include "support.h"
#include "update/download.h"
#include "update/http_fetcher.h"

namespace {

using namespace ombix;
using Clock = std::chrono::steady_clock;

// 268435456 bytes. It must stay a multiple of 8, because the fill loop in fixture writes 8 bytes
// at a time up to the very end.
constexpr std::size_t kSize = 256u << 20;

struct Fixture {
  std::unique_ptr<testing::UpdateSite> site;
  std::unique_ptr<testing::TempDir> out;
  update::Artifact art;
};

// Built once, by the first benchmark that asks and before its timed loop, then shared, so all
// three fetch the same file from the same server.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto site = testing::UpdateSite::Start("");
    if (!site.has_value()) {
      std::fprintf(stderr, "%s\n", site.error().c_str());
      std::abort();
    }
    fx->site = std::move(*site);
    fx->out = std::make_unique<testing::TempDir>();
    std::string data(kSize, '\0');
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t v = gen();
      std::memcpy(&data[i], &v, 8);
    }
    if (!fx->site->Put("big.bin", data).has_value()) std::abort();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest is taken from the data in memory, independently of any download. SHA-256 gives 32
    // bytes, so hex ends up with 64 digits, which the shell scripts also search for.
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    fx->art = update::Artifact{fx->site->URL("/big.bin"), hex, static_cast<std::int64_t>(kSize), "", {}};
    return fx;
  }();
  return *f;
}

// User plus system time. RUSAGE_SELF covers all threads of this process. RUSAGE_CHILDREN counts
// only children that have ended and been waited for, so it must be read after the command returns,
// and a server that is still running adds nothing to it.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Totals {
  double seconds = 0, cpu = 0;
  int runs = 0;
};
std::map<std::string, Totals> totals;

// The counters are overwritten on each call with figures over all runs so far, so the last call
// leaves the overall result. Three runs in 1.5 s give 268.4 * 3 / 1.5, about 537 MB/s. MB here
// means a million bytes.
void record(benchmark::State& state, const std::string& name, double wall, double cpu) {
  state.SetIterationTime(wall);
  auto& t = totals[name];
  t.seconds += wall;
  t.cpu += cpu;
  ++t.runs;
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(t.runs) / t.seconds);
  state.counters["cpu_s"] = benchmark::Counter(t.cpu / t.runs);
}

void BM_Download(benchmark::State& state) {
  Fixture& f = fixture();
  update::FetcherOptions o;
  o.caFile = f.site->CAFile();
  // One fetcher serves all iterations and is made outside the timing. It is given the CA file
  // because the local site has its own certificate.
  update::Fetcher fetch = update::HTTPFetcher(o);
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto path = update::Download(base::Context::Background(), fetch, f.out->path(), f.art);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    if (!path.has_value()) {
      state.SkipWithError(path.error().c_str());
      return;
    }
    // Removed after both clocks have been read, so the next run starts without the file and the
    // deletion is not counted.
    std::filesystem::remove(*path);
    record(state, "Download", wall, cpu);
  }
}

// Shared by both curl benchmarks. Each script must write to curl.bin in the output folder, since
// that is the name removed between runs. CPU time is that of the child processes, shell included.
void runShell(benchmark::State& state, const std::string& name, const std::string& script) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    auto st = testing::RunCommand({"sh", "-c", script}, std::chrono::seconds(300));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    if (!st.has_value()) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    std::filesystem::remove(f.out->path() + "/curl.bin");
    record(state, name, wall, cpu);
  }
}

void BM_CurlPipeSha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  // tee writes the file while passing the bytes on to the hash. Only grep decides the status of
  // the pipeline, but a download that broke off has another digest and so fails there.
  runShell(state, "curl | tee | sha256sum",
           "set -e; curl -sS --cacert '" + f.site->CAFile() + "' '" + f.art.URL + "' | tee '" + f.out->path() +
               "/curl.bin' | sha256sum | grep -q " + f.art.SHA256);
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  // Here the file is complete before hashing starts and is then read back. A curl error stops the
  // script at once through set -e.
  runShell(state, "curl -o; sha256sum",
           "set -e; curl -sS --cacert '" + f.site->CAFile() + "' -o '" + f.out->path() + "/curl.bin' '" + f.art.URL +
               "'; sha256sum '" + f.out->path() + "/curl.bin' | grep -q " + f.art.SHA256);
}

BENCHMARK(BM_Download)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPipeSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlThenSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto it = totals.find("Download");
  // Every ratio below is taken against Download, so without a recorded run of it there is nothing
  // to print.
  if (it == totals.end()) return 0;
  const Totals& mine = it->second;
  std::printf("\n%-22s %10s %10s\n", "", "MB/s", "CPU s/run");
  for (const auto& [name, t] : totals) {
    std::printf("%-22s %10.1f %10.2f\n", name.c_str(), static_cast<double>(kSize) / 1e6 * t.runs / t.seconds,
                t.cpu / t.runs);
  }
  // The two ratios are turned opposite ways. Speed is their time over ours: 0.6 s against 0.4 s
  // prints 1.50x. CPU is ours over theirs, so below 1 means Download used less.
  for (const auto& [name, t] : totals) {
    if (name == "Download") continue;
    std::printf("Download vs %s: %.2fx the speed, %.2fx the CPU\n", name.c_str(),
                (t.seconds / t.runs) / (mine.seconds / mine.runs), (mine.cpu / mine.runs) / (t.cpu / t.runs));
  }
  return 0;
}
