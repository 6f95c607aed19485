#include "wsclient/proxy.h"


#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "env/env.h"
#include "wsclient/url.h"

namespace ombix::wsclient {
namespace {

// The first of the names that is set to a non-empty value.
std::string lookup(const Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = getenv(n); v && !v->empty()) return *v;
  }
  return "";
}

struct IP {
  int family = 0;  // 4 or 6
  unsigned char bytes[16] = {};
  int bits() const { return family == 4 ? 32 : 128; }
};

std::optional<IP> parseIP(std::string_view s) {
  IP ip;
  int n = base::net::ParseIP(s, ip.bytes);
  if (n == 4) {
    ip.family = 4;
    return ip;
  }
  if (n == 16) {
    ip.family = 6;
    // An IPv4-mapped address compares as the IPv4 address it holds.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.family = 4;
    }
    return ip;
  }
  return std::nullopt;
}

bool prefixEqual(const IP& a, const IP& b, int bits) {
  if (a.family != b.family) return false;
  int whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Splits "host:port" or "[v6]:port" into its parts; a bare host has no port.
void splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  *port = {};
  if (s.starts_with("[")) {
    std::size_t close = s.find(']');
    if (close != std::string_view::npos) {
      *host = s.substr(1, close - 1);
      if (close + 1 < s.size() && s[close + 1] == ':') *port = s.substr(close + 2);
      return;
    }
  }
  std::size_t c = s.rfind(':');
  if (c != std::string_view::npos && s.find(':') == c) {
    *host = s.substr(0, c);
    *port = s.substr(c + 1);
    return;
  }
  *host = s;  // a bare IPv6 literal or a name without port
}

// NO_PROXY in the usual reading: "*" exempts everything; each comma-separated
// entry is an IP address, a CIDR range or a domain (with or without a leading
// "." or "*."), optionally with ":port". A domain matches itself and its
// subdomains; one written with a leading dot only its subdomains.
bool exempt(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = base::ToLowerASCII(host);
  auto ip = parseIP(h);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    std::string_view raw = noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIP(std::string_view(entry).substr(0, slash));
      int bits = -1;
      std::string_view b = std::string_view(entry).substr(slash + 1);
      auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (!net || ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > net->bits()) continue;
      if (ip && prefixEqual(*ip, *net, bits)) return true;
      continue;
    }
    std::string_view ehost, eport;
    splitHostPort(entry, &ehost, &eport);
    if (auto eip = parseIP(ehost)) {
      if (ip && prefixEqual(*ip, *eip, eip->bits()) && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ip) continue;  // domain entries never match an address
    std::string domain(ehost);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    bool matchSelf = !domain.starts_with(".");
    if (matchSelf) domain.insert(0, ".");
    if (domain == ".") continue;
    bool hit = h.ends_with(domain) || (matchSelf && h == std::string_view(domain).substr(1));
    if (hit && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

std::string ProxyURL::Address() const { return JoinHostPort(hostname, port); }

base::Result<ProxyURL> ParseProxyURL(std::string_view value) {
  std::string text(base::TrimSpace(value));
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto u = ParseURL(text);
  if (!u.has_value()) return base::Wrapf(u.error(), "invalid proxy address");
  if (u->hostname.empty()) return base::Error("invalid proxy address: missing host");
  ProxyURL p;
  p.scheme = u->scheme;
  p.host = u->host;
  p.hostname = u->hostname;
  p.port = !u->port.empty() ? u->port : (p.scheme == "https" ? "443" : "80");
  p.hasUserinfo = u->hasUserinfo;
  p.user = std::move(u->user);
  p.password = std::move(u->password);
  return p;
}

base::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                           const Getenv& getenvIn) {
  const Getenv& getenv = getenvIn ? getenvIn : Getenv(env::ProcessLookup);
  std::string value = scheme == "https" ? lookup(getenv, {"HTTPS_PROXY", "https_proxy"})
                                        : lookup(getenv, {"HTTP_PROXY", "http_proxy"});
  if (value.empty()) return std::optional<ProxyURL>();

  std::string_view hostname, port;
  splitHostPort(host, &hostname, &port);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (IsLoopbackHost(hostname)) return std::optional<ProxyURL>();
  if (exempt(lookup(getenv, {"NO_PROXY", "no_proxy"}), hostname, port)) return std::optional<ProxyURL>();

  auto proxy = ParseProxyURL(value);
  if (!proxy.has_value()) return proxy.error();
  return std::optional<ProxyURL>(std::move(*proxy));
}

}  // namespace ombix::wsclient
