#include "wsclient/url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace ombix::wsclient {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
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
      if (i + 2 >= s.size()) return base::Error("invalid URL escape");
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return base::Error("invalid URL escape");
      out.append(s.substr(i, 3));
      i += 2;
    } else if (allowed(c)) {
      out.push_back(c);
    } else {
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

base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return base::Error("invalid URL escape");
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return base::Error("invalid URL escape");
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool IsIPLiteral(std::string_view hostname) {
  if (hostname.empty() || hostname.size() >= INET6_ADDRSTRLEN) return false;
  std::string h(hostname);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string JoinHostPort(std::string_view hostname, std::string_view port) {
  std::string out;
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
    if (b < 0x20 || b == 0x7f) return base::Error("invalid control character in URL");
  }
  URL u;
  std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(raw[0])) {
    return base::Error("missing protocol scheme");
  }
  for (std::size_t i = 1; i < colon; ++i) {
    char c = raw[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  u.scheme = base::ToLowerASCII(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.hasUserinfo = true;
      std::string_view user = info, pass;
      if (auto c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        pass = info.substr(c + 1);
      }
      auto du = PercentDecode(user);
      auto dp = PercentDecode(pass);
      if (!du || !dp) return base::Error("invalid userinfo");
      u.user = std::move(*du);
      u.password = std::move(*dp);
    }
    u.host = std::string(authority);
    std::string_view portPart;
    if (authority.starts_with("[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return base::Error("missing ']' in host");
      std::string_view literal = authority.substr(1, close - 1);
      if (!IsIPLiteral(literal) || literal.find(':') == std::string_view::npos) {
        return base::Error("invalid IPv6 host");
      }
      u.hostname = std::string(literal);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Error("invalid port after host");
        portPart = after.substr(1);
      }
    } else {
      std::string_view name = authority;
      if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        name = authority.substr(0, c);
        portPart = authority.substr(c + 1);
      }
      for (char c : name) {
        if (!hostNameByte(c)) return base::Error("invalid character in host name");
      }
      u.hostname = std::string(name);
    }
    if (!portPart.empty()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
      bool digits = true;
      for (char c : portPart) digits = digits && isDigit(c);
      if (!digits || ec != std::errc() || p != portPart.data() + portPart.size() || value > 65535) {
        return base::Error("invalid port");
      }
      u.port = std::string(portPart);
    }
  }

  std::string_view path = rest, query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
    hasQuery = true;
  }
  if (path.empty()) {
    u.requestTarget.push_back('/');
  } else {
    TRY(escapeInto(u.requestTarget, path, pathByte));
  }
  if (hasQuery) {
    u.requestTarget.push_back('?');
    TRY(escapeInto(u.requestTarget, query, queryByte));
  }
  return u;
}

}  // namespace ombix::wsclient
