// ParseRequest over arbitrary bytes: it must never crash, an accepted
// request must be whole (known tool and app, its bytes kept, its rules
// holding, accepted again), and a refusal must make a readable failure.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/semantic.h"
#include "base/text.h"
#include "protocol/validator.h"

using namespace ombix;

static const protocol::Validator& validator() {
  static const protocol::Validator* v = new protocol::Validator(protocol::New().value());
  return *v;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = validator().ParseRequest(text);
  if (!r) {
    const auto& e = r.error();
    bool known = false;
    for (auto code : protocol::kErrorCodes) known |= e.Code == code;
    if (!known || e.Message.empty()) std::abort();
    auto failure = base::json::Parse(protocol::Failure("unknown", "", e));
    if (!failure || !failure->is_object()) std::abort();
    return 0;
  }
  // The bytes pass on as received, but for those that are not UTF-8, which
  // pass on as the U+FFFD they read as.
  if (r->Raw != base::ToValidUTF8(text) || !protocol::IsTool(r->Tool) || !protocol::IsApp(r->App) || r->ID.empty() ||
      r->ID.size() > 64 || !r->Args.is_object())
    std::abort();
  if (!protocol::semantic(r->Tool, r->Args).empty()) std::abort();
  auto again = validator().ParseRequest(r->Raw);
  if (!again || again->ID != r->ID || again->Args != r->Args) std::abort();
  return 0;
}
