// A stand-in for the agent host "kx-host.exe", for tests: it speaks the
// line protocol of the helper's supervisor and does what the requests it
// gets (and a settings file beside it) tell it to. See README.md.
#include <unistd.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"

namespace {

using ombix::base::json::Value;

// An unset KX_HOST_STATE gives an empty string, which append takes as the sign to record nothing.
std::string stateDir() {
  const char* d = std::getenv("KX_HOST_STATE");
  return d ? d : "";
}

// The file is opened and closed on every call, so the bytes have left this process's buffers when
// append returns, and a test that watches the file sees a request before its answer is sent.
void append(const std::string& name, const std::string& bytes) {
  if (stateDir().empty()) return;
  std::filesystem::create_directories(stateDir());
  std::ofstream f(stateDir() + "/" + name, std::ios::binary | std::ios::app);
  f << bytes;
}

// The C library fully buffers output that goes to a pipe, so without the flush a waiting reader
// would not get the line.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A settings file that is missing, malformed or not an object gives an empty object, so each later
// lookup falls back to its default.
Value settings(const char* argv0) {
  auto path = std::filesystem::path(argv0).parent_path() / "kx-host.settings.json";
  std::ifstream f(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto v = ombix::base::json::Parse(text);
  return v.has_value() && v->is_object() ? *v : Value::object();
}

// A missing member and one that is not a string both give "", so callers cannot tell them apart.
std::string text(const Value& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// "check-folder <folder>": the answer the settings' "check_folder" names.
int checkFolder(const Value& set, const std::string& folder) {
  std::string mode = text(set, "check_folder");
  if (mode.empty() || mode == "resolve") {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(folder, ec);
    // canonical fails for a folder that does not exist; the name is then echoed unchanged, still
    // with status 0.
    say(ec ? folder : resolved.string());
    return 0;
  }
  // Both modes write check_text without adding a line end and differ only in the exit status, 0 or
  // 1.
  if (mode == "print" || mode == "refuse") {
    std::string t = text(set, "check_text");
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
    return mode == "print" ? 0 : 1;
  }
  if (mode == "silent") {
    std::string e = text(set, "check_stderr");
    std::fwrite(e.data(), 1, e.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 2;
}

}  // namespace

// Wine gives every process variables of its own, which a host on Windows
// itself would not see.
bool wineOwn(std::string_view entry) {
  // The "=" makes the last two match whole variable names, while "WINE" matches every name that
  // begins so, WINELOADER included.
  return entry.starts_with("WINE") || entry.starts_with("SystemDrive=") || entry.starts_with("SystemRoot=");
}

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Bytes as written: the host's own line ends, not the C library's.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::_setmode(::_fileno(stdin), _O_BINARY);
#endif
  Value set = settings(argv[0]);
  {
    Value start = Value::object();
    start["pid"] = static_cast<long long>(::getpid());
    start["version"] = text(set, "version");
    start["args"] = Value::array();
    for (int i = 1; i < argc; ++i) start["args"].push_back(argv[i]);
    start["env"] = Value::array();
    bool underWine = std::getenv("WINELOADER") != nullptr;
    for (char** e = environ; e && *e; ++e) {
      if (!(underWine && wineOwn(*e))) start["env"].push_back(*e);
    }
    // Recorded before the arguments are looked at, so a check-folder run leaves its line in
    // starts.jsonl too.
    append("starts.jsonl", ombix::base::json::Write(start) + "\n");
  }
  if (argc == 3 && std::string(argv[1]) == "check-folder") return checkFolder(set, argv[2]);
  if (auto e = text(set, "stderr"); !e.empty()) {
    std::fputs(e.c_str(), stderr);
    std::fflush(stderr);
  }
  // Ends after the "stderr" text but before any request is read.
  if (set.contains("exit")) return set["exit"].get<int>();

  std::string line;
  while (std::getline(std::cin, line)) {
    // getline meets the end of input only on a last line without a line feed, so the log keeps the
    // exact bytes: "a\nb" is logged as "a\n" and then "b".
    append("input.log", line + (std::cin.eof() ? "" : "\n"));
    auto parsed = ombix::base::json::Parse(line);
    // Anything but an object is treated as an empty one: op and do are then "", and the line ends
    // up echoed by the last branch.
    Value req = parsed.has_value() && parsed->is_object() ? *parsed : Value::object();
    std::string op = text(req, "op");
    if (op == "host/watch_busy" || op == "host/update_pending") {
      std::string watch = text(set, "watch");
      // "none" leaves the request unanswered, "false" answers ok as false, and any other value, or
      // no setting, answers true.
      if (watch == "none") continue;
      Value answer = {{"id", req.value("id", Value())}, {"ok", watch != "false"}};
      say(ombix::base::json::Write(answer));
      continue;
    }
    std::string act = text(req, "do");
    if (act == "busy") {
      say("{\"event\":\"host/busy\",\"busy\":" + std::to_string(req.value("busy", 0)) + "}");
    } else if (act == "print") {
      say(text(req, "line"));
    } else if (act == "notjson") {
      say("this is not JSON");
    } else if (act == "empty") {
      say("");
    } else if (act == "huge") {
      // 4194304 + 16 letters and two quotes: valid JSON, but more than 4 MiB on one line.
      say("\"" + std::string((std::size_t{4} << 20) + 16, 'x') + "\"");
    } else if (act == "stderr") {
      std::string e = text(req, "text");
      std::fwrite(e.data(), 1, e.size(), stderr);
      std::fflush(stderr);
    } else if (act == "stop-reading") {
      // Until the file "until" names appears in the state folder, for "ms"
      // milliseconds, or for good.
      if (req.contains("until")) {
        // "until" wins over "ms". While this loop waits nothing is read, so further requests pile
        // up in the pipe.
        std::string until = stateDir() + "/" + text(req, "until");
        while (!std::filesystem::exists(until)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (!req.contains("ms")) sleepForever();
      std::this_thread::sleep_for(std::chrono::milliseconds(req.value("ms", 0)));
    } else if (act == "exit") {
      return req.value("code", 0);
    } else {
      say(line);  // the request itself is the answer
    }
  }
  // Normally the end of input ends the host; with ignore_eof it stays until it is killed from
  // outside.
  if (set.value("ignore_eof", false)) sleepForever();
  return 0;
}
