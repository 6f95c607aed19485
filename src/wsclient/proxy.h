// Which HTTP proxy carries a connection, from the environment's proxy
// settings: HTTPS_PROXY/https_proxy for "wss", HTTP_PROXY/http_proxy for
// "ws", NO_PROXY/no_proxy for the exceptions; loopback hosts never go through
// a proxy. A proxy's user name and password are kept decoded for the Basic
// authorisation and never appear in an error text. Pure; safe from any
// thread as long as nobody changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "env/env.h"

#include "base/result.h"

namespace ombix::wsclient {

struct ProxyURL {
  std::string scheme;    // "http" or "https"; any other is refused when used
  std::string host;      // host and port as written, for messages
  std::string hostname;  // without brackets and port
  std::string port;      // the default applied: 443 for "https", else 80
  bool hasUserinfo = false;
  std::string user;
  std::string password;

  // hostname:port, the address to connect to.
  std::string Address() const;
};

// Reads a proxy setting; a value without a scheme ("proxy:3128") is read as
// "http://proxy:3128".
base::Result<ProxyURL> ParseProxyURL(std::string_view value);

// Reads one environment variable; nothing when it is not set.
using Getenv = env::Lookup;

// The proxy for a request to scheme ("http" or "https") and host (host and
// optional port as in the URL), or nothing. An unreadable proxy setting is an
// error. With no getenv the process environment is read.
base::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                           const Getenv& getenv = nullptr);

// Chooses the proxy for a connection: given the WebSocket scheme mapped to
// "http" or "https" and the URL's host as written.
using ProxyFunc =
    std::function<base::Result<std::optional<ProxyURL>>(std::string_view scheme, std::string_view host)>;

}  // namespace ombix::wsclient
