#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/text.h"

namespace ombix::base {

bool IsLoopback(const sockaddr* addr, socklen_t len) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool IsLoopbackHost(std::string_view hostname) {
  if (EqualFoldASCII(hostname, "localhost")) return true;
  if (hostname.empty() || hostname.size() >= INET6_ADDRSTRLEN) return false;
  std::string h(hostname);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) return IsLoopback(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) != 1) return false;
  return IsLoopback(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

}  // namespace ombix::base
