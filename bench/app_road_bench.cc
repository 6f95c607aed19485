// The whole road of a platform call through the real helper over loopback:
// the test relay sends "create_wall" calls on the WebSocket, the App's link,
// journal, validator and hub carry each to the stand-in add-in, and its
// answer travels back. Beside it, the same stand-in takes the helper's place
// on the same relay and answers the calls directly. The relay times every
// round trip itself, from the frame's send to its answer; the difference of
// the two is what the helper adds.
//
// Arguments: callers (calls in flight at once) and apps (the calls go to
// "sketchup", "rhino", "autocad" and "revit" in turn, one stand-in each on
// the helper; on the relay the one stand-in serves each app one call at a
// time). Counters per run: calls/s, p50_ms and p99_ms (round trips seen by
// the relay). After the runs, the added p50 and p99 and the share of the
// direct throughput are printed for each case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <map>
#include <tuple>
#include <thread>

#include "app/app.h"
#include "app/app_testutil.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
namespace json = ombix::base::json;
using ombix::testing::Control;
using ombix::testing::Peer;

constexpr int kCalls = 1000;
const std::string kToken = "bench-token";

struct Figures {
  double callsPerSecond = 0, p50 = 0, p99 = 0;
};
// By road, callers and apps.
std::map<std::tuple<std::string, int, int>, Figures> results;
constexpr std::array<const char*, 4> kApps = {"sketchup", "rhino", "autocad", "revit"};

struct Started {
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Control> control;
  json::Value first;
};

Started start(const std::string& script, std::vector<std::string> args) {
  Started s;
  auto peer = Peer::Node(script, std::move(args));
  if (!peer.has_value()) return s;
  s.peer = std::move(peer).value();
  auto first = s.peer->ReadJSONLine();
  if (!first || !first->contains("control")) return s;
  s.first = *first;
  s.control = std::make_unique<Control>((*first)["control"].get<int>());
  return s;
}

json::Value wallTemplate() {
  return json::Value{{"v", 1},
                     {"app", "sketchup"},
                     {"tool", "create_wall"},
                     {"args",
                      {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 3000}, {"y", 0}}}, {"height", 2700},
                       {"thickness", 150}}}};
}

std::string schema() { return ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json"; }

// Waits until the relay has an online session that announced the first
// apps of kApps (or, for the stand-in in the helper's place, any online
// session).
bool online(Control& relay, int apps) {
  for (int i = 0; i < 200; ++i) {
    auto s = relay.Get("/state");
    if (s.has_value() && (*s)["online"] == true) {
      int seen = 0;
      for (const auto& a : (*s)["apps"].is_array() ? (*s)["apps"] : json::Value::array())
        for (int k = 0; k < apps; ++k) seen += a["app"] == kApps[k];
      if (seen == apps) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void measure(benchmark::State& state, Control& relay, const std::string& road) {
  const int concurrency = static_cast<int>(state.range(0));
  const int apps = static_cast<int>(state.range(1));
  json::Value names = json::Value::array();
  for (int k = 0; k < apps; ++k) names.push_back(kApps[k]);
  std::vector<double> all;
  double elapsed = 0;
  for (auto _ : state) {
    auto r = relay.Post("/bench", {{"app", "sketchup"},
                                   {"apps", names},
                                   {"request", wallTemplate()},
                                   {"count", kCalls},
                                   {"concurrency", concurrency},
                                   {"timeoutMs", 20000}},
                        std::chrono::seconds(120));
    if (!r.has_value()) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    if ((*r)["failures"].get<int>() != 0) {
      state.SkipWithError("some calls failed");
      return;
    }
    const double ms = (*r)["elapsedMs"].get<double>();
    elapsed += ms;
    state.SetIterationTime(ms / 1000.0);
    for (const auto& l : (*r)["latencies"]) all.push_back(l.get<double>());
  }
  std::sort(all.begin(), all.end());
  Figures f;
  f.callsPerSecond = static_cast<double>(all.size()) / (elapsed / 1000.0);
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  results[{road, concurrency, apps}] = f;
  state.counters["calls/s"] = f.callsPerSecond;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

void BM_StandInOnTheRelay(benchmark::State& state) {
  auto relay = start("relay/relay.mjs", {"--token", kToken, "--exit-with-parent"});
  if (!relay.control) return state.SkipWithError("the relay did not start");
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.first["listening"].get<int>()) + "/cad-relay/ws";
  auto addin = start("addin/addin.mjs", {"--relay", url, "--relay-token", kToken, "--schema", schema(),
                                         "--exit-with-parent"});
  if (!addin.control || !online(*relay.control, 0)) return state.SkipWithError("the stand-in did not connect");
  measure(state, *relay.control, "direct");
}

void BM_ThroughTheHelper(benchmark::State& state) {
  auto relay = start("relay/relay.mjs", {"--token", kToken, "--exit-with-parent"});
  if (!relay.control) return state.SkipWithError("the relay did not start");
  ombix::testing::TempDir dir;
  auto secrets = std::make_shared<ombix::app::testing::MemorySecrets>();
  (void)secrets->Set("pairing-token", kToken);
  ombix::app::Options o;
  o.RelayURL = "ws://127.0.0.1:" + std::to_string(relay.first["listening"].get<int>()) + "/cad-relay/ws";
  o.Version = "0.9.21";
  o.Platform = "windows";
  o.StateDir = dir.path();
  o.Secrets = secrets;
  o.Asker = std::make_shared<ombix::app::testing::TestAsker>(false);
  o.Port = -1;  // any free port
  o.NoAutoCAD = true;  // "autocad" is a stand-in add-in here
  auto app = ombix::app::New(std::move(o));
  if (!app.has_value()) return state.SkipWithError(app.error().Text().c_str());
  auto ctx = ombix::base::Context::WithCancel(ombix::base::Context::Background());
  std::jthread runner([&] { (void)(*app)->Run(ctx); });
  if (!(*app)->Ready().WaitFor(10s)) {
    ctx->Cancel();
    return state.SkipWithError("the helper did not listen");
  }
  const int apps = static_cast<int>(state.range(1));
  std::vector<Started> addins;
  for (int k = 0; k < apps; ++k) {
    addins.push_back(start("addin/addin.mjs", {"--app", kApps[k], "--bridge-file", dir / "bridge.json", "--schema",
                                               schema(), "--exit-with-parent"}));
    if (!addins.back().control) break;
  }
  if (!addins.back().control || !online(*relay.control, apps)) {
    ctx->Cancel();
    return state.SkipWithError("the add-ins did not reach the relay through the helper");
  }
  measure(state, *relay.control, "helper");
  ctx->Cancel();
}

BENCHMARK(BM_StandInOnTheRelay)
    ->ArgsProduct({{1, 8}, {1}})
    ->Args({8, 4})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughTheHelper)
    ->ArgsProduct({{1, 8}, {1}})
    ->Args({8, 4})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto [c, n] : {std::pair{1, 1}, {8, 1}, {8, 4}}) {
    auto d = results.find({"direct", c, n});
    auto h = results.find({"helper", c, n});
    if (d == results.end() || h == results.end()) continue;
    std::printf(
        "%d callers to %d app(s): direct %.0f calls/s p50 %.3f ms p99 %.3f ms; through the helper %.0f calls/s p50 "
        "%.3f ms p99 %.3f ms; added p50 %.3f ms p99 %.3f ms; throughput %.0f%% of direct\n",
        c, n, d->second.callsPerSecond, d->second.p50, d->second.p99, h->second.callsPerSecond, h->second.p50,
        h->second.p99, h->second.p50 - d->second.p50, h->second.p99 - d->second.p99,
        100.0 * h->second.callsPerSecond / d->second.callsPerSecond);
  }
  return 0;
}
