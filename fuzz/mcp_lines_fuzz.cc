// Feeds arbitrary bytes to the MCP server as its input, with a door that
// answers at once. Nothing may crash, and every line the server writes must
// be one JSON-RPC reply: an object with "jsonrpc" "2.0", an "id", and either
// "result" or "error".
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/door.h"
#include "mcp/server.h"
#include "protocol/validator.h"

namespace {

using namespace ombix;

class QuickDoor : public mcp::Door {
 public:
  base::Result<mcp::Apps> Apps(const base::ContextPtr&) override { return mcp::Apps{{"rhino"}}; }
  base::Result<std::string> Call(const base::ContextPtr&, std::string_view app, std::string_view tool,
                                 const base::json::Value& args) override {
    // An answer whose "ok" depends on the arguments, so both outcomes occur.
    std::string raw = base::json::Write(args);
    if (raw.size() % 3 == 0) return base::Error("read tcp 127.0.0.1:47821: EOF");
    return std::string(raw.size() % 3 == 1 ? R"({"ok":true,"id":"h-1-1"})" : R"({"ok":false})");
  }
};

const protocol::Validator& validator() {
  static const protocol::Validator* v = [] {
    auto r = protocol::New();
    if (!r) std::abort();
    return new protocol::Validator(*r);
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QuickDoor door;
  mcp::Server server(validator(), &door, "0.9.21");
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  if (!server.Serve(base::Context::Background(), in, out)) std::abort();
  std::istringstream replies(out.str());
  std::string line;
  while (std::getline(replies, line)) {
    auto v = base::json::Parse(line);
    if (!v || !v->is_object()) std::abort();
    if (base::json::StringField(*v, "jsonrpc") != "2.0") std::abort();
    if (!v->contains("id")) std::abort();
    if (v->contains("result") == v->contains("error")) std::abort();
  }
  return 0;
}
