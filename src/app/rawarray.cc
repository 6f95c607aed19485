#include "app/rawarray.h"

#include "base/json.h"

namespace ombix::app {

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

}  // namespace ombix::app
