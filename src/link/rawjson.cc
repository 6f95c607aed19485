/*
 * Cuts values out of a JSON text by scanning it once, without building a tree. RawMember and
 * RawElements walk only the outermost level and leave nested values to skipValue, which finds
 * where each ends. The views they return point into the caller's text and are valid only as long
 * as it is.
 */
#include "link/rawjson.h"

#include <string>

#include "base/json.h"
#include "base/text.h"

namespace ombix::link {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// The end of the string literal that begins at s[i] (one past its quote).
std::size_t skipString(std::string_view s, std::size_t i) {
  // A backslash takes the next character with it, so "a\"b" ends at its last quote, not at the
  // escaped one.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that begins at s[i]. The text is valid JSON, so
// brackets balance and a scalar ends at the first delimiter.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds: {"a":[1]} goes 1, 2, 1, 0 and ends at the final
    // brace.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// The text of a member name literal, escapes decoded.
std::string decodeName(std::string_view literal) {
  // Without a backslash the name is just the literal less its quotes, which spares a parse.
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
  }
  auto v = base::json::Parse(literal);
  if (v.has_value() && v->is_string()) return v->get<std::string>();
  // A name that cannot be decoded becomes empty and so matches only an empty name.
  return {};
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != '"') break;
    std::size_t keyEnd = skipString(text, i);
    std::string key = decodeName(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    std::size_t end = skipValue(text, i);
    // Overwriting on each match makes the last one win, so the scan cannot stop at the first.
    if (base::EqualFoldASCII(key, name)) found = text.substr(i, end - i);
    i = end;
  }
  return found;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    std::size_t end = skipValue(text, i);
    // No progress means a stray delimiter; going on would loop forever.
    if (end == i) break;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace ombix::link
