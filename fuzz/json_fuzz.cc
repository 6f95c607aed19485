// Parses arbitrary bytes as JSON and writes back what parsed: neither may
// crash, and what the writer produced must parse again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ombix::base::json::Parse(text);
  if (!v.has_value()) return 0;
  std::string once = ombix::base::json::Write(*v);
  auto again = ombix::base::json::Parse(once);
  if (!again.has_value()) std::abort();
  if (ombix::base::json::Write(*again) != once) std::abort();
  return 0;
}
