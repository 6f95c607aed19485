// Feeds arbitrary text to the readers of outside addresses and keys: the
// host rule (base and address split at the first line break), the file name
// a download is stored under, and the strict Base64 of keys and signatures.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/download.h"
#include "update/hostrule.h"
#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view base = nl == std::string_view::npos ? std::string_view("https://update.example/helper/")
                                                       : text.substr(0, nl);
  std::string_view address = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto moved = ombix::update::onUpdateHost(base, address);
  if (moved.has_value()) {
    // What the rule gives is an address the rule takes as it is.
    auto again = ombix::update::onUpdateHost(base, *moved);
    if (!again.has_value() || *again != *moved) std::abort();
  }
  if (auto name = ombix::update::downloadName(address)) {
    if (name->empty() || *name == "." || *name == "..") std::abort();
    for (unsigned char c : *name) {
      if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) std::abort();
    }
  }
  if (auto bytes = ombix::update::DecodeBase64(text)) {
    if (bytes->size() > text.size()) std::abort();
  }
  (void)ombix::update::ParseKey(text);
  return 0;
}
