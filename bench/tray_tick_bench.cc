// The tray's 2 s tick on its own: the App's status (two connected apps and a
// waiting AutoCAD bridge, with AutoCAD installed and its task-list answer
// remembered), the automatic sign-in's decision, the account from the
// preferences, the status, version and apps lines. The App is a stand-in
// view, so only the tray's own work is measured.
//
//   build/default/src/cmd/bench_tray_tick
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "cmd/tray.h"
#include "platform/registry.h"
#include "prefs/prefs.h"
#include "recordingasker.h"

namespace {

using namespace std::chrono_literals;
namespace cmd = ombix::cmd;

void BM_Tick(benchmark::State& state) {
  auto root = ombix::base::MakeTempDir("tray-bench");
  if (!root) {
    state.SkipWithError("no temporary folder");
    return;
  }
  (void)ombix::prefs::Update(*root, [](ombix::prefs::Prefs& p) {
    p.Email = "ana@example.com";
    p.Origin = "https://site.example";
  });
  ombix::base::FakeClock clock;  // never moved: no tick but the measured ones
  ombix::platform::MemoryRegistry theme;
  auto s = std::make_shared<cmd::session>(nullptr, *root);
  s->clock = &clock;
  s->lookup = [](const std::string&) { return std::nullopt; };
  s->loginItems.Run = [](const std::string&, const std::vector<std::string>&) -> ombix::base::Status {
    return ombix::base::Error("no login item here");
  };
  cmd::ui u;
  u.asker = std::make_shared<ombix::testing::RecordingAsker>();
  u.clock = &clock;
  u.registry = &theme;
  u.echo = [](const std::string&) {};
  u.dir = *root;
  u.version = "0.9.21";
  u.autocadDetected = [] { return true; };
  u.autocadRunning = [] { return true; };
  ombix::base::Signal ready;
  u.onReady = [&] { ready.Fire(); };
  cmd::TrayApp app;
  ombix::app::Snapshot snap;
  snap.State = "online";
  snap.Apps = {{"sketchup", "", "windows"}, {"rhino", "", "windows"}};
  snap.AutoCAD = "waiting";
  app.Status = [snap] { return snap; };
  app.LinkSince = [&clock] { return std::make_pair(clock.Now(), std::string()); };
  auto ctx = ombix::base::Context::WithCancel(ombix::base::Context::Background());
  std::jthread run([&] { u.Run(ctx, app, s, {}, [&] { ctx->Cancel(); }); });
  if (!ready.WaitFor(10s)) {
    state.SkipWithError("the tray did not come up");
    ctx->Cancel();
    return;
  }
  for (auto _ : state) u.tick();
  ctx->Cancel();
  run.join();
  std::error_code ec;
  std::filesystem::remove_all(*root, ec);
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
