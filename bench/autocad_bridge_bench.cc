// One AutoCAD call through the bridge inside the helper, against the same
// call to an AutoCAD add-in on the hub. Both run against the real hub in
// this process: on one side the AutoCAD bridge with the stand-in listener
// (tests/peers/listener) answering at once (no wait between its turns), on
// the other the stand-in add-in (tests/peers/addin) joined as "autocad".
// Each call is timed around the hub's Call, one after the other.
//
// Counters per run: p50_ms and p99_ms. The bridge's figure is the listener's
// turn plus the 50 ms poll of the answer file; the add-in's is the loopback
// round trip. After the runs both are printed side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "autocad/bridge.h"
#include "hub/addin_testutil.h"
#include "hub/hub.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
namespace json = ombix::base::json;
using ombix::testing::Peer;

constexpr int kCalls = 200;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Figures {
  double p50 = 0, p99 = 0;
};
std::map<std::string, Figures> results;

ombix::protocol::Validator validator() {
  static const ombix::protocol::Validator v = ombix::protocol::New().value();
  return v;
}

std::string schema() { return ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json"; }

std::unique_ptr<Peer> start(const std::string& script, std::vector<std::string> args) {
  auto peer = Peer::Node(script, std::move(args));
  if (!peer.has_value()) return nullptr;
  if (!(*peer)->ReadJSONLine(20s)) return nullptr;
  return std::move(peer).value();
}

bool joined(ombix::hub::Hub& hub) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& a : hub.Apps())
      if (a.App == "autocad") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void measure(benchmark::State& state, ombix::hub::Hub& hub, const std::string& road) {
  std::vector<double> all;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto req = validator().ParseRequest(R"({"v":1,"id":"bench-)" + std::to_string(++n) +
                                          R"(","app":"autocad","tool":"create_level","args":{"name":"L","elevation":0}})");
      auto begin = std::chrono::steady_clock::now();
      std::string answer = hub.Call(ombix::base::Context::Background(), *req);
      auto took = std::chrono::steady_clock::now() - begin;
      auto v = json::Parse(answer);
      if (!v || (*v)["ok"] != true) {
        state.SkipWithError(("a call failed: " + answer).c_str());
        return;
      }
      all.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
  }
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  results[road] = f;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

void BM_ThroughTheBridge(benchmark::State& state) {
  ombix::testing::TempDir dir;
  auto hub = ombix::hub::New(validator(), kToken);
  auto port = hub->Listen(0);
  if (!port) return state.SkipWithError("the hub did not listen");
  auto bridge = std::make_shared<ombix::autocad::Bridge>();
  bridge->IPCDir = dir / "autocad-ipc";
  bridge->ExportDir = dir / "exports";
  bridge->Platform = "windows";
  bridge->Version = "0.9.21";
  bridge->Dial = [p = *port]() -> ombix::base::Result<ombix::app::HubConnection> {
    int fd = ombix::hub::testing::DialFD(p);
    if (fd < 0) return ombix::base::Error("cannot reach the hub");
    return ombix::app::HubConnection{fd, kToken};
  };
  auto listener = start("listener/listener.mjs",
                        {"--ipc", bridge->IPCDir, "--turn-ms", "0", "--schema", schema(), "--exit-with-parent"});
  if (!listener) return state.SkipWithError("the listener did not start");
  auto ctx = ombix::base::Context::WithCancel(ombix::base::Context::Background());
  std::jthread runner([&] { bridge->Run(ctx); });
  if (joined(*hub)) {
    measure(state, *hub, "bridge");
  } else {
    state.SkipWithError("the bridge did not join the hub");
  }
  ctx->Cancel();
  runner.join();
  hub->Close();
}

void BM_AddinOnTheHub(benchmark::State& state) {
  auto hub = ombix::hub::New(validator(), kToken);
  auto port = hub->Listen(0);
  if (!port) return state.SkipWithError("the hub did not listen");
  auto addin = start("addin/addin.mjs", {"--app", "autocad", "--port", std::to_string(*port), "--token", kToken,
                                         "--schema", schema(), "--exit-with-parent"});
  if (!addin || !joined(*hub)) return state.SkipWithError("the add-in did not join the hub");
  measure(state, *hub, "addin");
  hub->Close();
}

BENCHMARK(BM_ThroughTheBridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddinOnTheHub)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto b = results.find("bridge");
  auto a = results.find("addin");
  if (b != results.end() && a != results.end()) {
    std::printf("one create_level, %d calls: through the bridge p50 %.3f ms p99 %.3f ms; "
                "the add-in on the hub p50 %.3f ms p99 %.3f ms\n",
                kCalls, b->second.p50, b->second.p99, a->second.p50, a->second.p99);
  }
  return 0;
}
