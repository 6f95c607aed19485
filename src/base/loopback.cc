/*
 * Decides through net::Address whether a raw sockaddr or a host name means this computer, without
 * any name lookup.
 */
#include "base/loopback.h"

#include <cstring>

#include "base/text.h"

namespace ombix::base {

bool IsLoopback(const void* sockaddr, std::size_t len) {
  if (!sockaddr || len > static_cast<std::size_t>(net::Address::kCapacity)) return false;
  net::Address a;
  // The check above keeps this copy within Address's fixed storage.
  std::memcpy(a.Raw(), sockaddr, len);
  a.SetLength(static_cast<int>(len));
  return a.IsLoopback();
}

bool IsLoopbackHost(std::string_view hostname) {
  if (EqualFoldASCII(hostname, "localhost")) return true;
  auto a = net::Address::Numeric(hostname, 0);
  return a && a->IsLoopback();
}

}  // namespace ombix::base
