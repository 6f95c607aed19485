// A call and its answer as the helper carries them: read once where they
// enter, and handed on with what that reading found. A request keeps its
// value beside the bytes it came in (which travel on to the add-in as they
// are), with where each element's bytes lie when it is a batch; an answer
// keeps its bytes (which go back to the caller as they are) with the outcome
// of each answer object in it, which is all the audit line and the call
// journal want of it. So the link, the journal, the App and the validator
// share one reading of a request, and the hub's one reading of an answer
// serves everyone after it. Also the connected apps as the hub lists them.
// Plain values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/protocol.h"

namespace ombix::protocol {

// Where one element's bytes lie in the text of an array.
struct Span {
  std::size_t at = 0;
  std::size_t size = 0;
};

// A request body (one request, or a batch array) read once.
struct Message {
  // The bytes as received.
  std::string Raw;
  // The value they read as; absent when they are not one JSON value.
  std::optional<base::json::Value> Value;
  // Set when a JSON value was followed by more than white space.
  bool Trailing = false;
  // When Value is an array: each element's bytes in Raw, in order.
  std::vector<Span> Parts;

  Message() = default;
  // Reads raw (the one reading when the bytes arrive alone).
  Message(std::string raw);  // NOLINT(google-explicit-constructor)
  Message(const char* raw) : Message(std::string(raw)) {}  // NOLINT(google-explicit-constructor)
  // Bytes that were read already as value, as part of a larger text.
  static Message Of(std::string raw, base::json::Value value);
  // The array of the given messages (each read), without reading again.
  static Message Join(std::vector<Message> parts);

  // The body, white space trimmed, begins with "[".
  bool Batch() const;
  std::string_view Part(std::size_t i) const { return std::string_view(Raw).substr(Parts[i].at, Parts[i].size); }
  // The element i of an array as a message of its own.
  Message Element(std::size_t i) const;

  // A handler that wants only the bytes may take them so.
  operator const std::string&() const { return Raw; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return Raw; }    // NOLINT(google-explicit-constructor)
  friend bool operator==(const Message& m, std::string_view bytes) { return m.Raw == bytes; }
};

// What one answer object says, read by the rules that the audit line and
// the journal apply.
struct Outcome {
  // "ok" is the boolean true (and the answer an object of the right shape).
  bool OK = false;
  // The failure's "error"."code"; empty for a success or an answer of
  // another shape.
  std::string Code;
  // The failure as the journal repeats it for every call of a batch: an
  // object with "ok" false and an "error" object whose "code" and "message"
  // are texts (or absent) and whose "details" is an object (or absent).
  std::optional<protocol::Error> Failure;
  // Failure's details say "outcomeUnknown" false: nothing ran.
  bool NothingRan = false;
};

// Outcome of one value.
Outcome OutcomeOf(const base::json::Value& v);
// Outcome of an error as Failure (protocol.h) writes it.
Outcome OutcomeOf(const protocol::Error& err);

// An answer (one answer object, or an array for a batch) as the helper
// passes it on, with what was read of it.
struct Answer {
  std::string Raw;
  // Raw is one JSON value; Outcomes describe it.
  bool Read = false;
  // Raw is an array: Outcomes and Parts hold one entry per element.
  bool Array = false;
  std::vector<Outcome> Outcomes;
  std::vector<Span> Parts;

  Answer() = default;
  // Reads raw (for bytes that arrive alone).
  Answer(std::string raw);  // NOLINT(google-explicit-constructor)
  Answer(const char* raw) : Answer(std::string(raw)) {}  // NOLINT(google-explicit-constructor)
  // Bytes that were read already as value.
  static Answer Of(std::string raw, const base::json::Value& value);
  // The failure answer of one request (Failure of protocol.h).
  static Answer Failed(std::string_view id, std::string_view tool, const protocol::Error& err);
  // The array of the given answers, without reading again.
  static Answer Join(std::vector<Answer> parts);

  std::string_view Part(std::size_t i) const { return std::string_view(Raw).substr(Parts[i].at, Parts[i].size); }
  // The element i of an array as an answer of its own.
  Answer Element(std::size_t i) const;
  // A failure saying nothing ran, or a non-empty array of only such failures.
  bool NothingRan() const;
  // The outcome of a single answer object; an array, or bytes that did not
  // read, count as a failure without a code.
  Outcome Whole() const { return Read && !Array && !Outcomes.empty() ? Outcomes.front() : Outcome{}; }

  // Whoever wants only the bytes may take them so.
  operator const std::string&() const { return Raw; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return Raw; }    // NOLINT(google-explicit-constructor)
  friend bool operator==(const Answer& a, std::string_view bytes) { return a.Raw == bytes; }
};

// How often the helper has read a call on its way in (a relay message, a
// door line) and an answer on its way back (an add-in's line), in this
// process: one each per call.
struct Readings {
  std::uint64_t In = 0;
  std::uint64_t Out = 0;
};
Readings ReadingsSoFar();
void CountReadingIn();
void CountReadingOut();

// One connected app as the hub lists it, the door's "apps" op and the relay's
// apps announcement name it. (ToJSON writes "platform" after "appVersion";
// the relay's announcement has no place for it.)
struct AppInfo {
  std::string App;         // "app"
  std::string AppVersion;  // "appVersion"
  base::json::Value Capabilities = base::json::Value::object();  // "capabilities", unknown names removed
  int BatchSize = 0;       // "batchSize", left out when 0
  std::string Platform = std::string();  // "platform"
};

// The JSON object of one app (without "appVersion" when empty), and the
// array of a list, compact.
std::string ToJSON(const AppInfo& info);
std::string ToJSON(const std::vector<AppInfo>& apps);

}  // namespace ombix::protocol
