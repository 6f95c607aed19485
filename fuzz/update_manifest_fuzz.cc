// Reads arbitrary bytes as a release manifest and moves every artifact it
// names onto the update host: nothing may crash, every address that comes
// back must lie on the update host, and moving it again must not change it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/newer.h"
#include "update/signature.h"

namespace {

constexpr std::string_view kBase = "https://update.example/helper/";
constexpr std::string_view kHost = "https://update.example";

void checkOnHost(const std::string& url) {
  if (url.compare(0, kHost.size(), kHost) != 0) std::abort();
  if (url.size() > kHost.size() && url[kHost.size()] != '/' && url[kHost.size()] != '?') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, '\x01');
  (void)ombix::update::Verify(text, text, key);
  auto m = ombix::update::ParseManifest(text);
  if (!m.has_value()) return 0;
  (void)ombix::update::Newer(m->Version, "0.9.21");
  for (const auto& [platform, art] : m->Artifacts) {
    (void)ombix::update::KindOf(art);
    auto moved = ombix::update::OnHost(kBase, art);
    if (!moved.has_value()) continue;
    checkOnHost(moved->URL);
    auto again = ombix::update::OnHost(kBase, *moved);
    if (!again.has_value() || again->URL != moved->URL) std::abort();
    for (const auto& d : moved->Deltas) {
      checkOnHost(d.URL);
      if (d.From.empty()) std::abort();
    }
  }
  return 0;
}
