// The message layer of the bridge protocol, version 1 (millimetres, z up):
// the error codes, the protocol error, the parsed request, answer and hello,
// the one shape of a failure answer (Failure), and the fixed tool and app
// lists. The parsers themselves are methods of the Validator (validator.h).
// Everything here is immutable or a plain value: safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ombix::protocol {

// The protocol version this helper speaks.
inline constexpr int kVersion = 1;

// The longest line of the helper's line protocols (the bridge, the door, the
// MCP server's input): 2,097,152 bytes, not counting its line end.
inline constexpr std::size_t kMaxLine = 2097152;

// ErrorCode: the code of a protocol error, one of the twelve below.
using ErrorCode = std::string_view;
inline constexpr ErrorCode kCodeInvalidRequest = "invalid_request";
inline constexpr ErrorCode kCodeInvalidArgs = "invalid_args";
inline constexpr ErrorCode kCodeUnsupportedVersion = "unsupported_version";
inline constexpr ErrorCode kCodeUnsupportedTool = "unsupported_tool";
inline constexpr ErrorCode kCodeNotFound = "not_found";
inline constexpr ErrorCode kCodeConflict = "conflict";
inline constexpr ErrorCode kCodeConfirmationRequired = "confirmation_required";
inline constexpr ErrorCode kCodeGeometryFailed = "geometry_failed";
inline constexpr ErrorCode kCodeAppUnavailable = "app_unavailable";
inline constexpr ErrorCode kCodeTimeout = "timeout";
inline constexpr ErrorCode kCodeCancelled = "cancelled";
inline constexpr ErrorCode kCodeInternal = "internal";
inline constexpr std::array<ErrorCode, 12> kErrorCodes = {
    kCodeInvalidRequest, kCodeInvalidArgs,    kCodeUnsupportedVersion, kCodeUnsupportedTool,
    kCodeNotFound,       kCodeConflict,       kCodeConfirmationRequired, kCodeGeometryFailed,
    kCodeAppUnavailable, kCodeTimeout,        kCodeCancelled,          kCodeInternal};

// The 29 tools in the schema's order.
inline constexpr std::array<std::string_view, 29> ToolNames = {
    "create_level",   "create_wall",     "add_opening",     "create_room",   "add_dimension",
    "list_entities",  "get_geometry_summary", "undo",       "export",        "create_roof",
    "create_stair",   "create_slab",     "place_component", "finish_model",  "apply_material",
    "create_layer",   "draw_polyline",   "draw_circle",     "add_text",      "add_hatch",
    "query_drawing",  "modify_entities", "delete_entities", "render_scenes", "takeoff",
    "classify",       "create_column",   "create_beam",     "create_footing"};

// The CAD programs, in this order.
inline constexpr std::array<std::string_view, 4> AppNames = {"sketchup", "rhino", "autocad", "revit"};

// The tools coding assistants are not offered.
inline constexpr std::array<std::string_view, 1> NotForAgents = {"render_scenes"};

// True when name is one of ToolNames exactly.
bool IsTool(std::string_view name);
// True when name is one of AppNames exactly.
bool IsApp(std::string_view name);
// True when tool is in NotForAgents.
bool IsNotForAgents(std::string_view tool);

// The protocol error: what a failure answer carries.
struct Error {
  std::string Code;
  std::string Message;
  // An object; left out of the answer when it has no members.
  base::json::Value Details = base::json::Value::object();

  Error() = default;
  Error(std::string_view code, std::string message, base::json::Value details = base::json::Value::object())
      : Code(code), Message(std::move(message)), Details(std::move(details)) {}

  // "code: message".
  std::string Text() const;
  // The same error as a base::Error whose text is Text(); As<protocol::Error>
  // on it gives this error back.
  base::Error ToBase() const;
};

// A parsed result or the protocol error that stopped it: exactly one of the
// two is present. The interface follows base::Result.
template <typename T>
class [[nodiscard]] Parsed {
 public:
  Parsed(T v) : v_(std::in_place_index<0>, std::move(v)) {}                // NOLINT(google-explicit-constructor)
  Parsed(protocol::Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const protocol::Error& error() const { return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, protocol::Error> v_;
};

// A valid request.
struct Request {
  std::string ID;
  std::string App;
  std::string Tool;
  base::json::Value Args = base::json::Value::object();  // the "args" object
  bool Confirmed = false;
  std::string Raw;  // the request's bytes as received (a byte that is not UTF-8 as U+FFFD)
};

// A valid answer.
struct Response {
  std::string ID;
  bool OK = false;
  std::string Tool;  // empty when the answer names none
  // Present only when OK is false: the answer's "code" and "message" (and
  // "details" when it is an object).
  std::optional<protocol::Error> Error;
  std::string Raw;  // the answer's bytes as received (a byte that is not UTF-8 as U+FFFD)
};

// A valid add-in hello.
struct Hello {
  std::string App;
  std::string Platform;
  std::string AppVersion;
  std::string BridgeVersion;
  base::json::Value Capabilities = base::json::Value::object();  // unknown names removed
  base::json::Value Raw = base::json::Value::object();           // the hello, unknown names removed
  std::vector<std::string> Dropped;                               // removed names, byte order

  // True only when the capability entry of tool is an object whose
  // "supported" is the boolean true.
  bool Supports(std::string_view tool) const;
};

// The longest message of a failure answer, in characters.
inline constexpr std::size_t kMaxMessage = 2000;

// The failure answer for one request, compact JSON without a line end:
// {"error":{...},"id":id,"ok":false,"tool":tool,"v":1}, "tool" only when it
// is one of ToolNames, "details" only when it has members, the message cut
// to kMaxMessage characters.
std::string Failure(std::string_view id, std::string_view tool, const Error& err);

}  // namespace ombix::protocol
