// Feeds arbitrary text to the readers of outside addresses and keys: the
// host rule (an optional base line, then the address), the file name
// a download is stored under, and the strict Base64 of keys and signatures.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/download.h"
#include "update/hostrule.h"
#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kBase = "https://update.example/helper/";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view address = nl == std::string_view::npos ? text : text.substr(nl + 1);
  // Any base may be given, but only the program's own kind of base (a clean
  // folder) promises that what the rule gives is taken again unchanged.
  if (nl != std::string_view::npos) (void)ombix::update::onUpdateHost(text.substr(0, nl), address);
  auto moved = ombix::update::onUpdateHost(kBase, address);
  if (moved.has_value()) {
    constexpr std::string_view kHost = "https://update.example";
    if (moved->rfind(kHost, 0) != 0) std::abort();
    if (moved->size() > kHost.size() && (*moved)[kHost.size()] != '/' && (*moved)[kHost.size()] != '?') std::abort();
    auto again = ombix::update::onUpdateHost(kBase, *moved);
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
