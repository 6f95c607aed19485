// Opening a WebSocket: plain TCP for "ws" (loopback hosts only) or TLS for
// "wss", through the HTTP or HTTPS proxy that the environment names, then
// the upgrade handshake with the caller's headers. Dial is the relay link's
// default way to connect; a Dialer made with other Options serves tests.
//
// Threads: a Dialer is immutable once made; Dial may be called from any
// number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "wsclient/conn.h"
#include "wsclient/proxy.h"

namespace ombix::wsclient {

class TlsConfig;

// Header names mapped to their values; each value becomes one header line.
using Headers = std::map<std::string, std::vector<std::string>>;

struct Options {
  // Certificates in PEM form trusted beside the system's roots (tests add
  // their throwaway CA here). Verification itself is never turned off.
  std::string extraRootsPEM;
  // Chooses the proxy; the environment's settings when empty.
  ProxyFunc proxy;
  // The time each stage of the opening may take when ctx has no deadline:
  // connecting, each TLS handshake, the tunnel and the upgrade.
  base::Duration handshakeTimeout = std::chrono::seconds(15);
};

class Dialer {
 public:
  explicit Dialer(Options options = {});
  ~Dialer();

  // Opens and upgrades a connection to url ("ws://" or "wss://", any letter
  // case). ctx bounds the whole opening and cancels it; its deadline, when it
  // has one, replaces handshakeTimeout. Everything opened is closed again on
  // failure.
  base::Result<std::shared_ptr<Conn>> Dial(const base::ContextPtr& ctx, std::string_view url,
                                           const Headers& headers) const;

 private:
  Options options_;
  std::shared_ptr<TlsConfig> tls_;
  std::optional<base::Error> tlsErr_;  // why tls_ could not be made
};

// Dial through a Dialer with the default Options.
base::Result<std::shared_ptr<Conn>> Dial(const base::ContextPtr& ctx, std::string_view url,
                                         const Headers& headers);

}  // namespace ombix::wsclient
