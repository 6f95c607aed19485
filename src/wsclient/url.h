// Addresses as the WebSocket client reads them: the absolute URLs of the
// relay and of proxies, split into the parts the handshake and the tunnel
// send. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/loopback.h"
#include "base/result.h"

namespace ombix::wsclient {

struct URL {
  std::string scheme;    // lower-cased, as the comparisons want it
  bool hasUserinfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when none was given
  std::string host;      // host and port as written ("[::1]:8080", "Relay.example"), IP
                         // literals and ports in their shortest form
  std::string hostname;  // without brackets and port
  std::string port;      // digits as written; empty when the URL names none
  // The escaped path and query for the request line: "/" when the path is
  // empty; bytes that may not stand in a request line are percent-encoded.
  std::string requestTarget;
};

// Parses an absolute URL ("scheme://host"), split by libcurl. Control
// characters anywhere, a bad percent escape, a host with characters no host
// name holds, an IPv6 zone and a port that is not a number up to 65535 are
// errors.
// Error texts never repeat the URL: proxy URLs carry passwords.
base::Result<URL> ParseURL(std::string_view raw);

// "localhost" in any letter case, or an IP literal in 127.0.0.0/8 or ::1
// (also as an IPv4-mapped IPv6 address).
using base::IsLoopbackHost;

// True when hostname is an IPv4 or IPv6 literal (no brackets).
bool IsIPLiteral(std::string_view hostname);

// host:port, with brackets around IPv6 literals.
std::string JoinHostPort(std::string_view hostname, std::string_view port);

}  // namespace ombix::wsclient
