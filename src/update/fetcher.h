// The one way the helper fetches from the maker's servers: a Fetcher maps a
// context and an address to a byte stream that the caller reads to its end
// and closes. HTTPFetcher (http_fetcher.h) builds the real one; MemoryFetcher
// (memory_fetcher.h) serves tests. A stream is read by one task at a time; a
// Fetcher may be called from several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ombix::update {

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to len bytes into buf: a count above 0, 0 at the end of the stream
  // (again on every later call), or an error, which then stays.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Ends the transfer; later reads give what was already final or nothing.
  // Always succeeds; the destructor closes too.
  virtual void Close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// An error for a request that failed or answered anything but success.
using Fetcher = std::function<base::Result<StreamPtr>(const base::ContextPtr& ctx, const std::string& url)>;

// The whole body of address, read through a hard limit: a fetch error comes
// back unchanged; more than limit bytes give "response too large" without
// reading further. The stream is closed on every path. The libraries read
// their manifests with it too.
base::Result<std::string> readAll(const base::ContextPtr& ctx, const Fetcher& fetch, const std::string& address,
                                  std::int64_t limit);

}  // namespace ombix::update
