#include "update/hostrule.h"

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"

namespace ombix::update {
namespace {

// A web address (absolute or relative) read in the manner of RFC 3986.
struct Ref {
  std::string scheme;  // lower case; empty when there is none
  bool hasAuthority = false;
  bool hasUser = false;
  std::string host;  // host and port as written
  std::string path;  // percent-escapes decoded
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<Ref> parseRef(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Ref r;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    r.hasFragment = true;
    s = s.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!s.empty() && isAlpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      r.scheme = base::ToLowerASCII(s.substr(0, i));
      s = s.substr(i + 1);
    }
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!r.scheme.empty() && (s.empty() || s[0] != '/')) {
    // An opaque address such as "https:b.zip" has no host and no path.
    return r;
  }
  if (r.scheme.empty()) {
    // "a:b/c" without a scheme would be read as one elsewhere.
    auto slash = s.find('/');
    if (s.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!r.scheme.empty() || !s.starts_with("///")) && s.starts_with("//")) {
    // The authority and path are libcurl's to split; an address without a
    // scheme borrows one for the split alone.
    std::string whole = (r.scheme.empty() ? std::string("https:") : r.scheme + ":") + std::string(s);
    if (r.hasQuery) whole += "?" + r.rawQuery;
    auto p = base::SplitURL(whole, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace);
    if (!p || !p->zoneID.empty()) return std::nullopt;
    r.hasAuthority = true;
    r.hasUser = p->user.has_value() || p->password.has_value();
    r.host = p->port.empty() ? p->host : p->host + ":" + p->port;
    s = p->hasPath ? std::string_view(p->path) : std::string_view();
    auto path = base::URLDecode(s);
    if (!path) return std::nullopt;
    r.path = std::move(*path);
    return r;
  }
  auto path = base::URLDecode(s);
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  return r;
}

// The last element of p with trailing slashes ignored: "." for an empty
// path, "/" for a path of slashes only.
std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The folder that holds lastElement(p), cleaned of dot elements.
std::string folderOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return base::CleanPath(dir);
}

// Percent-escapes what may not stand in a path (or, for a single element,
// a "/" too).
std::string escapePath(std::string_view p, bool element) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
                std::string_view("-._~$&+,;=:@!'()*").find(static_cast<char>(c)) != std::string_view::npos ||
                (c == '/' && !element);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// scheme and host as an address's beginning ("//host" without a scheme).
std::string origin(const Ref& r) { return (r.scheme.empty() ? "" : r.scheme + ":") + "//" + r.host; }

std::string serialise(const Ref& r) {
  std::string out = origin(r) + escapePath(r.path, false);
  if (r.hasQuery && !r.rawQuery.empty()) out += "?" + r.rawQuery;
  return out;
}

base::Error offHost() { return base::Error("the update is not on the update host"); }

}  // namespace

base::Result<std::string> onUpdateHost(std::string_view baseText, std::string_view address) {
  auto b = parseRef(baseText);
  auto a = parseRef(address);
  if (!b || !a || b->host.empty()) return offHost();
  if (a->hasUser || a->hasFragment) return offHost();
  if (!a->scheme.empty() && a->host == b->host && a->scheme == b->scheme) return serialise(*a);
  if (!a->scheme.empty() && a->scheme != "https" && a->scheme != b->scheme) return offHost();
  std::string name = lastElement(a->path);
  std::string folder = folderOf(a->path);
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (!a->hasAuthority && !a->path.starts_with("/")) {
    if (a->path.find('/') != std::string::npos) return offHost();
    folder = b->path;
  }
  if (a->path.empty() || name == "." || name == "/" || name == ".." || name.find('\\') != std::string::npos ||
      folder != b->path) {
    return offHost();
  }
  return origin(*b) + escapePath(b->path, false) + escapePath(name, true);
}

}  // namespace ombix::update
