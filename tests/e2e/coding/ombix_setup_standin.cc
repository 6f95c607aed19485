// A stand-in for the setup tool "ombix-setup.exe" (the maker's program cannot
// run here), to the command lines the helper gives it. It records every run
// in "runs.jsonl" beside itself and behaves as "standin.json" beside itself
// says; see README.md.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

json readJSON(const fs::path& p, json otherwise) {
  std::ifstream in(p);
  if (!in) return otherwise;
  json v = json::parse(in, nullptr, false);
  return v.is_discarded() ? otherwise : v;
}

void writeJSON(const fs::path& p, const json& v) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << v.dump();
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

fs::path home() {
  std::string h = env("USERPROFILE");
  return h.empty() ? fs::path(env("HOME")) : fs::path(h);
}

fs::path agentDir() {
  std::string d = env("KX_CODING_AGENT_DIR");
  return d.empty() ? home() / ".kx" / "agent" : fs::path(d);
}

fs::path self;
json record;

void finish(int code) {
  record["end"] = nowNs();
  record["exit"] = code;
  std::string line = record.dump() + "\n";
  int fd = ::open((self.parent_path() / "runs.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  std::cout.flush();
  std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  self = fs::absolute(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  record["args"] = args;
  record["start"] = nowNs();
  json envList = json::array();
  for (char** e = environ; e && *e; ++e) envList.push_back(*e);
  record["env"] = envList;
  const json cfg = readJSON(self.parent_path() / "standin.json", json::object());

  if (cfg.value("ignoreInterrupt", false)) {
    // The interrupt is noted in "interrupted" beside the tool, and ignored.
    static std::string note;
    note = (self.parent_path() / "interrupted").string();
    std::signal(SIGINT, [](int) {
      int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    });
  }
  if (cfg.value("grandchild", false)) {
    // A child that keeps the standard output open long after this tool ended.
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      std::_Exit(0);
    }
  }
  const bool isStatus = args.size() == 1 && args[0] == "--status";
  if (int ms = cfg.value(isStatus ? "statusSleepMs" : "sleepMs", 0); ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (cfg.value("old", false)) {
    std::cout << "ombix-setup 0.1\n";
    std::cerr << "flag provided but not defined: -" << (args.empty() ? "" : args[0].substr(2)) << "\n";
    finish(2);
  }
  const std::string key = env("OMBIX_API_KEY");
  if (cfg.value("echoKey", false)) {
    std::cout << "Your key can call everything as " << key << "\n";
    std::cerr << "warning: key " << key << " is new\n";
  }
  if (cfg.contains("stdout")) std::cout << cfg["stdout"].get<std::string>();
  if (cfg.contains("actionStdout") && !isStatus) std::cout << cfg["actionStdout"].get<std::string>();
  const std::string failArg = cfg.value("failArg", "");
  if (cfg.contains("fail") && (failArg.empty() || std::find(args.begin(), args.end(), failArg) != args.end())) {
    std::cerr << cfg["fail"].value("stderr", "");
    finish(cfg["fail"].value("code", 1));
  }

  const fs::path statePath = home() / ".ombix" / "setup-state.json";
  json state = readJSON(statePath, json::object());
  if (!state["harnesses"].is_object()) state["harnesses"] = json::object();
  std::vector<std::string> only;
  std::string mode, model;
  bool yes = false, uninstall = false, refresh = false, status = false;
  for (const auto& a : args) {
    if (a == "--yes") yes = true;
    else if (a == "--uninstall") uninstall = true;
    else if (a == "--refresh") refresh = true;
    else if (a == "--status") status = true;
    else if (a.rfind("--only=", 0) == 0) only = splitComma(a.substr(7));
    else if (a.rfind("--mode=", 0) == 0) mode = a.substr(7);
    else if (a.rfind("--model=", 0) == 0) model = a.substr(8);
    else {
      std::cerr << "flag provided but not defined: " << a << "\n";
      finish(2);
    }
  }

  if (status) {
    if (cfg.contains("status")) {
      std::cout << cfg["status"].dump() << "\n";
      finish(0);
    }
    json doc{{"tools", json::array()}};
    const json ids = cfg.value("toolIds", json{"kx", "claude", "codex"});
    const json patch = cfg.value("toolPatch", json::object());
    for (const auto& idv : ids) {
      const std::string id = idv.get<std::string>();
      bool up = state["harnesses"].contains(id);
      json t{{"id", id}, {"name", id}, {"setUp", up}, {"keyOurs", up}, {"installed", true},
             {"asksMode", id == "claude"},
             {"mode", up ? state["harnesses"][id].value("mode", "default") : "default"}};
      if (patch.contains(id)) t.update(patch[id]);
      doc["tools"].push_back(t);
    }
    if (state.contains("model")) doc["model"] = state["model"];
    std::cout << doc.dump() << "\n";
    finish(0);
  }
  if (refresh) {
    std::cout << "checking " << state["harnesses"].size() << " tools\n   nothing to refresh  \n";
    finish(0);
  }
  if (uninstall) {
    std::vector<std::string> off = only;
    if (off.empty()) {
      for (auto& [id, _] : state["harnesses"].items()) off.push_back(id);
    }
    for (const auto& id : off) {
      state["harnesses"].erase(id);
      if (id == "kx") fs::remove(agentDir() / "auth.json");
    }
    writeJSON(statePath, state);
    std::cout << "turned off " << off.size() << " tools\n";
    finish(0);
  }
  if (only.empty()) {
    std::cerr << "nothing to do\n";
    finish(2);
  }
  if (key.empty()) {
    std::cerr << "OMBIX_API_KEY is not set\n";
    finish(1);
  }
  for (const auto& id : only) {
    json& h = state["harnesses"][id];
    if (!h.is_object()) h = json::object();
    h["base"] = env("OMBIX_BASE_URL");
    if (!mode.empty()) h["mode"] = mode;
    if (id == "kx") {
      json auth = readJSON(agentDir() / "auth.json", json::object());
      auth["ombix"] = {{"key", key}};
      writeJSON(agentDir() / "auth.json", auth);
    }
  }
  if (!model.empty()) state["model"] = model;
  writeJSON(statePath, state);
  (void)yes;
  std::cout << "set up " << only.size() << " tools\n  Your key can call 12 models  \ndone\n";
  finish(0);
}
