#include "base/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace ombix::base {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

}  // namespace

std::optional<URLParts> SplitURL(std::string_view text, unsigned flags) {
  // libcurl takes "scheme:/host", "scheme:///host" and "scheme:host" (with a
  // known scheme) for "scheme://host"; an address here names its authority
  // right after "//".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//" || text.substr(colon + 3, 1) == "/") {
    return std::nullopt;
  }
  if (!isScheme(text.substr(0, colon))) return std::nullopt;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  unsigned curlFlags = ((flags & kURLAnyScheme) ? CURLU_NON_SUPPORT_SCHEME : 0) |
                       ((flags & kURLPathAsIs) ? CURLU_PATH_AS_IS : 0) |
                       ((flags & kURLAllowSpace) ? CURLU_ALLOW_SPACE : 0);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), curlFlags) != CURLUE_OK) return std::nullopt;
  URLParts p;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = ToLowerASCII(*scheme);
  p.host = std::move(*host);
  p.user = part(u.get(), CURLUPART_USER);
  p.password = part(u.get(), CURLUPART_PASSWORD);
  p.zoneID = part(u.get(), CURLUPART_ZONEID).value_or("");
  p.port = part(u.get(), CURLUPART_PORT).value_or("");
  p.path = part(u.get(), CURLUPART_PATH).value_or("/");
  // libcurl reports "/" for an address without a path; the text tells the two
  // apart: a path begins at the first "/" after the authority.
  std::size_t end = text.find_first_of("/?#", colon + 3);
  p.hasPath = end != std::string_view::npos && text[end] == '/';
  p.query = part(u.get(), CURLUPART_QUERY);
  p.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return p;
}

bool ValidURLEscapes(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
  }
  return true;
}

std::optional<std::string> URLDecode(std::string_view s) {
  if (!ValidURLEscapes(s)) return std::nullopt;
  // libcurl reads a length of zero as "up to the first NUL".
  if (s.empty()) return std::string();
  int n = 0;
  // The handle is not used by libcurl's decoder.
  char* v = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &n);
  if (!v) return std::nullopt;
  std::string out(v, static_cast<std::size_t>(n));
  curl_free(v);
  return out;
}

}  // namespace ombix::base
