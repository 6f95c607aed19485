// Inside the schema engine: the compiled form of a schema node, the document
// that owns the nodes, value equality as the schema defines it, and the
// process-wide pattern cache. Compiled nodes are immutable once built.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "protocol/schema.h"

namespace re2 {
class RE2;
}

namespace ombix::protocol::detail {

using base::json::Value;

// The kind of a JSON value as "type" names it.
enum class Kind { kNull, kBoolean, kInteger, kNumber, kObject, kArray, kString, kNone };

struct Node;

// One entry of "properties".
struct Prop {
  std::string name;
  const Node* node = nullptr;  // null: the entry is not an object schema
  bool required = false;       // named in "required"
};

struct Node {
  const Value* src = nullptr;

  // The first member, in byte order, that is none of the twenty keywords.
  std::optional<std::string> badKeyword;

  bool hasAnyOf = false;
  std::vector<const Node*> anyOf;  // null entries (branches that are not objects) admit every value
  // Branches chosen by one text constant they all carry ("tool" of a
  // request): the text to the branch positions holding it. Empty when the
  // branches do not share such a member.
  std::string dispatchName;
  std::unordered_map<std::string, std::vector<std::size_t>> dispatch;

  bool hasType = false;
  Kind type = Kind::kNone;
  std::string typeName;

  const Value* constValue = nullptr;
  bool hasEnum = false;
  std::vector<const Value*> enumValues;

  std::optional<double> minimum, maximum, exclusiveMinimum, exclusiveMaximum;

  std::vector<std::string> required;        // text entries, byte order
  std::vector<std::string> requiredOutside; // required names not in "properties"
  bool hasProperties = false;
  std::vector<Prop> properties;             // byte order of names
  enum class Additional { kAdmit, kForbid, kCheck } additional = Additional::kAdmit;
  const Node* additionalNode = nullptr;

  std::optional<double> minItems, maxItems;
  const Node* items = nullptr;  // set when "items" is an object schema
  bool hasItems = false;

  std::optional<double> minLength, maxLength;
  bool hasPattern = false;
  std::string pattern;
  const re2::RE2* re = nullptr;  // compiled pattern once the cache holds it

  // Properties whose schema has "const" (outside an "anyOf"), with the
  // constant: all of them decide a quick refusal, those other than "v" and
  // "ok" decide whether the node discriminates a value.
  std::vector<std::pair<std::string, const Value*>> consts;
  std::vector<std::pair<std::string, const Value*>> discriminators;

  const Prop* findProperty(std::string_view name) const;
};

// A compiled document: the JSON it was made from and its nodes.
struct Compiled {
  Value doc;
  std::deque<Node> nodes;
  // Compiles v (a part of doc); null when v is not an object.
  const Node* compile(const Value& v);
};

// Equality of the schema: the same compact JSON text.
bool Equal(const Value& a, const Value& b);

// The compiled form of a pattern through the process-wide cache, or null
// when it does not compile (nothing is stored then).
const re2::RE2* Pattern(const std::string& text);
// The pattern in RE2 syntax: "\uXXXX" as "\x{XXXX}", control characters as
// "\xXX".
std::string TranslatePattern(std::string_view text);

// Checks v against n (null admits everything); out, when given, receives
// the first breach.
bool CheckNode(const Value& v, const Node* n, Violation* out);

// A value that is null, for schemas without a node.
const Value& NullValue();

// %v of a constant: a text as it is, a number in the short form.
std::string Plain(const Value& v);

}  // namespace ombix::protocol::detail
