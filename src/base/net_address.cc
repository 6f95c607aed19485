// Socket addresses, the same on both systems but for the headers that
// declare them and the resolver's error texts.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "base/net.h"
#include "base/net_start.h"

namespace ombix::base::net {

// Resolve bounds its copies by sizeof(sockaddr_storage) and not by kCapacity; this makes that
// bound enough.
static_assert(sizeof(sockaddr_storage) <= Address::kCapacity);

namespace {

const sockaddr* sa(const Address& a) { return static_cast<const sockaddr*>(a.Raw()); }

// ip holds 4 bytes for AF_INET and 16 otherwise, already in network order. port must lie in 0 to
// 65535, since the cast keeps only its low 16 bits; htons then stores 8080 (0x1F90) as the bytes
// 1F 90.
Address withPort(int family, const unsigned char* ip, int port) {
  Address a;
  if (family == AF_INET) {
    auto* v4 = static_cast<sockaddr_in*>(a.Raw());
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v4->sin_addr, ip, 4);
    a.SetLength(sizeof(sockaddr_in));
  } else {
    auto* v6 = static_cast<sockaddr_in6*>(a.Raw());
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v6->sin6_addr, ip, 16);
    a.SetLength(sizeof(sockaddr_in6));
  }
  return a;
}

}  // namespace

Address Address::Loopback4(int port) {
  const unsigned char ip[4] = {127, 0, 0, 1};
  return withPort(AF_INET, ip, port);
}

std::optional<Address> Address::Numeric(std::string_view host, int port) {
  unsigned char ip[16];
  int n = ParseIP(host, ip);
  if (n == 0) return std::nullopt;
  return withPort(n == 4 ? AF_INET : AF_INET6, ip, port);
}

// Whatever is not AF_INET6 counts as IPv4, a default-constructed address included.
Family Address::family() const { return sa(*this)->sa_family == AF_INET6 ? Family::kIPv6 : Family::kIPv4; }

int Address::Port() const {
  if (sa(*this)->sa_family == AF_INET6) return ntohs(static_cast<const sockaddr_in6*>(Raw())->sin6_port);
  return ntohs(static_cast<const sockaddr_in*>(Raw())->sin_port);
}

bool Address::IsLoopback() const {
  const sockaddr* addr = sa(*this);
  // The length is checked along with the family, so a sockaddr cut short of its type is not taken
  // for a loopback one. A default Address has length 0 and ends at the false below.
  if (addr->sa_family == AF_INET && len_ >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* a = static_cast<const sockaddr_in*>(Raw());
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6 && len_ >= static_cast<int>(sizeof(sockaddr_in6))) {
    const unsigned char* b = static_cast<const sockaddr_in6*>(Raw())->sin6_addr.s6_addr;
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kOne, 16) == 0) return true;
    // 127.x written as an IPv4-mapped address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

int ParseIP(std::string_view text, unsigned char out[16]) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return 0;
  Start();
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  if (inet_pton(AF_INET, t.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, t.c_str(), out) == 1) return 16;
  return 0;
}

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port) {
  Start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
#ifdef _WIN32
  if (rc != 0) return Error(ErrorText(rc));
#else
  if (rc != 0) return Error(::gai_strerror(rc));
#endif
  std::vector<Address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // Other families are dropped, so a successful result can still be an empty list.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(a.Raw(), ai->ai_addr, ai->ai_addrlen);
    a.SetLength(static_cast<int>(ai->ai_addrlen));
    out.push_back(a);
  }
  if (res) ::freeaddrinfo(res);
  return out;
}

}  // namespace ombix::base::net
