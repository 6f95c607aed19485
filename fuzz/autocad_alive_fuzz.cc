// The listener's heartbeat file alive.txt as the bridge reads it for the
// hello (AutoCAD's version, the newer tools and so the capabilities) and for
// the listener's age. Nothing may crash; the application version is valid
// UTF-8 that begins with "AutoCAD" and fits the hello's 64 bytes; the
// capabilities name the protocol's 29 tools.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "autocad/bridge.h"
#include "base/files.h"
#include "base/text.h"

namespace {

using namespace ombix;

class FuzzBridge : public autocad::Bridge {
 public:
  FuzzBridge() {
    IPCDir = base::MakeTempDir("autocad-alive-fuzz").value();
    rereadGap = base::Duration::zero();
  }
  using Bridge::appVersion;
  using Bridge::capabilities;
  using Bridge::listenerTools;
  using Bridge::staleListener;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzBridge* b = [] {
    auto* made = new FuzzBridge();
    static std::string dir = made->IPCDir;
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(dir, ec); });
    return made;
  }();
  if (!base::WritePrivate(b->IPCDir + "/alive.txt",
                          std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  std::string v = b->appVersion();
  check(v.starts_with("AutoCAD") && v.size() <= 64 && base::ValidUTF8(v));
  check(b->capabilities().size() == 29);
  for (const auto& t : b->listenerTools()) check(!t.empty());
  (void)b->staleListener();
  return 0;
}
