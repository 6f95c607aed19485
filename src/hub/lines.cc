/*
 * Parses a client's auth line, checks it against the hub token before looking at the role, and
 * builds the hub's status replies as JSON text.
 */
#include "hub/lines.h"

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
  // An absent member leaves its field empty, which fails as a type or token but makes a bridge as
  // a role. A member that is present but no string, null included, is refused.
  for (int i = 0; i < 3; ++i) {
    const json::Value* f = json::Field(v, names[i]);
    if (!f) continue;
    if (!f->is_string()) return Auth::kUnauthorized;
    fields[i] = f->get_ref<const std::string&>();
  }
  auto [type, given, role] = fields;
  if (type != "auth") return Auth::kUnauthorized;
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must agree first.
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

}  // namespace ombix::hub
