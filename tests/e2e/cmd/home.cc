/*
 * Runs programs as child processes in a per-test temporary home and waits for what they do. Each
 * command of the program passes through command() for its argument list and programEnv() for its
 * environment, then becomes a Peer that is either run to its end or left running. The Node peers
 * and the stub helper print one JSON line with their ports once they are up, and reading that line
 * is how a test knows they can be used. Most failures to start are recorded with ADD_FAILURE and
 * give an empty result, so callers must check what they get before going on.
 */
#include "home.h"

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/files.h"
#ifdef OMBIX_E2E_WINE
#include "wine.h"
#endif

namespace ombix::cmd::e2e {

// Only the folders named by XDG_RUNTIME_DIR and TMPDIR are made here. The other paths that env()
// hands out need not exist until a test or a program creates them.
void Home::SetUp() {
  std::filesystem::create_directories(tmp_ / "run");
  std::filesystem::create_directories(tmp_ / "tmp");
#ifdef OMBIX_E2E_WINE
  auto ready = ombix::testing::wine::Ready();
  ASSERT_TRUE(ready) << ready.error().Text();
#endif
}

Words Home::command(const std::string& program) {
#ifdef OMBIX_E2E_WINE
  return ombix::testing::wine::Command(program);
#else
  return {program};
#endif
}

Env Home::programEnv(const Env& extra) const {
#ifdef OMBIX_E2E_WINE
  return ombix::testing::wine::ForWindows(env(extra));
#else
  return env(extra);
#endif
}

Env Home::env(const Env& extra) const {
  Env e = {
      {"LOCALAPPDATA", local()},
      {"APPDATA", tmp_ / "Roaming"},
      {"USERPROFILE", tmp_ / "home"},
      {"HOME", tmp_ / "home"},
      {"XDG_RUNTIME_DIR", tmp_ / "run"},
      {"XDG_CONFIG_HOME", tmp_ / "config"},
      {"XDG_DOCUMENTS_DIR", tmp_ / "home/Documents"},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      // No program folders unless a test makes them.
      {"ProgramFiles", ""},
      {"ProgramW6432", ""},
      // A remote shell turns sign-in to the device code, a browser named
      // here would be opened, and a computer name would be sent; CI may
      // clone under /tmp, where the login item refuses the program.
      {"SSH_CONNECTION", ""},
      {"SSH_TTY", ""},
      {"BROWSER", ""},
      {"COMPUTERNAME", ""},
      {"TMPDIR", tmp_ / "tmp"},
  };
  // Nothing of the test's own environment may steer the program.
  for (const char* prefix : {"OMBIX_APP_", "OMBIX_ARVEL_", "OMBIX_CAD_"}) {
    // The two loops blank each name under each prefix, 3 x 14 = 42 variables. A new setting that
    // the program reads has to be added to this list, or a value from the developer's shell could
    // reach the tests.
    for (const char* name :
         {"RELAY", "ORIGIN", "IPC", "AUTOCAD", "MODELS", "MATERIALS", "ADDONS", "KX", "AUTOSTART",
          "AUTOUPDATE", "UPDATE_TRIAL", "HANDED_OFF", "LOCK_EXIT", "RENAMED_FROM"}) {
      e[std::string(prefix) + name] = "";
    }
  }
  // No test reaches beyond loopback: unless a test names its relay, the
  // helper's relay is a loopback port where nothing listens.
  e["OMBIX_APP_RELAY"] = "ws://127.0.0.1:9/cad-relay/ws";
  // The test's own values go in last, so they replace both the blanks and the loopback relay:
  // {"OMBIX_APP_KX", "off"} overwrites the "" set above.
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

// Reads until no line comes for 100 ms. That is the whole rest only when the process has ended, so
// run() calls this after Wait(). Each line gets its newline back: "a" and "b" become "a\nb\n".
std::string restOfOutput(Peer& p) {
  std::string out;
  while (auto line = p.ReadLine(100ms)) out += *line + "\n";
  return out;
}

// A program that does not start or does not end in time leaves the Outcome at its defaults, status
// -1 and empty texts, beside the recorded failure. The caller's own checks still run on that.
Outcome Home::run(const std::string& program, const Words& args, const Env& extra,
                  std::chrono::milliseconds limit) {
  Words argv = command(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Peer::Start(argv, programEnv(extra));
  Outcome o;
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return o;
  }
  auto st = (*p)->Wait(limit);
  if (!st) {
    ADD_FAILURE() << "still running after " << limit.count() << " ms: " << (*p)->Stderr();
    return o;
  }
  o.status = *st;
  o.out = restOfOutput(**p);
  o.err = (*p)->Stderr();
#ifdef OMBIX_E2E_WINE
  // The C runtime of the Windows program ends its lines with "\r\n".
  for (std::string* text : {&o.out, &o.err}) std::erase(*text, '\r');
#endif
  return o;
}

Outcome Home::app(const Words& args, const Env& extra, std::chrono::milliseconds limit) {
  return run(OMBIX_APP_PROGRAM, args, extra, limit);
}

std::unique_ptr<Peer> Home::program(const std::string& exe) {
  std::filesystem::create_directories(tmp_ / "bin");
  // The kernel takes a process's comm from the file name of its executable, so copying sleep under
  // the wanted name is enough to appear as that program. comm keeps at most 15 bytes, so exe
  // should be no longer than that.
  const std::string path = tmp_ / ("bin/" + exe);
  std::filesystem::copy_file("/usr/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  auto p = Peer::Start({path, "300"});
  if (!p) return nullptr;
  // Right after the start, comm can still show the name of the starting process. This polls up to
  // 200 times, 10 ms apart, about 2 s, and then returns the peer whether or not the name was seen.
  for (int i = 0; i < 200; ++i) {
    if (base::ReadFile("/proc/" + std::to_string((*p)->Pid()) + "/comm").value_or("") == exe + "\n") break;
    std::this_thread::sleep_for(10ms);
  }
  return std::move(*p);
}

// Returns as soon as the process exists, which says nothing about its being ready. startHelper()
// adds that wait for "run".
std::unique_ptr<Peer> Home::start(const Words& args, const Env& extra) {
  Words argv = command(OMBIX_APP_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Peer::Start(argv, programEnv(extra));
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return std::move(*p);
}

std::string Home::updateLog() const { return base::ReadFile(current() + "/update.log").value_or(""); }

// Each try searches the whole log, so text written before the call counts as well.
bool Home::logHas(const std::string& text, std::chrono::milliseconds limit) const {
  return ombix::testing::WaitFor([&] { return updateLog().find(text) != std::string::npos; }, limit);
}

// An unanswered request, an absent member and a member that is not a string all give "". The type
// is checked first because get<std::string>() throws on any other type.
std::string Home::relayHelperVersion(int control) {
  auto st = ombix::testing::Control(control).Get("/state");
  if (!st || !st->contains("helperVersion") || !(*st)["helperVersion"].is_string()) return "";
  return (*st)["helperVersion"].get<std::string>();
}

bool Home::waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The file is looked for before the clock is read, so a limit of zero still makes one check.
  while (!base::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Home::waitForChange(const std::string& path, const std::string& was, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = base::ReadFile(path);
    // A file that cannot be read is no change, so a moment in which it is being replaced does not
    // end the wait.
    if (now && *now != was) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Each round starts a new "status" process, and the limit is read only between rounds, so the call
// can last longer than limit by one run.
bool Home::waitForApps(const std::string& line, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Outcome o = app({"status"});
    // The size check comes first because the subtraction below is unsigned and would wrap on
    // shorter output. With 10 bytes of output and a line of 4, the comparison starts at byte 6.
    // The line must include its final newline.
    if (o.status == 0 && o.out.size() >= line.size() &&
        o.out.compare(o.out.size() - line.size(), line.size(), line) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "status still says: " << o.out << o.err;
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Records no failure itself; an empty result means the process is still running, and the caller
// decides what that means.
std::optional<int> Home::stop(Peer& p, std::chrono::milliseconds limit, int sig) {
  p.Signal(sig);
  return p.Wait(limit);
}

std::unique_ptr<Peer> Home::startHelper(const std::string& folder, const Env& extra,
                                        std::chrono::milliseconds limit) {
  auto p = start({"run"}, extra);
  if (!p) return nullptr;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!base::FileExists(folder + "/bridge.json")) {
    // Wait(10ms) is both the pause between looks and the check for an early exit, so a helper that
    // dies at once is reported without using up the limit. A bridge.json left by an earlier helper
    // would end the loop immediately, so tests remove it before a second start.
    if (p->Wait(10ms) || std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "no bridge file in " << folder << ": " << p->Stderr();
      return nullptr;
    }
  }
  return p;
}

Started Home::relay(const Words& args) {
  Words all = {"--exit-with-parent"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = Peer::Node("relay/relay.mjs", all);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return {};
  }
  // The ports are known only from this line, so nothing can connect to the relay before it has
  // been read.
  auto ports = (*p)->ReadJSONLine(20s);
  if (!ports) {
    ADD_FAILURE() << "the relay did not start: " << (*p)->Stderr();
    return {};
  }
  return {std::move(*p), (*ports)["listening"].get<int>(), (*ports)["control"].get<int>()};
}

std::string Home::relayURL(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/cad-relay/ws"; }

Started Home::addin(const std::string& app, const Words& args) {
  Words all = {"--app",      app,        "--state-base",
               local(),      "--schema", ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json",
               "--retry-ms", "200",      "--exit-with-parent"};
  all.insert(all.end(), args.begin(), args.end());
  // A Node script runs natively in both builds, so it gets env() and not the Windows form from
  // programEnv().
  auto p = Peer::Node("addin/addin.mjs", all, env());
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return {};
  }
  auto ports = (*p)->ReadJSONLine(20s);
  if (!ports) {
    ADD_FAILURE() << "the add-in did not start: " << (*p)->Stderr();
    return {};
  }
  return {std::move(*p), 0, (*ports)["control"].get<int>()};
}

// Unlike the add-in it is given no state folder: ipc is the one place where it meets the program.
Started Home::listener(const std::string& ipc, const Words& args) {
  Words all = {"--ipc", ipc, "--schema", ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json",
               "--exit-with-parent"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = Peer::Node("listener/listener.mjs", all, env());
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return {};
  }
  auto ports = (*p)->ReadJSONLine(20s);
  if (!ports) {
    ADD_FAILURE() << "the listener did not start: " << (*p)->Stderr();
    return {};
  }
  return {std::move(*p), 0, (*ports)["control"].get<int>()};
}

bool Home::addinConnected(int control, std::chrono::milliseconds limit) {
  ombix::testing::Control c(control);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = c.Get("/state");
    // A request that fails counts as not connected yet and is tried again until the limit.
    if (st && (*st)["state"] == "connected") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Started Home::stubHelper(const std::string& folder, const std::string& apps) {
  auto p = Peer::Start({STUB_HELPER, "--dir", folder, "--apps", apps});
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return {};
  }
  auto line = (*p)->ReadJSONLine(10s);
  if (!line) {
    ADD_FAILURE() << "the stub helper did not start: " << (*p)->Stderr();
    return {};
  }
  // The stub announces a single port, so control stays 0 and must not be used with Control.
  return {std::move(*p), (*line)["port"].get<int>(), 0};
}

}  // namespace ombix::cmd::e2e
