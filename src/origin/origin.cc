/*
 * Turns site and relay addresses into one canonical text and chooses the site of this install.
 * parse splits an address into an Address, and Normalize, CheckRelay and Host apply their rules to
 * its parts. Resolve tries its sources in turn and returns at the first one that holds, carrying
 * along the notes on those it passed over. Hints found by FromSidecar and FromPathName must also
 * pass IsTrusted, which the flag, the environment and the saved site need not.
 */
#include "origin/origin.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"

namespace ombix::origin {
namespace {

// The "+" after the second group demands at least one dot, so "intranet" fails and
// "site.example:8443" matches. Upper case is not matched, so the text must be lowered first, as
// parse does. A label may hold hyphens but not begin or end with one.
const RE2& hostRule() {
  static const RE2 re(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+(:[0-9]{1,5})?$)");
  return re;
}
// The match is tied to the end of the name but starts at the leftmost "--" that fits:
// "ombix-app--ombix.com" gives "ombix.com", while "a--b--c.com" gives "b--c.com", since a host may
// contain hyphens.
const RE2& downloadNameRule() {
  static const RE2 re(R"(--([A-Za-z0-9.-]+\.[A-Za-z]{2,}(?::[0-9]{1,5})?)$)");
  return re;
}
const RE2& copyMarkRule() {
  static const RE2 re(R"( ?[(\[]\d+[)\]]$)");
  return re;
}

// The pieces of a web address that the rules here look at.
struct Address {
  std::string scheme;    // lower case
  std::string hostPort;  // lower case, with ":port" when one is written
  bool user = false;     // a user part (even an empty one) is present
  std::string query;
  std::string fragment;
  std::string path;  // escaped; empty when the address has none
};

std::optional<Address> parse(std::string_view text) {
  // Any scheme parses, so that the rules below, not the parser, say why an
  // address is refused; paths stay as written.
  auto p = base::SplitURL(text, base::kURLAnyScheme | base::kURLPathAsIs);
  if (!p) return std::nullopt;
  Address a;
  a.scheme = std::move(p->scheme);
  a.hostPort = base::ToLowerASCII(p->host);
  if (!p->port.empty()) a.hostPort += ":" + p->port;
  a.user = p->user.has_value() || p->password.has_value();
  // A missing and an empty query become the same here, as do fragments, so later rules see just
  // whether there is text in them.
  a.query = p->query.value_or("");
  a.fragment = p->fragment.value_or("");
  if (p->hasPath) a.path = std::move(p->path);
  return a;
}

// The host of "host:port" or "[v6]:port", else the whole text.
std::string_view hostOnly(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // In "[::1]:9000" the bracket closes at index 4 and a colon follows, so the result is the
    // three characters "::1".
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(':', close + 2) == std::string_view::npos) {
      return text.substr(1, close - 1);
    }
    return text;
  }
  std::size_t colon = text.find(':');
  // Exactly one colon marks a port. A bare "::1" has more than one and is returned whole, not cut
  // to nothing.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return text.substr(0, colon);
  }
  return text;
}

std::string trustNote(std::string_view what, std::string_view host) {
  return std::string(what) + " names " + std::string(host) + ", which this build does not trust; use --origin to choose it";
}

}  // namespace

bool isLoopback(std::string_view host) {
  std::string_view h = hostOnly(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

base::Result<std::string> Normalize(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.empty()) return base::Error("empty origin");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto a = parse(s);
  if (!a) return base::Error("not a web address");
  if (a->user || !a->query.empty() || !a->fragment.empty() || (!a->path.empty() && a->path != "/")) {
    return base::Error("an origin is only a scheme and a host");
  }
  // Loopback is tested apart from hostRule because "localhost" has no dot and "[::1]:9000" does
  // not fit the pattern. Over http it is the sole kind of host accepted.
  bool ok = (a->scheme == "https" && (RE2::FullMatch(a->hostPort, hostRule()) || isLoopback(a->hostPort))) ||
            (a->scheme == "http" && isLoopback(a->hostPort));
  if (!ok) return base::Error("an origin must be https://<host>");
  return a->scheme + "://" + a->hostPort;
}

bool isTrustedWith(std::string_view host, std::string_view extra) {
  // The host loses its port here but the list entries do not, so an entry has to be a bare host
  // name. Whole names are compared: "ombix.com" does not cover "evil.ombix.com".
  std::string h(hostOnly(base::ToLowerASCII(base::TrimSpace(host))));
  std::vector<std::string> candidates = builtInTrustedHosts();
  // With "a,b" pos goes 0, 2, 4 and the loop ends after the last entry, which needs no comma
  // behind it. An empty list gives one empty entry.
  for (std::size_t pos = 0; pos <= extra.size();) {
    std::size_t comma = extra.find(',', pos);
    if (comma == std::string_view::npos) comma = extra.size();
    std::string entry = base::TrimSpace(extra.substr(pos, comma - pos));
    // Empty entries must be dropped, or a list such as " , " would make the empty host trusted.
    if (!entry.empty()) candidates.push_back(entry);
    pos = comma + 1;
  }
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return base::ToLowerASCII(c) == h; });
}

bool IsTrusted(std::string_view host) { return isTrustedWith(host, extraTrustedHosts()); }

std::vector<std::string> Sites() { return {kOmbixSite, kDelvoranSite}; }

bool IsSite(std::string_view site) {
  auto all = Sites();
  return std::find(all.begin(), all.end(), site) != all.end();
}

std::string Host(std::string_view address) {
  auto a = parse(address);
  return a ? a->hostPort : std::string();
}

base::Result<std::string> CheckRelay(std::string_view site, std::string_view relay) {
  // No scheme is added here, unlike in Normalize, so "site.example/ws" is refused.
  auto a = parse(base::TrimSpace(relay));
  if (!a || a->hostPort.empty()) return base::Error("the relay address is not a web address");
  if (!(a->scheme == "wss" || (a->scheme == "ws" && isLoopback(a->hostPort)))) {
    return base::Error("the relay must be a wss:// address");
  }
  if (a->user || !a->query.empty() || !a->fragment.empty()) return base::Error("the relay address carries extra parts");
  std::string siteHost = Host(site);
  bool ok = base::EqualFoldASCII(a->hostPort, siteHost) || IsTrusted(a->hostPort) ||
            (isLoopback(a->hostPort) && isLoopback(base::ToLowerASCII(siteHost)));
  if (!ok) return base::Error("the relay " + a->hostPort + " is neither the sign-in site nor a trusted host");
  return a->scheme + "://" + a->hostPort + a->path;
}

std::string RelayFor(std::string_view site) {
  std::string s(site);
  if (auto i = s.find("https://"); i != std::string::npos) s.replace(i, 8, "wss://");
  if (auto i = s.find("http://"); i != std::string::npos) s.replace(i, 7, "ws://");
  return s + "/cad-relay/ws";
}

std::string stem(std::string_view name) {
  std::string s(name);
  for (;;) {
    // Each pass can only shorten the name, so the loop ends. "setup (3) (4).exe" loses ".exe",
    // then " (4)", then " (3)", and a fourth pass finds nothing left to remove.
    std::string before = s;
    RE2::Replace(&s, copyMarkRule(), "");
    for (std::string_view ext : {".zip", ".exe", ".app"}) {
      if (s.size() >= ext.size() && base::EqualFoldASCII(std::string_view(s).substr(s.size() - ext.size()), ext)) {
        s.resize(s.size() - ext.size());
      }
    }
    if (s == before) return s;
  }
}

Hint FromSidecar(std::string_view programPath) {
  std::filesystem::path dir = base::FsPath(programPath).parent_path();
  for (int i = 0; i < 2; ++i) {
    // A file of 512 bytes or more is no site name; it is passed over.
    auto text = base::ReadFileLimited(base::PathText(dir / "origin.txt"), 511);
    if (text) {
      // Trimming before the cut skips blank lines at the top, so the first line with text is used.
      // Normalize trims what is left, such as a "\r" before the line break.
      std::string t = base::TrimSpace(*text);
      if (auto nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
      if (auto site = Normalize(t)) return {*site, true};
    }
    // Reached when the file is missing, too long or holds no valid site; the folder above then
    // gets its turn.
    dir = dir.parent_path();
  }
  return {};
}

Hint FromPathName(std::string_view programPath) {
  std::filesystem::path p = base::FsPath(programPath);
  for (int i = 0; i < 3 && !p.empty(); ++i) {
    // Folder names go through stem as well, since a folder may carry the name of the archive it
    // came from.
    std::string name = stem(base::PathText(p.filename()));
    std::string host;
    if (RE2::PartialMatch(name, downloadNameRule(), &host)) {
      if (auto site = Normalize(host)) return {*site, true};
    }
    std::filesystem::path parent = p.parent_path();
    // The parent of a root folder is that folder itself, so the walk would otherwise repeat it. A
    // relative path instead runs out and becomes empty, which the loop condition catches.
    if (parent == p) break;
    p = parent;
  }
  return {};
}

Resolution Resolve(std::string_view flag, std::string_view env, std::string_view programPath, std::string_view saved) {
  Resolution r;
  if (!flag.empty()) {
    auto site = Normalize(flag);
    if (site) return {*site, kSourceFlag, std::move(r.Notes)};
    r.Notes.push_back("--origin ignored: " + site.error().Text());
  }
  if (!env.empty()) {
    auto site = Normalize(env);
    if (site) return {*site, kSourceEnv, std::move(r.Notes)};
    r.Notes.push_back("OMBIX_APP_ORIGIN ignored: " + site.error().Text());
  }
  if (!saved.empty()) {
    if (auto site = Normalize(saved)) return {*site, kSourceLastSignIn, std::move(r.Notes)};
  }
  if (!programPath.empty()) {
    // FromSidecar stops at the first valid site. If that one is not trusted, the origin.txt one
    // folder up is not consulted, and the download name comes next.
    if (Hint h = FromSidecar(programPath); h.Found) {
      std::string host = Host(h.Site);
      if (IsTrusted(host)) return {h.Site, kSourceSidecar, std::move(r.Notes)};
      r.Notes.push_back(trustNote("origin.txt", host));
    }
    if (Hint h = FromPathName(programPath); h.Found) {
      std::string host = Host(h.Site);
      if (IsTrusted(host)) return {h.Site, kSourcePathName, std::move(r.Notes)};
      r.Notes.push_back(trustNote("the download name", host));
    }
  }
  // This constant does not pass through Normalize, so it must already be in canonical form.
  return {kOmbixSite, kSourceDefault, std::move(r.Notes)};
}

}  // namespace ombix::origin
