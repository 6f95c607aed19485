// Unpacks arbitrary bytes as a component's zip into a scratch folder:
// nothing may crash or leak, nothing appears beside the scratch folder, and
// nothing inside it is a link.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "components/store.h"

namespace {
namespace fs = std::filesystem;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = *ombix::base::MakeTempDir("ombix-fuzz-unpack-");
  const std::string zip = dir + "/c.zip", scratch = dir + "/v";
  if (!ombix::base::WritePrivate(zip, std::string(reinterpret_cast<const char*>(data), size)).has_value()) return 0;
  (void)ombix::components::Unpack(zip, scratch);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != "c.zip" && n != "v") std::abort();
  }
  if (fs::exists(scratch)) {
    for (auto it = fs::recursive_directory_iterator(scratch); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) std::abort();
    }
  }
  fs::remove_all(scratch);
  return 0;
}
