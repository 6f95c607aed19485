// Runs arbitrary bytes as a file delta against a fixed old file, writing
// into memory through a bound: nothing may crash or leak, and a delta that
// succeeds wrote exactly the size its header names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxdelta/kxdelta.h"

namespace {

using namespace ombix;

// Counts what is written and refuses more than 8 MiB, as a listed size would.
class Bounded : public kxdelta::Writer {
 public:
  base::Status Write(const char*, std::size_t n) override {
    if (n > (8u << 20) - count) return base::Error("too much");
    count += n;
    return base::Ok();
  }
  std::uint64_t count = 0;
};

std::string oldFile() {
  std::string s;
  for (int i = 0; i < 4096; i++) s.push_back(static_cast<char>((i * 31 + 7) & 0xff));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string old = oldFile();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kxdelta::MemoryReaderAt o(old);
  kxdelta::MemoryReader header(bytes);
  auto h = kxdelta::ReadHeader(header);
  kxdelta::MemoryReader delta(bytes);
  Bounded out;
  auto st = kxdelta::ApplyFile(out, o, old.size(), delta);
  if (st.has_value() && (!h.has_value() || out.count != h->NewSize)) std::abort();
  return 0;
}
