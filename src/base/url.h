// Web addresses split and decoded by libcurl's URL parser (curl_url), for
// the packages that read addresses: the WebSocket client, the update
// fetcher, the sign-in and the origin rules, which keep only their own rules
// on top. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombix::base {

// The parts of an absolute address ("scheme://authority/path?query#fragment").
struct URLParts {
  std::string scheme;                   // lower case
  std::optional<std::string> user;      // escaped, as written; absent when none
  std::optional<std::string> password;  // escaped, as written; absent when none
  std::string host;                     // IPv6 literals in brackets, zone apart
  std::string zoneID;                   // of an IPv6 literal; empty when none
  std::string port;                     // decimal digits; empty when none
  std::string path;                     // escaped; "/" when the address has none
  bool hasPath = false;                 // a path is written after the authority
  std::optional<std::string> query;     // without "?"; empty after a bare "?"
  std::optional<std::string> fragment;  // without "#"
};

enum URLFlag : unsigned {
  kURLAnyScheme = 1,   // schemes libcurl does not speak are split too
  kURLPathAsIs = 2,    // "." and ".." elements stay in the path
  kURLAllowSpace = 4,  // spaces may stand in the path and query as written
};

// The parts of text, or nullopt when it is not an absolute address with a
// host (a NUL byte, a bad host or port, no "//" after the scheme, ...).
std::optional<URLParts> SplitURL(std::string_view text, unsigned flags = 0);

// True when every "%" in s begins an escape of two hexadecimal digits.
bool ValidURLEscapes(std::string_view s);

// s with its %XX escapes decoded; nullopt when one is malformed.
std::optional<std::string> URLDecode(std::string_view s);

}  // namespace ombix::base
