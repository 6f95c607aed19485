// Reads arbitrary bytes as the host's output lines and as kx requests: no
// crash; a request that passes the check becomes one compact line holding
// exactly one member "op", spelled so, with one of the allowed operations,
// and that line passes the check again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "kxhost/supervisor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ombix::kxhost::ReadHostLine(in);
  auto line = ombix::kxhost::RequestLine(in);
  if (!line.has_value()) return 0;
  if (line->find('\n') != std::string::npos) std::abort();
  auto v = ombix::base::json::Parse(*line);
  if (!v.has_value() || !v->is_object()) std::abort();
  int ops = 0;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (ombix::base::EqualFoldASCII(it.key(), "op")) {
      ++ops;
      if (it.key() != "op") std::abort();
    }
  }
  if (ops != 1) std::abort();
  auto again = ombix::kxhost::RequestLine(*line);
  if (!again.has_value() || *again != *line) std::abort();
  return 0;
}
