// Reads arbitrary bytes as the preferences file: reading must not crash, and
// preferences that read must write a file that reads back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "prefs/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = ombix::prefs::Decode(text);
  if (!p.has_value()) return 0;
  std::string file = ombix::prefs::Encode(*p);
  auto again = ombix::prefs::Decode(file);
  if (!again.has_value() || !(*again == *p)) std::abort();
  if (ombix::prefs::Encode(*again) != file) std::abort();
  return 0;
}
