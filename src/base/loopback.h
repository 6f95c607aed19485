// Whether an address or a host name is this computer's own: IPv4
// 127.0.0.0/8, IPv6 ::1, and 127.x written as an IPv4-mapped IPv6 address.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/net.h"

namespace ombix::base {

inline bool IsLoopback(const net::Address& addr) { return addr.IsLoopback(); }
// The same for a system socket address (a sockaddr) of len bytes.
bool IsLoopback(const void* sockaddr, std::size_t len);

// "localhost" in any letter case, or a loopback address in its text form
// (no brackets, no port).
bool IsLoopbackHost(std::string_view hostname);

}  // namespace ombix::base
