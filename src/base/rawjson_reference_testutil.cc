// The program's earlier raw-JSON scanners, each kept here unchanged as the
// reference that base's one scanner is compared with over the fuzz corpora.
#include "base/rawjson_reference_testutil.h"

#include "base/json.h"
#include "base/text.h"

namespace ombix::reference {

// From mcp/rawjson.cc.
namespace mcp {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && isSpace(t[i])) ++i;
}

// i at an opening quote; leaves i after the closing one.
void skipString(std::string_view t, std::size_t& i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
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

}  // namespace mcp

// From link/rawjson.cc.
namespace link {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// The end of the string literal that begins at s[i] (one past its quote).
std::size_t skipString(std::string_view s, std::size_t i) {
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
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
  }
  auto v = base::json::Parse(literal);
  if (v.has_value() && v->is_string()) return v->get<std::string>();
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
    if (end == i) break;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace link

// From app/rawarray.cc.
namespace app {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::vector<std::string_view>> SplitArray(std::string_view text) {
  // The parser decides validity (depth bound included); the scan below then
  // only has to find the top-level commas of text it knows to be sound.
  auto v = base::json::Parse(text);
  if (!v.has_value() || !v->is_array()) return std::nullopt;

  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  ++i;  // '['
  int depth = 0;
  bool inString = false;
  std::size_t begin = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    while (end > begin && space(text[end - 1])) --end;
    out.push_back(text.substr(begin, end - begin));
    begin = std::string_view::npos;
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (space(c)) continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      if (begin != std::string_view::npos) finish(i);
      if (c == ']') break;
      continue;
    }
    if (begin == std::string_view::npos) begin = i;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return out;
}

}  // namespace app

// From protocol/parse.cc.
namespace protocol {
// Where the first JSON value of s, starting at i, ends, by its tokens
// alone: brackets are matched (outside texts), a text runs to its closing
// quote, a number or literal to its last character. Whether the value is
// valid is left to the parser.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inText = false;
    for (; i < s.size(); ++i) {
      char x = s[i];
      if (inText) {
        if (x == '\\') {
          ++i;
        } else if (x == '"') {
          inText = false;
        }
        continue;
      }
      if (x == '"') {
        inText = true;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    while (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                            (s[i] >= '0' && s[i] <= '9')))
      ++i;
    return i;
  }
  for (std::string_view lit : {"true", "false", "null"})
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  return i + 1;
}

}  // namespace protocol

// From hub/lines.cc.
namespace hub {
std::string compactJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inText = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inText) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inText = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inText = true;
    out += c;
  }
  return out;
}
}  // namespace hub

}  // namespace ombix::reference
