/*
 * Collects a fetched stream into one string under a byte limit, closing the stream whether reading
 * ends well or not.
 */
#include "update/fetcher.h"

#include <algorithm>

namespace ombix::update {

base::Result<std::string> readAll(const base::ContextPtr& ctx, const Fetcher& fetch, const std::string& address,
                                  std::int64_t limit) {
  StreamPtr body = TRY(fetch(ctx, address));
  std::string out;
  char buf[16384];
  // One byte past the limit is enough to know the body is too large.
  const std::int64_t want = std::max<std::int64_t>(limit, 0) + 1;
  // With a limit of 20000, want is 20001: the first read asks for 16384 bytes and, if that was
  // filled, the next for 3617. A body of exactly 20000 bytes passes.
  while (static_cast<std::int64_t>(out.size()) < want) {
    std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(want - static_cast<std::int64_t>(out.size()),
                                                                       static_cast<std::int64_t>(sizeof buf)));
    auto n = body->Read(buf, room);
    if (!n.has_value()) {
      body->Close();
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body->Close();
  if (static_cast<std::int64_t>(out.size()) > limit) return base::Error("response too large");
  return out;
}

}  // namespace ombix::update
