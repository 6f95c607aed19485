/*
 * Turns the bytes of requests and answers into values that carry their own reading, so that
 * splitting a batch or joining one needs no second parse. A text that arrives alone is parsed by a
 * constructor, while Of takes a value parsed elsewhere. Join writes the array text and notes where
 * each part lies, and Element cuts a part out again by that position. For answers just the
 * outcomes are kept, worked out by readOK, which is lenient, and failureOf, which is strict.
 */
#include "protocol/message.h"

#include <algorithm>
#include <atomic>

#include "base/rawjson.h"
#include "base/text.h"

namespace ombix::protocol {

namespace json = base::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Where each element of the array text lies in it; text was read as an
// array already.
std::vector<Span> spansOf(std::string_view text) {
  std::vector<Span> out;
  auto elems = json::RawElements(text);
  if (!elems) return out;
  out.reserve(elems->size());
  // Positions are stored instead of views because a view into Raw could dangle once the message is
  // copied or moved.
  for (auto e : *elems) out.push_back(Span{static_cast<std::size_t>(e.data() - text.data()), e.size()});
  return out;
}

// The bytes of parts joined as one array, with where each part lies.
template <typename T>
std::string joinRaw(const std::vector<T>& parts, std::vector<Span>& spans) {
  // Two brackets and a comma per part, one byte more than needed. Parts 1 and 22 reserve 7 bytes,
  // give [1,22] and get the spans {1,1} and {3,2}.
  std::size_t size = 2;
  for (const auto& p : parts) size += p.Raw.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    spans.push_back(Span{out.size(), parts[i].Raw.size()});
    out += parts[i].Raw;
  }
  out += ']';
  return out;
}

bool saysNothingRan(const json::Value& details) {
  // An absent or non-boolean "outcomeUnknown" does not count: the failure has to say false
  // outright.
  const json::Value* u = json::Field(details, "outcomeUnknown");
  return u && u->is_boolean() && !u->get<bool>();
}

// {"ok": boolean, "error": {"code": text}}: whether it succeeded and, when
// not, its code; a value of another shape reads as a failure without one.
void readOK(const json::Value& v, Outcome& o) {
  if (!v.is_object()) return;
  bool ok = false;
  if (const json::Value* okv = json::Field(v, "ok"); okv && !okv->is_null()) {
    if (!okv->is_boolean()) return;
    ok = okv->get<bool>();
  }
  std::string code;
  if (const json::Value* e = json::Field(v, "error"); e && !e->is_null()) {
    if (!e->is_object()) return;
    if (const json::Value* c = json::Field(*e, "code"); c && !c->is_null()) {
      if (!c->is_string()) return;
      code = c->get<std::string>();
    }
  }
  // The outcome is written only here, so each early return above leaves the default, a failure
  // without a code.
  o.OK = ok;
  if (!ok) o.Code = std::move(code);
}

// An object with "ok" false and an "error" object of the protocol's shape.
std::optional<Error> failureOf(const json::Value& obj) {
  // Stricter than readOK about "ok", which must be present and false. {"error":{"code":"x"}}
  // therefore yields the code x but no Failure to repeat.
  if (!obj.is_object()) return std::nullopt;
  const json::Value* ok = json::Field(obj, "ok");
  if (!ok || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  const json::Value* err = json::Field(obj, "error");
  if (!err || !err->is_object()) return std::nullopt;
  Error e;
  if (!json::OptionalText(*err, "code", e.Code) || !json::OptionalText(*err, "message", e.Message)) return std::nullopt;
  if (const json::Value* d = json::Field(*err, "details"); d && !d->is_null()) {
    if (!d->is_object()) return std::nullopt;
    e.Details = *d;
  }
  return e;
}

std::atomic<std::uint64_t> readingsIn{0}, readingsOut{0};

}  // namespace

Message::Message(std::string raw) : Raw(std::move(raw)) {
  std::string_view s = Raw;
  std::size_t begin = skipSpace(s, 0);
  std::size_t end = json::ValueEnd(s, begin);
  Trailing = skipSpace(s, end) != s.size();
  // With trailing bytes just the first value is parsed, to tell "1 2", which is trailing data,
  // from text that is no JSON at all, for which Trailing is cleared again. In both cases Value
  // stays absent.
  auto parsed = json::Parse(Trailing ? s.substr(0, end) : s);
  if (!parsed.has_value()) {
    Trailing = false;
    return;
  }
  if (Trailing) return;
  Value = std::move(parsed).value();
  if (Value->is_array()) Parts = spansOf(Raw);
}

Message Message::Of(std::string raw, json::Value value) {
  Message m;
  m.Raw = std::move(raw);
  m.Value = std::move(value);
  // The positions refer to m.Raw, so raw must be exactly the text that value was read from.
  if (m.Value->is_array()) m.Parts = spansOf(m.Raw);
  return m;
}

Message Message::Join(std::vector<Message> parts) {
  Message m;
  // Must come before the loop, which moves the values out of parts. A part without a value becomes
  // null, so that index i still matches Parts[i].
  m.Raw = joinRaw(parts, m.Parts);
  json::Value arr = json::Value::array();
  for (auto& p : parts) arr.push_back(p.Value ? std::move(*p.Value) : json::Value());
  m.Value = std::move(arr);
  return m;
}

bool Message::Batch() const {
  // Looks at the first byte alone, so this is true even for a broken array, which has no Value and
  // no Parts.
  std::size_t i = skipSpace(Raw, 0);
  return i < Raw.size() && Raw[i] == '[';
}

Message Message::Element(std::size_t i) const {
  // Value must be an array and i within Parts; neither is checked.
  return Of(std::string(Part(i)), (*Value)[i]);
}

Outcome OutcomeOf(const json::Value& v) {
  Outcome o;
  readOK(v, o);
  o.Failure = failureOf(v);
  o.NothingRan = o.Failure && saysNothingRan(o.Failure->Details);
  return o;
}

Outcome OutcomeOf(const Error& err) {
  Outcome o;
  o.Code = err.Code;
  // Builds the error as it will be written, with the message cut to kMaxMessage and details that
  // are no object replaced by {}, so the outcome agrees with the text sent.
  Error written(err.Code, std::string(base::CutRunes(err.Message, kMaxMessage)),
                err.Details.is_object() ? err.Details : json::Value::object());
  o.NothingRan = saysNothingRan(written.Details);
  o.Failure = std::move(written);
  return o;
}

Answer::Answer(std::string raw) : Raw(std::move(raw)) {
  auto v = json::Parse(Raw);
  // On failure Raw keeps the bytes and Read stays false, which Whole reports as a failure without
  // a code.
  if (v.has_value()) *this = Of(std::move(Raw), *v);
}

Answer Answer::Of(std::string raw, const json::Value& value) {
  Answer a;
  a.Raw = std::move(raw);
  a.Read = true;
  if (value.is_array()) {
    a.Array = true;
    a.Outcomes.reserve(value.size());
    for (const auto& e : value) a.Outcomes.push_back(OutcomeOf(e));
    a.Parts = spansOf(a.Raw);
  } else {
    a.Outcomes.push_back(OutcomeOf(value));
  }
  return a;
}

Answer Answer::Failed(std::string_view id, std::string_view tool, const Error& err) {
  Answer a;
  a.Raw = protocol::Failure(id, tool, err);
  a.Read = true;
  a.Outcomes.push_back(OutcomeOf(err));
  return a;
}

Answer Answer::Join(std::vector<Answer> parts) {
  Answer a;
  a.Raw = joinRaw(parts, a.Parts);
  a.Read = true;
  a.Array = true;
  for (auto& p : parts) {
    // An element is one answer object; one that is not read as one counts
    // as an answer of another shape.
    a.Outcomes.push_back(p.Whole());
  }
  return a;
}

Answer Answer::Element(std::size_t i) const {
  Answer a;
  a.Raw = std::string(Part(i));
  a.Read = true;
  // The outcome is copied, not read again. Array stays false even if the element is itself an
  // array.
  a.Outcomes.push_back(Outcomes[i]);
  return a;
}

bool Answer::NothingRan() const {
  if (!Read) return false;
  if (!Array) return Whole().NothingRan;
  // An element that is an array is no failure object either.
  return !Outcomes.empty() &&
         std::all_of(Outcomes.begin(), Outcomes.end(), [](const Outcome& o) { return o.NothingRan; });
}

Readings ReadingsSoFar() {
  // The two counters are loaded one after the other, so while calls are running the pair need not
  // belong to one moment.
  return Readings{readingsIn.load(std::memory_order_relaxed), readingsOut.load(std::memory_order_relaxed)};
}
void CountReadingIn() { readingsIn.fetch_add(1, std::memory_order_relaxed); }
void CountReadingOut() { readingsOut.fetch_add(1, std::memory_order_relaxed); }

std::string ToJSON(const AppInfo& info) {
  json::Writer w;
  w.BeginObject().Member("app", info.App);
  if (!info.AppVersion.empty()) w.Member("appVersion", info.AppVersion);
  w.Member("platform", info.Platform);
  // Capabilities that are not an object are written as {}, so a reader finds an object under this
  // key in any case.
  w.Key("capabilities").Value(info.Capabilities.is_object() ? info.Capabilities : json::Value::object());
  if (info.BatchSize != 0) w.Member("batchSize", info.BatchSize);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const std::vector<AppInfo>& apps) {
  std::string out = "[";
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (i) out += ',';
    out += ToJSON(apps[i]);
  }
  out += ']';
  return out;
}

}  // namespace ombix::protocol
