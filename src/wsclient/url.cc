/*
 * Turns a raw URL into the parts a handshake sends, and tells and formats host literals. ParseURL
 * refuses control bytes first, lets the shared splitter cut the text, then decodes the userinfo,
 * checks the host and escapes path and query into one request target. The first failing step ends
 * the parse with an error.
 */
#include "wsclient/url.h"


#include <cstring>

#include "base/net.h"
#include "base/text.h"
#include "base/url.h"

namespace ombix::wsclient {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating NUL, so that byte is excluded by hand.
bool isSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// Bytes that may stand unescaped in a path; others are percent-encoded.
bool pathByte(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool queryByte(char c) { return pathByte(c) || c == '?'; }

// Copies s to out, keeping valid escapes and encoding bytes that allowed rejects.
base::Status escapeInto(std::string& out, std::string_view s, bool (*allowed)(char)) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside s: "%4" fails here, as 0 + 2 >= 2, while "%41" passes.
      if (i + 2 >= s.size()) return base::Error("invalid URL escape");
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return base::Error("invalid URL escape");
      out.append(s.substr(i, 3));
      i += 2;
    } else if (allowed(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that a byte from 0x80 up cannot give a negative table index; 0xC3 becomes
      // "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return base::Ok();
}

bool hostNameByte(char c) { return isUnreserved(c) || isSubDelim(c); }

}  // namespace

bool IsIPLiteral(std::string_view hostname) {
  unsigned char buf[16];
  return base::net::ParseIP(hostname, buf) != 0;
}

std::string JoinHostPort(std::string_view hostname, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 literal: "::1" and "8080" give "[::1]:8080". The name must come without
  // brackets, or it would get a second pair.
  if (hostname.find(':') != std::string_view::npos) {
    out.append("[").append(hostname).append("]");
  } else {
    out.append(hostname);
  }
  out.append(":").append(port);
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass here; a path or query encodes them, a host name refuses them.
    if (b < 0x20 || b == 0x7f) return base::Error("invalid control character in URL");
  }
  // Spaces pass the splitter here: the request target escapes them below.
  auto parts = base::SplitURL(raw, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace);
  if (!parts) return base::Error("invalid URL");
  URL u;
  u.scheme = std::move(parts->scheme);
  if (parts->user || parts->password) {
    u.hasUserinfo = true;
    auto user = base::URLDecode(parts->user.value_or(""));
    auto password = base::URLDecode(parts->password.value_or(""));
    if (!user || !password) return base::Error("invalid userinfo");
    u.user = std::move(*user);
    u.password = std::move(*password);
  }
  if (!parts->zoneID.empty()) return base::Error("invalid IPv6 host");
  u.hostname = parts->host;
  if (u.hostname.starts_with("[")) {
    // Drops the first and last byte: "[::1]" has 5, so 3 are kept, "::1".
    u.hostname = u.hostname.substr(1, u.hostname.size() - 2);
  } else {
    for (char c : u.hostname) {
      if (!hostNameByte(c)) return base::Error("invalid character in host name");
    }
  }
  u.port = std::move(parts->port);
  // parts->host still has its brackets, which keeps the port apart from an IPv6 address.
  u.host = u.port.empty() ? parts->host : parts->host + ":" + u.port;
  // Valid escapes are copied whole, so "%20" does not turn into "%2520".
  TRY(escapeInto(u.requestTarget, parts->path, pathByte));
  // A query that is present but empty still leaves its "?" in the target.
  if (parts->query) {
    u.requestTarget.push_back('?');
    TRY(escapeInto(u.requestTarget, *parts->query, queryByte));
  }
  return u;
}

}  // namespace ombix::wsclient
