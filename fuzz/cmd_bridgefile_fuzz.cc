// Feeds arbitrary bytes to the reader of the bridge file, which any program
// of the user may have written. Nothing may crash; what it accepts must be
// what the bytes say, so decoding the written form again gives the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cmd/bridgefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = cmd::decodeBridgeFile(text);
  if (!f) return 0;
  base::json::Value again = {{"host", f->Host}, {"port", f->Port}, {"token", f->Token}};
  auto g = cmd::decodeBridgeFile(base::json::Write(again));
  if (!g || g->Host != f->Host || g->Port != f->Port || g->Token != f->Token) std::abort();
  return 0;
}
