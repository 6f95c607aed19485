// The Validator: the embedded protocol schema compiled once, with the three
// parsers of the bridge protocol (requests, add-in answers, add-in hellos)
// and per tool its destructive class, description and argument schema.
// Built once by its owner (the App, the mcp command) and read-only after
// that: every method may be called from any number of threads at once.
// Copies share one compiled document.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "protocol/schema.h"

namespace ombix::protocol {

// Destructive classes of the tools.
inline constexpr std::string_view kDestructiveNever = "never";
inline constexpr std::string_view kDestructiveAlways = "always";
inline constexpr std::string_view kDestructiveIfExists = "if_exists";

// The embedded protocol schema document, byte for byte (a fresh copy).
std::string SchemaJSON();

struct ToolInfo {
  std::string Name;
  std::string Description;
  Schema Args;  // shared with the Validator: copy its JSON before changing it
};

class Validator {
 public:
  // Compiles a protocol schema document. Errors: "protocol schema: %w" when
  // the document cannot be read, "protocol schema is version %d in %q,
  // helper speaks 1 in mm", "protocol schema lacks tool %s".
  static base::Result<Validator> FromJSON(std::string_view document);

  // Parses and checks one request message: envelope, schema, per-tool rules.
  Parsed<Request> ParseRequest(std::string_view message) const;
  Parsed<Request> ParseRequest(const std::string& message) const { return ParseRequest(std::string_view(message)); }
  Parsed<Request> ParseRequest(const char* message) const { return ParseRequest(std::string_view(message)); }
  // The same over a message read already: nothing is read again.
  Parsed<Request> ParseRequest(const Message& message) const;
  // Parses and checks one add-in answer; with request, also that it answers
  // that request. request may be null.
  Parsed<Response> ParseResponse(std::string_view message, const Request* request) const;
  // The same over an answer read already as value from raw.
  Parsed<Response> ParseResponse(const base::json::Value& value, std::string_view raw, const Request* request) const;
  // Checks a hello already read as an object; unknown capability names are
  // removed (in a copy) and listed in Dropped.
  Parsed<Hello> ParseHello(const base::json::Value& hello) const;

  // The tool's class ("never", "always", "if_exists"), or empty for a name
  // the document does not list.
  std::string Destructive(std::string_view tool) const;
  // One entry per name of ToolNames, in that order.
  std::vector<ToolInfo> ToolInfos() const;

  // The message schemas of the document.
  Schema RequestSchema() const;
  Schema ResponseSchema() const;
  Schema HelloSchema() const;

 private:
  struct Impl;
  explicit Validator(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// FromJSON over the embedded document.
base::Result<Validator> New();

}  // namespace ombix::protocol
