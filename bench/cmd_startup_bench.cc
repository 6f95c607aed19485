// The helper as a process: the time from its start ("ombix-app.exe run" in a
// fresh home) to its bridge file being written, and its resident memory when
// idle with four stand-in CAD add-ins (tests/peers/addin) joined to its hub.
//
//   build/default/src/cmd/bench_cmd_startup
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/files.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using ombix::testing::Peer;

std::map<std::string, std::string> homeEnv(const ombix::testing::TempDir& home) {
  std::filesystem::create_directories(home / "run");
  return {{"LOCALAPPDATA", home / "Local"},
          {"APPDATA", home / "Roaming"},
          {"USERPROFILE", home / "home"},
          {"HOME", home / "home"},
          {"XDG_RUNTIME_DIR", home / "run"},
          {"XDG_CONFIG_HOME", home / "config"},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          // Nothing to dial: a loopback port where no relay listens.
          {"OMBIX_APP_RELAY", "ws://127.0.0.1:9/cad-relay/ws"}};
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ombix::base::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// VmRSS of a process, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

void BM_StartToBridgeFile(benchmark::State& state) {
  for (auto _ : state) {
    ombix::testing::TempDir home;
    auto env = homeEnv(home);
    std::string bridge = home / "Local/Ombix App/bridge.json";
    auto begin = std::chrono::steady_clock::now();
    auto helper = Peer::Start({OMBIX_APP_PROGRAM, "run"}, env);
    if (!helper || !waitForFile(bridge, 20s)) {
      state.SkipWithError("the helper wrote no bridge file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    (*helper)->Signal(SIGTERM);
    (*helper)->Wait(10s);
  }
}
BENCHMARK(BM_StartToBridgeFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleMemoryWithFourAddins(benchmark::State& state) {
  for (auto _ : state) {
    ombix::testing::TempDir home;
    auto env = homeEnv(home);
    auto helper = Peer::Start({OMBIX_APP_PROGRAM, "run"}, env);
    if (!helper || !waitForFile(home / "Local/Ombix App/bridge.json", 20s)) {
      state.SkipWithError("the helper wrote no bridge file");
      return;
    }
    std::vector<std::unique_ptr<Peer>> addins;
    std::vector<int> controls;
    for (const char* app : {"sketchup", "rhino", "autocad", "revit"}) {
      auto a = Peer::Node(
          "addin/addin.mjs",
          {"--app", app, "--state-base", home / "Local", "--schema",
           ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json", "--exit-with-parent"},
          env);
      auto line = a ? (*a)->ReadJSONLine(20s) : std::nullopt;
      if (!line) {
        state.SkipWithError("a stand-in add-in did not start");
        return;
      }
      controls.push_back((*line)["control"].get<int>());
      addins.push_back(std::move(*a));
    }
    for (int c : controls) {
      ombix::testing::Control ctl(c);
      bool joined = false;
      for (int i = 0; i < 200 && !joined; ++i) {
        auto st = ctl.Get("/state");
        joined = st && (*st)["state"] == "connected";
        if (!joined) std::this_thread::sleep_for(50ms);
      }
      if (!joined) {
        state.SkipWithError("a stand-in add-in did not join the hub");
        return;
      }
    }
    std::this_thread::sleep_for(2s);  // idle: the joins are over
    state.counters["rss_kib"] = static_cast<double>(residentKiB((*helper)->Pid()));
    (*helper)->Signal(SIGTERM);
    (*helper)->Wait(10s);
  }
}
BENCHMARK(BM_IdleMemoryWithFourAddins)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
