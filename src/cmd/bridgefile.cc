/*
 * Turns the bridge file of the state folder into a door to the running helper. The door's first
 * target is read at once, so a missing or malformed file fails before any door exists. Its reload
 * function takes the same path again, from readBridgeFile down to decodeBridgeFile, and TRY hands
 * the first error on to the caller.
 */
#include "cmd/bridgefile.h"

#include <cmath>
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "store/folders.h"

namespace ombix::cmd {
namespace {

namespace json = base::json;

// A member that, when present and not null, must be a text.
base::Status textMember(const json::Value& obj, std::string_view name, std::string* out) {
  const json::Value* v = json::Field(obj, name);
  // Leaves *out as it was, so an absent member keeps the empty default of bridgeFile.
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Errorf("bridge.json: {} is not a text", name);
  *out = v->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Result<bridgeFile> decodeBridgeFile(std::string_view text) {
  json::Value v = TRY(json::Parse(text));
  if (!v.is_object()) return base::Error("bridge.json: not a JSON object");
  bridgeFile f;
  TRY(textMember(v, "host", &f.Host));
  TRY(textMember(v, "token", &f.Token));
  if (const json::Value* p = json::Field(v, "port"); p && !p->is_null()) {
    std::optional<double> n = json::AsNumber(*p);
    // 80.0 passes and 80.5 does not. The range is checked before the cast, because converting a
    // double outside int's range is undefined.
    if (!n || *n != std::floor(*n) || *n < std::numeric_limits<int>::min() ||
        *n > std::numeric_limits<int>::max()) {
      return base::Error("bridge.json: port is not a whole number");
    }
    f.Port = static_cast<int>(*n);
  }
  return f;
}

base::Result<bridgeFile> readBridgeFileIn(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kBridgeFileName));
  if (!text) return base::Error::Wrap("Ombix is not running (start it first)", text.error());
  return decodeBridgeFile(*text);
}

base::Result<bridgeFile> readBridgeFile() {
  std::string dir = TRY(store::DefaultDir());
  return readBridgeFileIn(dir);
}

base::Result<std::unique_ptr<mcp::TCPDoor>> door() {
  bridgeFile f = TRY(readBridgeFile());
  // Captures nothing, so the door can call it after this function has returned.
  auto reload = []() -> base::Result<mcp::Target> {
    bridgeFile again = TRY(readBridgeFile());
    return mcp::Target{again.Host, again.Port, again.Token};
  };
  return std::make_unique<mcp::TCPDoor>(mcp::Target{f.Host, f.Port, f.Token}, reload);
}

}  // namespace ombix::cmd
