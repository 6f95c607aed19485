// The HTTPS Fetcher on libcurl: https only, a bounded wait for response
// headers, at most two redirects and only to the same host and port, proxy
// settings from the environment, and a response body that resumes by itself
// (Range with If-Range for a strong ETag) after a break in the middle of a
// transfer. One Fetcher serves any number of tasks at once; each stream it
// returns is read by one task at a time, and a read blocked on the network
// ends when the fetch's context ends.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "update/fetcher.h"

namespace ombix::update {

struct FetcherOptions {
  // A CA bundle to trust instead of the system's (tests bring their own CA).
  std::string caFile;
  // How long the answer's headers may take once the request is sent.
  base::Duration headerWait = std::chrono::seconds(60);
  // A body that brings no byte for this long is broken off (and resumed).
  base::Duration idleLimit = std::chrono::seconds(60);
  // The pause before a resume; taken on clock.
  base::Duration resumePause = std::chrono::seconds(2);
  // The TCP connection and the TLS handshake (and a proxy's CONNECT).
  base::Duration connectLimit = std::chrono::seconds(30);
  // Null: the real clock.
  base::Clock* clock = nullptr;
};

inline constexpr int kMaxResumes = 5;
inline constexpr int kMaxRedirects = 2;

Fetcher HTTPFetcher(FetcherOptions options = {});

}  // namespace ombix::update
