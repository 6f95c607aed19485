#include "link/messages.h"

#include <cmath>

#include "link/rawjson.h"

namespace ombix::link {
namespace json = base::json;

namespace {

// The value of the member name as written last in the object text (names
// compared without case), read on its own; nothing when absent or null.
std::optional<json::Value> member(std::string_view text, std::string_view name, std::string_view* raw = nullptr) {
  auto piece = RawMember(text, name);
  if (!piece) return std::nullopt;
  auto v = json::Parse(*piece);
  if (!v.has_value() || v->is_null()) return std::nullopt;
  if (raw) *raw = *piece;
  return std::move(*v);
}

// Reads the text member name into out; false when it is there with another type.
bool textMember(std::string_view text, std::string_view name, std::string& out) {
  auto v = member(text, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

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
  // The whole message must be one JSON object; its members are then read
  // from the text itself, so that the request's bytes and the members beside
  // them come from the same (last) occurrence of each name.
  auto parsed = json::Parse(text);
  if (!parsed.has_value() || !parsed->is_object()) return in;
  if (!textMember(text, "type", in.Type) || !textMember(text, "token", in.Token) || !textMember(text, "id", in.ID) ||
      !textMember(text, "app", in.App) || !textMember(text, "channel", in.Channel)) {
    return in;
  }
  in.Msg = member(text, "msg");
  std::string_view request;
  bool hasRequest = member(text, "request", &request).has_value();
  if (hasRequest) in.Request = std::string(request);
  if (in.Type == "paired") {
    in.kind = Kind::Paired;
  } else if (in.Type == "replaced") {
    in.kind = Kind::Replaced;
  } else if (in.Type == "kx") {
    in.kind = Kind::KX;
  } else if (!in.ID.empty() && hasRequest) {
    in.kind = Kind::Request;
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

}  // namespace ombix::link
