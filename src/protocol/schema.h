// The checking engine of the protocol schema: a JSON-Schema subset of twenty
// keywords ("type", "properties", "required", "additionalProperties",
// "items", "minItems", "maxItems", "enum", "const", "minimum", "maximum",
// "exclusiveMinimum", "exclusiveMaximum", "minLength", "maxLength",
// "pattern", "anyOf", "description", "title", "default") with an "anyOf"
// that reports a value against the alternative it names by its constant
// members. A Schema is immutable once compiled and may be shared by any
// number of threads; patterns go through one process-wide cache.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace ombix::protocol {

// A schema breach: where (member names joined by ".", list positions as
// "[i]", empty for the root) and what.
struct Violation {
  std::string Path;
  std::string Message;
  // "path: message", or the message alone for the root.
  std::string Text() const;
};

namespace detail {
struct Node;
struct Compiled;
}  // namespace detail

// One schema node, compiled from its JSON form. Copies share the compiled
// form (cheap).
class Schema {
 public:
  // An empty schema: admits every value.
  Schema();
  // Compiles node; a node that is not an object admits every value. Nesting
  // is bounded by the value's own (values from base::json::Parse are).
  static Schema Compile(base::json::Value node);

  // Checks value from the root; the first breach, or nothing.
  std::optional<Violation> Check(const base::json::Value& value) const;
  // Whether value passes, without building a breach report.
  bool Passes(const base::json::Value& value) const;

  // The node as written in the document.
  const base::json::Value& JSON() const;

 private:
  friend class Validator;
  Schema(std::shared_ptr<const detail::Compiled> doc, const detail::Node* node, const base::json::Value* json);
  std::shared_ptr<const detail::Compiled> doc_;
  const detail::Node* node_ = nullptr;
  const base::json::Value* json_ = nullptr;
};

}  // namespace ombix::protocol
