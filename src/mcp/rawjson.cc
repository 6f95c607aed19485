/*
 * Finds and compacts JSON values by scanning their text, without building a tree, so numbers and
 * escapes keep their original spelling. The skip helpers move one shared index forward, and
 * RawMember uses them to step over the outer object's members. CompactRaw is a separate single
 * pass. Bounds are checked but grammar is not, hence the need for valid input.
 */
#include "mcp/rawjson.h"

#include "base/json.h"
#include "base/text.h"

namespace ombix::mcp {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && isSpace(t[i])) ++i;
}

// i at an opening quote; leaves i after the closing one.
void skipString(std::string_view t, std::size_t& i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  // A backslash takes the next byte with it, so an escaped quote does not end the string. That
  // step can pass the end of the text, hence the test.
  if (i < t.size()) ++i;
}

// i at the first byte of a value; leaves i after its last.
void skipValue(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return;
  char c = t[i];
  if (c == '"') {
    skipString(t, i);
    return;
  }
  if (c == '{' || c == '[') {
    // One count serves both bracket kinds, as valid JSON pairs them. Strings are skipped whole: in
    // {"a":"}"} only the last brace brings depth to 0.
    int depth = 0;
    while (i < t.size()) {
      char d = t[i];
      if (d == '"') {
        skipString(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      ++i;
    }
    return;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) ++i;
}

// The text of a member name given as its literal with quotes.
std::string decodeName(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = base::json::Parse(literal);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(inner);
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  std::size_t i = 0;
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return found;
    std::size_t keyStart = i;
    skipString(text, i);
    std::string key = decodeName(text.substr(keyStart, i - keyStart));
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return found;
    ++i;
    skipSpace(text, i);
    std::size_t valueStart = i;
    skipValue(text, i);
    // Scanning goes on after a match so that a later duplicate replaces it: {"id":1,"ID":2} gives
    // 2 for "id". The result is a view into text and must not outlive it.
    if (base::EqualFoldASCII(key, name)) found = text.substr(valueStart, i - valueStart);
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    out += '"';
    ++i;
    while (i < raw.size() && raw[i] != '"') {
      char s = raw[i];
      // Escape pairs are copied whole, so an escaped quote does not end the string and existing
      // escapes are not escaped again.
      if (s == '\\' && i + 1 < raw.size()) {
        out.append(raw.substr(i, 2));
        i += 2;
      } else if (s == '<') {
        out += "\\u003c", ++i;
      } else if (s == '>') {
        out += "\\u003e", ++i;
      } else if (s == '&') {
        out += "\\u0026", ++i;
      } else if (raw.substr(i, 3) == "\xE2\x80\xA8") {
        out += "\\u2028", i += 3;
      } else if (raw.substr(i, 3) == "\xE2\x80\xA9") {
        out += "\\u2029", i += 3;
      } else {
        out += s, ++i;
      }
    }
    if (i < raw.size()) out += '"', ++i;
  }
  return out;
}

}  // namespace ombix::mcp
