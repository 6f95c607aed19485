#include "wsclient/http.h"

#include "base/text.h"

namespace ombix::wsclient {
namespace {

constexpr std::size_t kMaxHead = 64 << 10;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

bool ResponseHead::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields) {
    if (!base::EqualFoldASCII(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      std::size_t comma = rest.find(',');
      if (base::EqualFoldASCII(trimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

base::Result<ResponseHead> ReadResponseHead(Stream& s, Deadline d, const base::ContextPtr& ctx) {
  std::size_t budget = kMaxHead;
  auto next = [&]() -> base::Result<std::string> {
    auto line = s.ReadLine(budget, d, ctx);
    if (!line.has_value()) return line.error();
    budget -= std::min(budget, line->size() + 2);
    return line;
  };

  std::string line = TRY(next());
  // "HTTP/1.1 101 Switching Protocols"
  std::size_t sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string::npos) {
    return base::Errorf("malformed HTTP response {}", base::Quote(line));
  }
  std::string_view rest = std::string_view(line).substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  ResponseHead head;
  head.status = std::string(rest);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !(code[0] >= '1' && code[0] <= '9') || !(code[1] >= '0' && code[1] <= '9') ||
      !(code[2] >= '0' && code[2] <= '9')) {
    return base::Errorf("malformed HTTP status code {}", base::Quote(code));
  }
  head.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  for (;;) {
    line = TRY(next());
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !head.fields.empty()) {
      // A folded continuation of the previous field.
      head.fields.back().second.append(" ").append(trimOWS(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return base::Errorf("malformed HTTP header line {}", base::Quote(line));
    }
    head.fields.emplace_back(std::string(trimOWS(std::string_view(line).substr(0, colon))),
                             std::string(trimOWS(std::string_view(line).substr(colon + 1))));
  }
  return head;
}

}  // namespace ombix::wsclient
