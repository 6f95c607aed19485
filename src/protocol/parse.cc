// The three parsers of the bridge protocol, methods of the Validator.
#include <algorithm>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "protocol/schema_internal.h"
#include "protocol/semantic.h"
#include "protocol/validator.h"
#include "protocol/validator_internal.h"

namespace ombix::protocol {

using base::json::Value;

namespace {

// The bytes passed on for a message: as received, except that a byte that is
// not UTF-8 (read as U+FFFD) is passed on as U+FFFD too, so that no peer's
// stricter reader meets it.
std::string rawOf(std::string_view message) {
  return base::ValidUTF8(message) ? std::string(message) : base::ToValidUTF8(message);
}

// The protocol errors of a message that does not read as one JSON value.
std::optional<Error> decodeFault(const Message& message) {
  if (message.Value) return std::nullopt;
  // Trailing is set only while Value is absent, so the test above must not be taken to cover it.
  if (message.Trailing) return Error(kCodeInvalidRequest, "message has trailing data");
  return Error(kCodeInvalidRequest, "message is not valid JSON");
}

// The pointer leads into obj and is good only as long as obj lives unchanged.
const Value* find(const Value& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Value& obj, std::string_view name) {
  const Value* v = find(obj, name);
  // A missing field and one that is not a string both read as empty; callers that must tell them
  // apart rely on the schema check before.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Compares as a number, so 1.0 passes as well, while the text "1" and true do not.
bool isOne(const Value* v) { return v && v->is_number() && v->get<double>() == 1; }

// A breach at "args" or below is the caller's argument fault; anything else
// (a stray "argsX" included) is a fault of the envelope.
bool argsPath(const std::string& path) {
  return path == "args" || path.rfind("args.", 0) == 0 || path.rfind("args[", 0) == 0;
}

}  // namespace

Parsed<Request> Validator::ParseRequest(std::string_view message) const {
  return ParseRequest(Message(std::string(message)));
}

Parsed<Request> Validator::ParseRequest(const Message& message) const {
  // The order of the checks decides which code the caller sees. A message with "v" 2 and an
  // unknown tool is reported as an unsupported version, since the tool is looked at later.
  if (auto err = decodeFault(message)) return *err;
  const Value& v = *message.Value;
  if (!v.is_object()) return Error(kCodeInvalidRequest, "message must be a JSON object");
  if (!isOne(find(v, "v")))
    return Error(kCodeUnsupportedVersion, "protocol version is not supported", Value{{"supported", 1}});
  const Value* tool = find(v, "tool");
  if (!tool || !tool->is_string() || !IsTool(tool->get_ref<const std::string&>()))
    return Error(kCodeUnsupportedTool, "unknown tool");
  // The first pass asks only whether the message fits. A message that does not is walked a second
  // time with a Violation to fill, whose path then chooses between an argument fault and an
  // envelope fault.
  if (!detail::CheckNode(v, impl_->request, nullptr)) {
    Violation viol;
    detail::CheckNode(v, impl_->request, &viol);
    return Error(argsPath(viol.Path) ? kCodeInvalidArgs : kCodeInvalidRequest, viol.Text());
  }
  const Value* args = nullptr;
  if (auto it = v.find("args"); it != v.end() && it->is_object()) args = &*it;
  const std::string& toolName = tool->get_ref<const std::string&>();
  // Rules beyond the schema, told by an empty text when they hold. Missing args are judged as an
  // empty object, so a tool's rules apply to a call without any too.
  std::string rule = semantic(toolName, args ? *args : Value::object());
  if (!rule.empty()) return Error(kCodeInvalidArgs, std::move(rule));

  Request r;
  r.ID = text(v, "id");
  r.App = text(v, "app");
  r.Tool = toolName;
  if (args) r.Args = *args;
  const Value* confirmed = find(v, "confirmed");
  // Only a literal true confirms; an absent field reads as not confirmed.
  r.Confirmed = confirmed && confirmed->is_boolean() && confirmed->get<bool>();
  r.Raw = rawOf(message.Raw);
  return r;
}

Parsed<Response> Validator::ParseResponse(std::string_view message, const Request* request) const {
  Message m{std::string(message)};
  if (auto err = decodeFault(m)) return *err;
  // The text is handed on beside its value because the response's Raw is made from it.
  return ParseResponse(*m.Value, message, request);
}

// For a caller that has parsed the message already: v must be the reading of message, which is not
// parsed again here.
Parsed<Response> Validator::ParseResponse(const Value& v, std::string_view message, const Request* request) const {
  if (!v.is_object()) return Error(kCodeInvalidRequest, "response must be a JSON object");
  if (!isOne(find(v, "v"))) return Error(kCodeUnsupportedVersion, "protocol version is not supported");
  const Value* ok = find(v, "ok");
  bool okTrue = ok && ok->is_boolean() && ok->get<bool>();
  // The tool of a success is checked before the schema, so an unknown one gets its own code and
  // not "malformed response". An "ok" that is missing or no boolean skips this and is left to the
  // schema.
  if (okTrue) {
    const Value* tool = find(v, "tool");
    if (!tool || !tool->is_string() || !IsTool(tool->get_ref<const std::string&>()))
      return Error(kCodeUnsupportedTool, "unknown tool");
  }
  if (!detail::CheckNode(v, impl_->response, nullptr)) {
    Violation viol;
    detail::CheckNode(v, impl_->response, &viol);
    return Error(kCodeInvalidRequest, "malformed response: " + viol.Text());
  }
  Response r;
  r.ID = text(v, "id");
  r.OK = okTrue;
  r.Tool = text(v, "tool");
  // Without a request nothing is matched. With one, the id must agree for failures too, but the
  // tool is compared for a success alone.
  if (request) {
    if (r.ID != request->ID) return Error(kCodeInvalidRequest, "response id does not match the request");
    if (r.OK && r.Tool != request->Tool) return Error(kCodeInvalidRequest, "response tool does not match the request");
  }
  if (!r.OK) {
    protocol::Error e;
    if (const Value* err = find(v, "error"); err && err->is_object()) {
      e.Code = text(*err, "code");
      e.Message = text(*err, "message");
      if (const Value* d = find(*err, "details"); d && d->is_object()) e.Details = *d;
    }
    r.Error = std::move(e);
  }
  r.Raw = rawOf(message);
  return r;
}

Parsed<Hello> Validator::ParseHello(const Value& hello) const {
  const Value* src = &hello;
  Value filtered;
  std::vector<std::string> dropped;
  if (hello.is_object()) {
    if (const Value* caps = find(hello, "capabilities"); caps && caps->is_object()) {
      // Unknown capability names are collected and removed before the schema check, so they cannot
      // make the hello fail. With "zeta" and "alpha" unknown, both go and Dropped lists alpha,
      // zeta.
      for (auto it = caps->begin(); it != caps->end(); ++it)
        if (!impl_->capabilities.count(it.key())) dropped.push_back(it.key());
      if (!dropped.empty()) {
        // The caller's value is const, so the names are erased from a copy, made only when there
        // is something to erase. From here on src is what gets checked and read.
        filtered = hello;
        Value& fc = filtered["capabilities"];
        for (const auto& name : dropped) fc.erase(name);
        src = &filtered;
      }
    }
  }
  std::sort(dropped.begin(), dropped.end());
  if (!detail::CheckNode(*src, impl_->hello, nullptr)) {
    Violation viol;
    detail::CheckNode(*src, impl_->hello, &viol);
    return Error(kCodeInvalidRequest, "malformed hello: " + viol.Text());
  }
  Hello h;
  h.App = text(*src, "app");
  h.Platform = text(*src, "platform");
  h.AppVersion = text(*src, "appVersion");
  h.BridgeVersion = text(*src, "bridgeVersion");
  if (const Value* caps = find(*src, "capabilities"); caps && caps->is_object()) h.Capabilities = *caps;
  // Raw is the value after the removal, not the hello as received. It is copied, since src may
  // point to the local filtered.
  h.Raw = *src;
  h.Dropped = std::move(dropped);
  return h;
}

}  // namespace ombix::protocol
