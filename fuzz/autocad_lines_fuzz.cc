// The AutoCAD bridge's request lines as the hub sends them (single calls and
// batches), answered through a real exchange folder whose listener's
// heartbeat is fresh but which never takes a request: every call that gets
// as far as the folder is written and withdrawn. Nothing may crash; every
// reply is one JSON value (an object with "v" 1 and an "id", or for a batch
// of 1 to 16 an array with one reply per element); no request stays behind
// in the inbox, and nothing is written outside the folders given.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "autocad/bridge.h"
#include "base/files.h"
#include "base/json.h"

namespace {

using namespace ombix;
namespace fs = std::filesystem;

class FuzzBridge : public autocad::Bridge {
 public:
  FuzzBridge() {
    root = base::MakeTempDir("autocad-fuzz").value();
    IPCDir = root + "/ipc";
    ExportDir = root + "/exports";
    Platform = "windows";
    Version = "0.9.21";
    Timeout = std::chrono::milliseconds(1);
    (void)base::MakePrivateDirs(IPCDir);
    (void)base::WritePrivate(IPCDir + "/alive.txt", "45000.5\nR24.3\ntakeoff classify\n0.9.0\n");
    auto at = std::chrono::file_clock::to_sys(fs::last_write_time(IPCDir + "/alive.txt"));
    auto fixed = std::chrono::time_point_cast<base::WallClock::duration>(at);
    now = [fixed] { return fixed; };
  }
  std::string root;
};

FuzzBridge& bridge() {
  static FuzzBridge* b = [] {
    auto* made = new FuzzBridge();
    std::atexit([] { std::error_code ec; fs::remove_all(bridge().root, ec); });
    return made;
  }();
  return *b;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkReply(const base::json::Value& r) {
  check(r.is_object());
  check(r.value("v", 0) == 1);
  check(r.contains("id") && r["id"].is_string() && !r["id"].get<std::string>().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  FuzzBridge& b = bridge();
  std::string reply = b.Handle(line);
  auto v = base::json::Parse(reply);
  check(v.has_value());
  auto in = base::json::Parse(line);
  if (v->is_array()) {
    check(in.has_value() && in->is_array() && in->size() == v->size() && !in->empty() && in->size() <= 16);
    for (const auto& r : *v) checkReply(r);
  } else {
    checkReply(*v);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(b.IPCDir + "/inbox", ec)) {
    check(e.path().extension() != ".json");
  }
  // Only the two folders ever appear in the root.
  for (const auto& e : fs::directory_iterator(b.root, ec)) {
    const std::string name = e.path().filename().string();
    check(name == "ipc" || name == "exports");
  }
  return 0;
}
