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
protocol::Answer failuresOf(std::size_t n, Get get, bool batch, const Error& err) {
  if (!batch && n > 0) {
    const Request& r = get(0);
    return protocol::Answer::Failed(r.ID, r.Tool, err);
  }
  std::vector<protocol::Answer> parts;
  parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Request& r = get(i);
    parts.push_back(protocol::Answer::Failed(r.ID, r.Tool, err));
  }
  return protocol::Answer::Join(std::move(parts));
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

// Whether line, which does not read as JSON, still names id as its "id"
// member: "id" (in any letter case), a colon and id as a JSON text. Such a
// line is the add-in's answer to that call, broken on the way.
bool namesID(std::string_view line, const std::string& id) {
  const std::string quoted = json::Write(json::Value(id));
  for (std::size_t at = line.find(quoted); at != std::string_view::npos; at = line.find(quoted, at + 1)) {
    std::size_t i = at;
    auto skipBack = [&] {
      while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '\r' || line[i - 1] == '\n')) --i;
    };
    skipBack();
    if (i == 0 || line[i - 1] != ':') continue;
    --i;
    skipBack();
    if (i < 4) continue;
    if (base::EqualFoldASCII(line.substr(i - 4, 4), "\"id\"")) return true;
  }
  return false;
}

Error invalidReply(std::string_view why) {
  return Error(protocol::kCodeInternal, "the CAD app sent an invalid reply: " + std::string(why));
}

// The line as delivered: a byte that is not UTF-8 (legal only inside a text,
// or the line would not have read) becomes U+FFFD, so that the answer stays
// valid for the relay's and the door's own readers.
std::string delivered(std::string_view line) {
  return base::ValidUTF8(line) ? std::string(line) : base::ToValidUTF8(line);
}

std::optional<protocol::Answer> matchSingle(const protocol::Validator& v, const pendingCall& call,
                                            std::string_view line) {
  const Request& req = call.reqs[0];
  auto parsed = json::Parse(line);
  protocol::CountReadingOut();
  if (parsed.has_value()) {
    auto id = idOf(*parsed);
    if (!id || *id != req.ID) return std::nullopt;
    auto resp = v.ParseResponse(*parsed, line, &req);
    if (!resp.has_value()) return protocol::Answer::Failed(req.ID, req.Tool, invalidReply(resp.error().Message));
    return protocol::Answer::Of(delivered(line), *parsed);
  }
  if (!namesID(line, req.ID)) {
    // Noise. A line that does name this call is its answer, broken: waiting
    // longer would only turn a known failure into a time-out.
    return std::nullopt;
  }
  // What is wrong with it, in the validator's words.
  auto resp = v.ParseResponse(line, &req);
  return protocol::Answer::Failed(req.ID, req.Tool, invalidReply(resp.error().Message));
}

std::optional<protocol::Answer> matchBatch(const protocol::Validator& v, const pendingCall& call,
                                           std::string_view line) {
  auto parsed = json::Parse(line);
  protocol::CountReadingOut();
  bool usable = false;
  std::string answer;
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
      answer = delivered(line);
      auto parts = json::RawElements(answer);
      usable = parts && parts->size() == arr.size();
      for (std::size_t i = 0; i < arr.size() && usable; ++i) {
        usable = v.ParseResponse(arr[i], (*parts)[i], &call.reqs[i]).has_value();
      }
    }
  } else if (parsed.has_value()) {
    auto id = idOf(*parsed);
    if (id && !id->empty() && !isBatchID(call, *id)) return std::nullopt;
  }
  if (usable) return protocol::Answer::Of(std::move(answer), *parsed);
  return failures(call.reqs, true, Error(protocol::kCodeTimeout, std::string(kInvalidBatch), outcome(true)));
}

}  // namespace

std::optional<protocol::Answer> matchAnswer(const protocol::Validator& v, const pendingCall& call,
                                            std::string_view line) {
  if (call.reqs.empty()) return std::nullopt;
  return call.batch ? matchBatch(v, call, line) : matchSingle(v, call, line);
}

protocol::Answer failures(const std::vector<const Request*>& requests, bool batch, const Error& err) {
  return failuresOf(requests.size(), [&](std::size_t i) -> const Request& { return *requests[i]; }, batch, err);
}

protocol::Answer failures(const std::vector<Request>& requests, bool batch, const Error& err) {
  return failuresOf(requests.size(), [&](std::size_t i) -> const Request& { return requests[i]; }, batch, err);
}

}  // namespace ombix::hub
