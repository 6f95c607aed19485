// The hub's own lines on its connections, apart from the calls: the auth
// line a client opens with and what it grants, the status lines the hub
// writes. (Which peers may talk to the hub at all: base::IsLoopback.) Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombix::hub {

// What an auth line grants.
enum class Auth { kBridge, kHarness, kUnknownRole, kUnauthorized };

// Reads the auth line {"type","token","role"} (member names without regard
// to letter case, unknown members ignored, the three texts when present).
// Only "type" exactly "auth" with the hub token passes; the token is
// compared in constant time over its whole length, and an empty hub token
// admits nobody. A role that is empty, absent or "bridge" makes a bridge.
Auth readAuth(std::string_view line, std::string_view token);

// {"type":"ok"}
std::string okLine();
// {"code":code,"type":"error"}, with "message" between them when not empty.
std::string errorLine(std::string_view code, std::string_view message = {});

}  // namespace ombix::hub
