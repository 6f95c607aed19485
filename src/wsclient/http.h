// The head of an HTTP/1.x response (status line and header fields), read
// through a Stream's buffer: the answers of the WebSocket upgrade and of a
// proxy's CONNECT. Bytes behind the head stay in the buffer. Called by the
// one task that dials.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "wsclient/stream.h"

namespace ombix::wsclient {

struct ResponseHead {
  int code = 0;
  std::string status;  // the code and its reason phrase, as in "401 Unauthorized"
  std::vector<std::pair<std::string, std::string>> fields;
  // The first field of that name (letter case ignored).
  std::optional<std::string> Get(std::string_view name) const;
  // Whether a field of that name lists token among its comma-separated
  // values (letter case ignored in both), as "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;
};

// Reads up to the empty line that ends the head. A malformed status line or
// field, or a head above 64 KiB, is an error.
base::Result<ResponseHead> ReadResponseHead(Stream& s, Deadline d, const base::ContextPtr& ctx);

}  // namespace ombix::wsclient
