// The sign-in client's requests, on libcurl: one POST with "Accept:
// application/json", its answer read through 64 KiB, a time limit per
// request, proxies as libcurl takes them from the environment (never for a
// loopback host), and redirects followed by hand so that the caller decides
// which ones may be followed. Blocks only its caller; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombix::signin {

// How requests are made. Zero values take the defaults.
struct HTTPClient {
  // The longest one request may take, redirects included (30 s when zero).
  base::Duration Timeout{0};
  // A CA bundle to trust instead of the system's (tests bring their own CA).
  std::string CAFile;
};

inline constexpr std::size_t kMaxAnswer = 64 * 1024;
inline constexpr int kMaxRedirects = 10;
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct Answer {
  long Status = 0;
  std::string StatusLine;  // "503 Service Unavailable"
  std::string Body;        // at most kMaxAnswer bytes
  std::string URL;         // where the request ended, after redirects
};

// Decides whether a redirect to address may be followed: nothing to follow
// it, or the error that ends the request.
using RedirectPolicy = std::function<std::optional<base::Error>(const std::string& address)>;

// POSTs body with contentType to url and reads the answer. A failure is a
// request that got no answer (or a redirect the policy refused).
base::Result<Answer> Post(const base::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                          std::string_view contentType, const std::string& body, const RedirectPolicy& policy);

// One request that follows no redirect: a 3xx answer is returned as it is.
struct Request {
  std::string Method = "GET";  // or "POST"
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value" lines beside Accept
  std::string ContentType;           // for a POST with a body
  std::string Body;
  std::size_t Limit = kMaxAnswer;  // bytes of the answer read; the rest is not
};
base::Result<Answer> Do(const base::ContextPtr& ctx, const HTTPClient& client, const Request& req);

// The standard form encoding of keys and values, keys sorted ("a=1&b=x+y").
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Scheme, host and port of an address, for comparing where requests go;
// empty when it does not parse.
struct Place {
  std::string Scheme, Host, Port;
  bool operator==(const Place&) const = default;
};
Place PlaceOf(std::string_view address);
// Host with ":port" when the address names one; empty when it does not parse.
std::string HostPortOf(std::string_view address);

}  // namespace ombix::signin
