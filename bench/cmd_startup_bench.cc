// The helper as a process, the whole program against its core alone in the
// same run: the time from its start ("ombix-app.exe run" in a fresh home) to
// its bridge file being written, and its resident memory when idle with four
// stand-in CAD add-ins (tests/peers/addin) joined to its hub. The whole
// program is the test build (it carries a key, as a release does, so its
// libraries and updater run) with every switch on and, for the memory, the
// stand-in agent host in its component store; the core is the same program
// with every switch off ("ADDONS", "AUTOCAD", "AUTOSTART", "AUTOUPDATE",
// "KX", "MODELS", "MATERIALS").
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

enum Kind { kCore = 0, kWhole = 1 };

std::map<std::string, std::string> homeEnv(const ombix::testing::TempDir& home, int kind) {
  std::filesystem::create_directories(home / "run");
  std::map<std::string, std::string> env = {{"LOCALAPPDATA", home / "Local"},
                                            {"APPDATA", home / "Roaming"},
                                            {"USERPROFILE", home / "home"},
                                            {"HOME", home / "home"},
                                            {"XDG_RUNTIME_DIR", home / "run"},
                                            {"XDG_CONFIG_HOME", home / "config"},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"BROWSER", ""},
                                            // Nothing to dial: a loopback port where no relay listens.
                                            {"OMBIX_APP_RELAY", "ws://127.0.0.1:9/cad-relay/ws"}};
  for (const char* sw : {"ADDONS", "AUTOCAD", "AUTOSTART", "AUTOUPDATE", "KX", "MODELS", "MATERIALS"}) {
    env[std::string("OMBIX_APP_") + sw] = kind == kCore ? "off" : "";
  }
  return env;
}

// One program for both, so that only the switches differ.
const char* program(int) { return OMBIX_WHOLE_PROGRAM; }
const char* label(int kind) { return kind == kCore ? "core (every switch off)" : "whole program"; }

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
  const int kind = static_cast<int>(state.range(0));
  state.SetLabel(label(kind));
  for (auto _ : state) {
    ombix::testing::TempDir home;
    auto env = homeEnv(home, kind);
    std::string bridge = home / "Local/Ombix App/bridge.json";
    auto begin = std::chrono::steady_clock::now();
    auto helper = Peer::Start({program(kind), "run"}, env);
    if (!helper || !waitForFile(bridge, 20s)) {
      state.SkipWithError("the helper wrote no bridge file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    (*helper)->Signal(SIGTERM);
    (*helper)->Wait(30s);
  }
}
// Interleaved, so that both see the same load on the machine.
BENCHMARK(BM_StartToBridgeFile)->Arg(kCore)->Arg(kWhole)->Arg(kCore)->Arg(kWhole)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);

// The stand-in agent host as the "kx" component's current version.
bool placeHost(const ombix::testing::TempDir& home) {
  std::string comp = home / "Local/Ombix App/components/kx";
  std::error_code ec;
  std::filesystem::create_directories(comp + "/1.0.0/bin", ec);
  std::filesystem::copy_file(KX_HOST_STANDIN, comp + "/1.0.0/bin/kx-host.exe", ec);
  return !ec && ombix::base::WritePrivate(comp + "/1.0.0/bin/kx-host.settings.json", "{}").has_value() &&
         ombix::base::WritePrivate(comp + "/current", "1.0.0\n").has_value();
}

// The process id of the host's first start, once it is recorded.
int hostPid(const ombix::testing::TempDir& home) {
  for (int i = 0; i < 200; ++i) {
    auto text = ombix::base::ReadFile(home / "Local/Ombix App/kx/starts.jsonl");
    if (text && !text->empty()) {
      auto v = ombix::base::json::Parse(text->substr(0, text->find('\n')));
      if (v && v->contains("pid")) return (*v)["pid"].get<int>();
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

void BM_IdleMemoryWithFourAddins(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  state.SetLabel(label(kind));
  for (auto _ : state) {
    ombix::testing::TempDir home;
    auto env = homeEnv(home, kind);
    if (kind == kWhole && !placeHost(home)) {
      state.SkipWithError("the stand-in host could not be placed");
      return;
    }
    auto helper = Peer::Start({program(kind), "run"}, env);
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
    int host = kind == kWhole ? hostPid(home) : 0;
    if (kind == kWhole && host == 0) {
      state.SkipWithError("the stand-in host did not start");
      return;
    }
    std::this_thread::sleep_for(3s);  // idle: the joins and the add-on pass are over
    state.counters["rss_kib"] = static_cast<double>(residentKiB((*helper)->Pid()));
    state.counters["host_rss_kib"] = host ? static_cast<double>(residentKiB(host)) : 0.0;
    (*helper)->Signal(SIGTERM);
    (*helper)->Wait(30s);
  }
}
BENCHMARK(BM_IdleMemoryWithFourAddins)->Arg(kCore)->Arg(kWhole)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
