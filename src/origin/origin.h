// Which site of the platform this install belongs to, and one canonical form
// for a site and for the relay address that a site hands out. A site is
// "https://" and a lower-case host (with an optional port), or "http://" and
// a loopback host, with nothing behind it. Everything here is a pure function
// of its arguments, the files beside the program and the fixed tables in
// sites.cc; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::origin {

// Where a site came from; the session adds "the site you chose".
using Source = std::string;
inline constexpr char kSourceFlag[] = "flag";
inline constexpr char kSourceEnv[] = "env";
inline constexpr char kSourceLastSignIn[] = "last sign-in";
inline constexpr char kSourceSidecar[] = "origin.txt";
inline constexpr char kSourcePathName[] = "download name";
inline constexpr char kSourceDefault[] = "default";

// The two known sites: the Ombix site (the default) and the Delvoran site.
extern const char kOmbixSite[];
extern const char kDelvoranSite[];

// The canonical form of a site address, or "empty origin", "not a web
// address", "an origin is only a scheme and a host" or "an origin must be
// https://<host>".
base::Result<std::string> Normalize(std::string_view text);

struct Resolution {
  std::string Site;
  Source From;
  // One short English text per source that was given but passed over, in the
  // order the sources were tried.
  std::vector<std::string> Notes;
};

// The site of this install from, in order: the "--origin" value, the
// environment's "ORIGIN", the site saved at the last sign-in, "origin.txt"
// beside the program and the program's download name (those two only for a
// trusted host), else the Ombix site. Never fails.
Resolution Resolve(std::string_view flag, std::string_view env, std::string_view programPath,
                   std::string_view saved);

// The relay address in canonical form when it may be used with site: "wss"
// (or "ws" on loopback) on the site's own host, a trusted host, or loopback
// for a loopback site.
base::Result<std::string> CheckRelay(std::string_view site, std::string_view relay);

// The relay address that belongs to a site when the site names none.
std::string RelayFor(std::string_view site);

// Whether a host (a port is set aside) is one this build trusts.
bool IsTrusted(std::string_view host);
// The same against a given extra list (hosts separated by commas).
bool isTrustedWith(std::string_view host, std::string_view extra);

// A fresh copy of the known sites, the Ombix site first.
std::vector<std::string> Sites();
// Whether a canonical site is exactly one of Sites.
bool IsSite(std::string_view site);

// The host part (with its port) of a web address; empty when it does not parse.
std::string Host(std::string_view address);

// The hints beside the program: "origin.txt" in its folder or the one above,
// and a host after "--" at the end of its file's or folders' names.
struct Hint {
  std::string Site;
  bool Found = false;
};
Hint FromSidecar(std::string_view programPath);
Hint FromPathName(std::string_view programPath);

// A name without the endings a download adds: copy marks such as " (1)" and
// ".zip", ".exe", ".app" (any case), repeated until nothing changes.
std::string stem(std::string_view name);

// Whether a host, its port set aside, is "127.0.0.1", "localhost" or "::1".
bool isLoopback(std::string_view host);

// The tables behind Sites and IsTrusted (sites.cc).
std::vector<std::string> builtInTrustedHosts();
std::string_view extraTrustedHosts();

}  // namespace ombix::origin
