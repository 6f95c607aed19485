/*
 * Scans JSON text by position instead of building a tree, so that what it cuts out keeps its
 * original bytes. RawMember and RawElements step from token to token with skipSpace and ValueEnd,
 * and SplitArray puts a full parse in front of RawElements. The views they return point into the
 * caller's text and last only as long as it does. Compact and NestingDepth make their own single
 * pass, tracking strings themselves.
 */
#include "base/rawjson.h"

#include "base/json.h"
#include "base/text.h"

namespace ombix::base::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// One past the closing quote of the string that begins at s[i].
std::size_t stringEnd(std::string_view s, std::size_t i) {
  // Skipping the byte after a backslash keeps \" from ending the string. An unclosed string ends
  // at s.size(), even when a trailing backslash pushes i past it.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

bool numberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text of a member name given as its literal with quotes.
std::string decodeName(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  // Only a name with an escape costs a parse; others are copied as they stand.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = Parse(literal);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(inner);
}

}  // namespace

std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  // Both bracket kinds share one depth count, and strings are jumped whole so brackets inside them
  // do not count. For [{"a":"]"}] the depth goes 1, 2, 1, 0 and the result is 11, one past the
  // last bracket.
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char x = s[i];
      if (x == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (x == '{' || x == '[') {
        ++depth;
      } else if ((x == '}' || x == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    while (i < s.size() && numberByte(s[i])) ++i;
    return i;
  }
  for (std::string_view lit : {"true", "false", "null"})
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  // Moving on by one byte even for an unknown token keeps callers' loops from standing still.
  return i + 1;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (++i;;) {
    i = skipSpace(text, i);
    // An empty object also leaves here, as its closing brace is not a quote.
    if (i >= text.size() || text[i] != '"') break;
    std::size_t nameEnd = stringEnd(text, i);
    std::string key = decodeName(text.substr(i, nameEnd - i));
    i = skipSpace(text, nameEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    std::size_t end = ValueEnd(text, i);
    // Assigned without stopping, so a later duplicate replaces an earlier one: {"a":1,"A":2} asked
    // for a gives 2.
    if (EqualFoldASCII(key, name)) found = text.substr(i, end - i);
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return found;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  for (++i;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    std::size_t end = ValueEnd(text, i);
    out.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return out;
}

std::optional<std::vector<std::string_view>> SplitArray(std::string_view text) {
  // The reader decides validity (its depth bound included); the scan then
  // only has to find the top-level commas of text it knows to be sound.
  auto v = Parse(text);
  if (!v.has_value() || !v->is_array()) return std::nullopt;
  return RawElements(text);
}

std::string Compact(std::string_view in, CompactOptions options) {
  std::string out;
  // A first guess only: with WriterEscapes one "<" grows from 1 byte to 6.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    while (i < in.size() && in[i] != '"') {
      char s = in[i];
      std::string_view three = in.substr(i, 3);
      // An escape is copied as a pair before any other test, so \" does not end the string. A lone
      // backslash at the end of the input falls through and is copied as an ordinary byte.
      if (s == '\\' && i + 1 < in.size()) {
        out.append(in.substr(i, 2));
        i += 2;
      } else if (!options.WriterEscapes) {
        out += s, ++i;
      } else if (s == '<') {
        out += "\\u003c", ++i;
      } else if (s == '>') {
        out += "\\u003e", ++i;
      } else if (s == '&') {
        // U+2028 and U+2029 take three bytes each in UTF-8, hence the three-byte view and the step
        // of 3. Near the end the view is shorter and cannot match.
        out += "\\u0026", ++i;
      } else if (three == "\xE2\x80\xA8") {
        out += "\\u2028", i += 3;
      } else if (three == "\xE2\x80\xA9") {
        out += "\\u2029", i += 3;
      } else {
        out += s, ++i;
      }
    }
    // An unclosed string gets no closing quote added.
    if (i < in.size()) out += '"', ++i;
  }
  return out;
}

int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > deepest) {
          deepest = depth;
          // The result can be at most one above a non-negative limit: with limit 2, "[[[[" returns
          // 3 without reading the fourth bracket.
          if (deepest > limit) return deepest;
        }
        break;
      case ']': case '}':
        // Stray closing brackets must not take depth below zero, or later opening ones would be
        // undercounted: "]][" gives 1.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace ombix::base::json
