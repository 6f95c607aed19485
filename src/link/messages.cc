/*
 * Turns a relay text into an Incoming record and builds the texts that go back. ReadMessage parses
 * once, takes the plain members, then the request, and settles the kind last, so a message that
 * fails early keeps kIgnored although members read before the failure may be filled; go by kind
 * first. The writers emit members in the order of their calls, so the calls themselves must stay
 * alphabetical.
 */
#include "link/messages.h"

#include <cmath>

#include "base/rawjson.h"

namespace ombix::link {
namespace json = base::json;

namespace {

// Walks arrays and objects to the bottom, so {"n":infinity} fails through its member; integers,
// texts, booleans and null pass.
bool finite(const json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (!finite(e)) return false;
    }
  }
  return true;
}

}  // namespace

Incoming ReadMessage(std::string_view text) {
  Incoming in;
  auto parsed = json::Parse(text);
  if (!parsed.has_value() || !parsed->is_object()) return in;
  json::Value& obj = *parsed;
  if (!json::OptionalText(obj, "type", in.Type) || !json::OptionalText(obj, "token", in.Token) || !json::OptionalText(obj, "id", in.ID) ||
      !json::OptionalText(obj, "app", in.App) || !json::OptionalText(obj, "channel", in.Channel)) {
    return in;
  }
  if (const json::Value* m = json::Field(obj, "msg"); m && !m->is_null()) in.Msg = *m;
  // The request travels on as received: its bytes are cut from the text, of
  // the same (last) occurrence that the reader took.
  bool hasRequest = false;
  if (const json::Value* r = json::Field(obj, "request"); r && !r->is_null()) {
    // The raw part is a view into text, so it is copied for the request to outlive the caller's
    // buffer.
    if (auto raw = base::json::RawMember(text, "request")) {
      // The message is the reader's own, so its request value moves out.
      in.Request = protocol::Message::Of(std::string(*raw), std::move(const_cast<json::Value&>(*r)));
      hasRequest = true;
    }
  }
  // Type is tested first: a "kx" with an id and a request is still kKX.
  if (in.Type == "paired") {
    in.kind = Kind::kPaired;
  } else if (in.Type == "replaced") {
    in.kind = Kind::kReplaced;
  } else if (in.Type == "kx") {
    in.kind = Kind::kKX;
  } else if (!in.ID.empty() && hasRequest) {
    in.kind = Kind::kRequest;
    protocol::CountReadingIn();
  }
  return in;
}

std::string AppsMessage(const std::vector<AppInfo>& apps, std::string_view version, std::string_view platform) {
  json::Writer w;
  w.BeginObject();
  w.Key("apps").BeginArray();
  for (const AppInfo& a : apps) {
    w.BeginObject();
    w.Member("app", a.App);
    w.Member("appVersion", a.AppVersion);
    // A batch size of 0 or less is left out, not written as 0.
    if (a.BatchSize > 0) w.Member("batchSize", a.BatchSize);
    w.Key("capabilities").Value(a.Capabilities.is_object() ? a.Capabilities : json::Value::object());
    w.EndObject();
  }
  w.EndArray();
  w.Member("helperVersion", version);
  w.Member("platform", platform);
  w.Member("type", "apps");
  w.EndObject();
  return w.Take();
}

std::string AnswerMessage(std::string_view id, std::string_view response) {
  json::Writer w;
  w.BeginObject();
  w.Member("id", id);
  // Raw copies the response unchanged while the id is escaped, so response must be one complete
  // JSON value.
  w.Key("response").Raw(response);
  w.EndObject();
  return w.Take();
}

std::optional<std::string> KXMessage(const json::Value& msg) {
  if (!finite(msg)) return std::nullopt;
  json::Writer w;
  w.BeginObject();
  w.Key("msg").Value(msg);
  w.Member("type", "kx");
  w.EndObject();
  return w.Take();
}

std::string KXMessageRaw(std::string_view msg) {
  json::Writer w;
  w.BeginObject();
  w.Key("msg").Raw(msg);
  w.Member("type", "kx");
  w.EndObject();
  return w.Take();
}

}  // namespace ombix::link
