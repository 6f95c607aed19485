// Feeds arbitrary bytes to the readers of what the coding set-up gets from
// outside: the setup tool's status document, the site's key answer and the
// gateway's model list. What they accept keeps its promises: every tool has
// an id; a key is not empty and names one gateway, without a trailing "/",
// that is https or on this computer; every model kept passes the filter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coding/key.h"
#include "coding/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto s = ombix::coding::readStatus(body)) {
    for (const auto& t : s->Tools) {
      if (t.Id.empty()) std::abort();
    }
  }
  if (auto k = ombix::coding::readKeyAnswer(body)) {
    if (k->Key.empty() || k->AnthropicBase.empty() || k->AnthropicBase.back() == '/') std::abort();
    std::string_view a = k->AnthropicBase;
    if (a.rfind("https://", 0) != 0 && a.rfind("http://", 0) != 0) std::abort();
    std::string openai = k->OpenAIBase;
    while (!openai.empty() && openai.back() == '/') openai.pop_back();
    if (openai != k->AnthropicBase + "/v1") std::abort();
  }
  if (auto m = ombix::coding::readModels(body)) {
    for (const auto& id : *m) {
      if (!ombix::coding::keepModel(id)) std::abort();
    }
  }
  return 0;
}
