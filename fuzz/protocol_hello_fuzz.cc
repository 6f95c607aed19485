// ParseHello over whatever JSON object arbitrary bytes read as: never a
// crash, the caller's value unchanged, and unknown capabilities removed and
// listed in byte order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/validator.h"

using namespace ombix;

static const protocol::Validator& validator() {
  static const protocol::Validator* v = new protocol::Validator(protocol::New().value());
  return *v;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::json::Parse(text);
  if (!value) return 0;
  std::string before = base::json::Write(*value);
  auto h = validator().ParseHello(*value);
  if (base::json::Write(*value) != before) std::abort();
  if (!h) {
    if (h.error().Code != protocol::kCodeInvalidRequest || h.error().Message.rfind("malformed hello: ", 0) != 0)
      std::abort();
    return 0;
  }
  if (!std::is_sorted(h->Dropped.begin(), h->Dropped.end())) std::abort();
  for (const auto& name : h->Dropped)
    if (protocol::IsTool(name) || h->Capabilities.contains(name)) std::abort();
  for (auto it = h->Capabilities.begin(); it != h->Capabilities.end(); ++it)
    if (!protocol::IsTool(it.key())) std::abort();
  if (!protocol::IsApp(h->App)) std::abort();
  return 0;
}
