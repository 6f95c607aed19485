// ParseResponse over arbitrary bytes, alone and against a request: never a
// crash, and an accepted answer is consistent with what it says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "protocol/validator.h"

using namespace ombix;

static const protocol::Validator& validator() {
  static const protocol::Validator* v = new protocol::Validator(protocol::New().value());
  return *v;
}

static const protocol::Request& request() {
  static const protocol::Request* r = new protocol::Request(
      validator().ParseRequest(R"({"v":1,"id":"c-1","app":"sketchup","tool":"undo","args":{}})").value());
  return *r;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto alone = validator().ParseResponse(text, nullptr);
  auto matched = validator().ParseResponse(text, &request());
  if (matched && !alone) std::abort();
  for (const auto* r : {&alone, &matched}) {
    if (!*r) {
      if ((*r).error().Code.empty() || (*r).error().Message.empty()) std::abort();
      continue;
    }
    const protocol::Response& resp = (*r).value();
    // Bytes that are not UTF-8 pass on as the U+FFFD they read as.
    if (resp.Raw != base::ToValidUTF8(text)) std::abort();
    if (resp.OK == resp.Error.has_value()) std::abort();
    if (resp.OK && !protocol::IsTool(resp.Tool)) std::abort();
  }
  if (matched && (matched->ID != request().ID || (matched->OK && matched->Tool != "undo"))) std::abort();
  return 0;
}
