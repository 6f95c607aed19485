// The Model Context Protocol server of the "mcp" command: JSON-RPC 2.0, one
// message per line, on the input and output given to Serve. It offers the
// protocol's tools (all but those not for agents) as MCP tools named "cad_"
// and the tool, and passes every tool call to the running helper through a
// Door; the helper validates, asks for confirmation and routes. The server
// keeps no state between calls. One task reads lines of at most 2 MiB;
// request lines are handled on a few workers (tool calls on their own, so
// that they never hold up the quick methods), and replies are written whole,
// one line each, under a lock.
#pragma once

#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/door.h"
#include "protocol/validator.h"

namespace ombix::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "ombix-app";
inline constexpr std::string_view kInstructions =
    "Draw in the person's open CAD apps. Units are millimetres, Z is up. Undo and overwriting exports ask the "
    "person on their own screen.";
inline constexpr std::string_view kAppArgumentDescription =
    "Which CAD app to draw in. May be left out when only one is connected.";
inline constexpr std::string_view kNoAppSuffix = " No CAD app is connected right now.";
inline constexpr std::string_view kToolPrefix = "cad_";

class Server {
 public:
  // door must outlive every Serve; log (optional) takes failure notes.
  Server(protocol::Validator v, mcp::Door* door, std::string version, std::ostream* log = nullptr);

  protocol::Validator V;
  mcp::Door* Door;
  std::string Version;
  std::ostream* Log;

  // Serves until the input ends: nothing at its end, the read error when
  // reading fails; either only once every request read has been answered.
  // ctx goes to every handler and through it to the door.
  base::Status Serve(const base::ContextPtr& ctx, std::istream& in, std::ostream& out);

 private:
  void handle(const base::ContextPtr& ctx, const std::string& line, const base::Result<base::json::Value>& parsed);
  // Writes one reply line: "result" when result is set, else "error".
  void reply(std::string_view rawID, const base::json::Value* result, int code, std::string_view message);
  base::json::Value tools(const base::ContextPtr& ctx);
  base::json::Value call(const base::ContextPtr& ctx, const base::json::Value* params);
  void note(const std::string& text);

  std::ostream* out_ = nullptr;
  base::Mutex outMu_;
  base::Mutex logMu_;
};

}  // namespace ombix::mcp
