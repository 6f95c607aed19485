#include "hub/lines.h"

#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstring>

#include "base/json.h"

namespace ombix::hub {

namespace json = base::json;

Auth readAuth(std::string_view line, std::string_view token) {
  auto parsed = json::Parse(line);
  if (!parsed.has_value() || !parsed->is_object()) return Auth::kUnauthorized;
  const json::Value& v = *parsed;
  std::string_view fields[3];
  const char* names[3] = {"type", "token", "role"};
  for (int i = 0; i < 3; ++i) {
    const json::Value* f = json::Field(v, names[i]);
    if (!f) continue;
    if (!f->is_string()) return Auth::kUnauthorized;
    fields[i] = f->get_ref<const std::string&>();
  }
  auto [type, given, role] = fields;
  if (type != "auth") return Auth::kUnauthorized;
  if (token.empty() || given.size() != token.size()) return Auth::kUnauthorized;
  if (CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) return Auth::kUnauthorized;
  if (role.empty() || role == "bridge") return Auth::kBridge;
  if (role == "harness") return Auth::kHarness;
  return Auth::kUnknownRole;
}

std::string okLine() { return R"({"type":"ok"})"; }

std::string errorLine(std::string_view code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("code", code);
  if (!message.empty()) w.Member("message", message);
  w.Member("type", std::string_view("error")).EndObject();
  return w.Take();
}

bool isLoopback(const sockaddr* addr, socklen_t len) {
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

}  // namespace ombix::hub
