#include "hub/match.h"

#include <algorithm>

#include "base/text.h"

namespace ombix::hub {

namespace json = base::json;
using protocol::Error;
using protocol::Request;

pendingCall::pendingCall(const std::vector<const Request*>& requests, bool isBatch) : batch(isBatch) {
  reqs.reserve(requests.size());
  for (const Request* r : requests) {
    Request key;
    key.ID = r->ID;
    key.App = r->App;
    key.Tool = r->Tool;
    reqs.push_back(std::move(key));
  }
}

json::Value outcome(bool unknown) {
  json::Value d = json::Value::object();
  d["outcomeUnknown"] = unknown;
  return d;
}

namespace {

template <typename Get>
std::string failuresOf(std::size_t n, Get get, bool batch, const Error& err) {
  if (!batch && n > 0) {
    const Request& r = get(0);
    return protocol::Failure(r.ID, r.Tool, err);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    const Request& r = get(i);
    out += protocol::Failure(r.ID, r.Tool, err);
  }
  out += ']';
  return out;
}

// The text "id" of an object, or nothing.
std::optional<std::string> idOf(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  return json::StringField(v, "id");
}

bool isBatchID(const pendingCall& call, const std::string& id) {
  return std::any_of(call.reqs.begin(), call.reqs.end(), [&](const Request& r) { return r.ID == id; });
}

constexpr std::string_view kInvalidBatch =
    "the CAD app sent an invalid batch reply; whether it ran is unknown, so check the model before running again";

// A failure answer's message holds at most 2000 characters; the parse error
// can name an add-in's member of any length.
constexpr std::size_t kMaxMessage = 2000;

std::string cutMessage(std::string m) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < m.size();) {
    if (chars == kMaxMessage) {
      m.resize(i);
      break;
    }
    std::size_t n;
    base::DecodeRune(m, i, &n);
    i += n;
    ++chars;
  }
  return m;
}

std::optional<std::string> matchSingle(const protocol::Validator& v, const pendingCall& call, std::string_view line) {
  const Request& req = call.reqs[0];
  auto parsed = json::Parse(line);
  if (!parsed.has_value()) return std::nullopt;
  auto id = idOf(*parsed);
  if (!id || *id != req.ID) return std::nullopt;
  auto resp = v.ParseResponse(line, &req);
  if (!resp.has_value()) {
    return protocol::Failure(req.ID, req.Tool,
                             Error(protocol::CodeInternal,
                                   cutMessage("the CAD app sent an invalid reply: " + resp.error().Message)));
  }
  return std::string(line);
}

std::optional<std::string> matchBatch(const protocol::Validator& v, const pendingCall& call, std::string_view line) {
  auto parsed = json::Parse(line);
  bool usable = false;
  if (parsed.has_value() && parsed->is_array()) {
    const json::Value& arr = *parsed;
    if (!arr.empty()) {
      bool names = std::any_of(arr.begin(), arr.end(), [&](const json::Value& e) {
        auto id = idOf(e);
        return id && isBatchID(call, *id);
      });
      if (!names) return std::nullopt;
    }
    if (arr.size() == call.reqs.size()) {
      usable = true;
      for (std::size_t i = 0; i < arr.size() && usable; ++i) {
        usable = v.ParseResponse(json::Write(arr[i]), &call.reqs[i]).has_value();
      }
    }
  } else if (parsed.has_value()) {
    auto id = idOf(*parsed);
    if (id && !id->empty() && !isBatchID(call, *id)) return std::nullopt;
  }
  if (usable) return std::string(line);
  return failures(call.reqs, true, Error(protocol::CodeTimeout, std::string(kInvalidBatch), outcome(true)));
}

}  // namespace

std::optional<std::string> matchAnswer(const protocol::Validator& v, const pendingCall& call, std::string_view line) {
  if (call.reqs.empty()) return std::nullopt;
  return call.batch ? matchBatch(v, call, line) : matchSingle(v, call, line);
}

std::string failures(const std::vector<const Request*>& requests, bool batch, const Error& err) {
  return failuresOf(requests.size(), [&](std::size_t i) -> const Request& { return *requests[i]; }, batch, err);
}

std::string failures(const std::vector<Request>& requests, bool batch, const Error& err) {
  return failuresOf(requests.size(), [&](std::size_t i) -> const Request& { return requests[i]; }, batch, err);
}

}  // namespace ombix::hub
