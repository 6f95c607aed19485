// JSON as the program reads and writes it.
//
// Reading goes through nlohmann::ordered_json with the program's conventions
// on top: nesting depth bounded before parsing, bytes that are not UTF-8
// read as U+FFFD, member names matched to
// record fields without regard to letter case with the last repeated member
// winning, numbers compared as doubles.
//
// Writing goes through one writer: compact, object members of generic values
// in byte order of their names (records write their fields in their own order
// through Writer), "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, numbers in the shortest form that reads back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rawjson.h"
#include "base/result.h"

namespace ombix::base::json {

using Value = nlohmann::ordered_json;

inline constexpr int kDefaultMaxDepth = 128;

// Parses one JSON value; fails on syntax errors, trailing data and nesting
// deeper than maxDepth. Each byte inside a text that is not valid UTF-8
// reads as U+FFFD.
Result<Value> Parse(std::string_view text, int maxDepth = kDefaultMaxDepth);

// The member of obj whose name equals name without regard to ASCII case; the
// last such member wins. Null when obj is not an object or has none.
const Value* Field(const Value& obj, std::string_view name);
std::optional<std::string> StringField(const Value& obj, std::string_view name);
std::optional<double> NumberField(const Value& obj, std::string_view name);
std::optional<bool> BoolField(const Value& obj, std::string_view name);
// Field(obj, name) read into out when it is a text; absent or null leaves out
// as it is. False only when the member holds another type.
bool OptionalText(const Value& obj, std::string_view name, std::string& out);

// How many texts Parse has been given in this process, across all threads:
// tests count the readings along one road with it.
std::uint64_t Parses();

// A number as a double (integers included), or nothing.
std::optional<double> AsNumber(const Value& v);

// Appends s as a JSON string literal with the program's escapes.
void AppendString(std::string& out, std::string_view s);
// Appends a generic value compactly; object members in byte order of names.
void AppendValue(std::string& out, const Value& v);
std::string Write(const Value& v);
// Indented form (two spaces by default), members still in byte order.
std::string WriteIndented(const Value& v, int indent = 2);

// How Write lays a generic value out and which characters it escapes. The
// defaults are the program's compact form.
struct WriteOptions {
  // Every object member and array element on a line of its own, indented by
  // indent blanks per level (0: none), a blank after every colon; empty
  // objects and arrays stay "{}" and "[]".
  bool lines = false;
  int indent = 0;
  // "<", ">" and "&" as Unicode escapes.
  bool escapeHTML = true;
  // Every character at or above U+0080 as a lower-case \u escape (above
  // U+FFFF the two escapes of its UTF-16 surrogate pair): plain ASCII out.
  bool asciiOnly = false;
};
std::string Write(const Value& v, const WriteOptions& opts);
// Appends s as a JSON string literal escaped as opts says.
void AppendString(std::string& out, std::string_view s, const WriteOptions& opts);

// Builds JSON text for records, whose members keep the order written.
// Commas are placed automatically. Compact by default; a Writer made with
// options lays out and escapes as they say (with "lines", no final line
// break), generic values inside it too.
class Writer {
 public:
  Writer() = default;
  explicit Writer(const WriteOptions& opts) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Number(double v);
  Writer& Int(long long v);
  Writer& Bool(bool b);
  Writer& Null();
  // Bytes that are already JSON, passed on as they are (also when indented).
  Writer& Raw(std::string_view json);
  Writer& Value(const json::Value& v);
  // Key(k) followed by a value.
  template <typename T>
  Writer& Member(std::string_view k, const T& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t level);
  void endContainer(char close);
  WriteOptions opts_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

template <typename T>
Writer& Writer::Member(std::string_view k, const T& v) {
  Key(k);
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Int(static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return Value(v);
  } else {
    return String(std::string_view(v));
  }
}

}  // namespace ombix::base::json
