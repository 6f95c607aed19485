#include "cmd/relay.h"

#include "base/text.h"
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
  // Only the scheme is rewritten: a "ws://" further inside the address (in a
  // path or a query) is part of it and stays as it is.
  std::string out;
  if (url.starts_with("wss://")) {
    out = "https://" + std::string(url.substr(6));
  } else if (url.starts_with("ws://")) {
    out = "http://" + std::string(url.substr(5));
  } else {
    out = std::string(url);
  }
  if (out.ends_with("/ws")) out.resize(out.size() - 3);
  return out;
}

}  // namespace ombix::cmd
