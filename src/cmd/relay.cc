#include "cmd/relay.h"

#include "base/text.h"
#include "base/url.h"
#include "env/env.h"
#include "origin/origin.h"
#include "prefs/prefs.h"
#include "store/folders.h"

namespace ombix::cmd {

std::string builtInRelayURL() { return origin::RelayFor(origin::kOmbixSite); }

std::string savedRelay() {
  auto dir = store::DefaultDir();
  if (!dir) return "";
  auto p = prefs::Load(*dir);
  if (!p || p->RelayURL.empty()) return "";
  auto checked = origin::CheckRelay(p->Origin, p->RelayURL);
  return checked ? *checked : "";
}

std::string relayURL() {
  if (std::string v = env::Get("RELAY"); !v.empty()) return v;
  if (std::string v = savedRelay(); !v.empty()) return v;
  return builtInRelayURL();
}

std::string relayBase() { return relayBaseOf(relayURL()); }

std::string relayBaseOf(std::string_view url) {
  // Only the scheme is rewritten: the rest stays as written, a "ws://"
  // further inside the address (in a path or a query) included.
  std::string out(url);
  if (auto parts = base::SplitURL(url, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace)) {
    std::string_view rest = url.substr(url.find(':'));
    if (parts->scheme == "wss") out = "https" + std::string(rest);
    if (parts->scheme == "ws") out = "http" + std::string(rest);
  }
  if (out.ends_with("/ws")) out.resize(out.size() - 3);
  return out;
}

}  // namespace ombix::cmd
