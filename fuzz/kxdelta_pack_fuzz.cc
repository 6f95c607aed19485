// Applies arbitrary bytes as a delta pack against a small fixed old folder
// into a scratch folder, with small limits: nothing may crash or leak, the
// old folder stays as it was, and nothing appears beside the scratch folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/zip.h"
#include "kxdelta/kxdelta.h"

namespace {

namespace fs = std::filesystem;

struct Root {
  std::string dir, old, scratch;
  Root() {
    dir = *ombix::base::MakeTempDir("ombix-fuzz-pack-");
    old = dir + "/old";
    scratch = dir + "/new";
    fs::create_directories(old + "/bin");
    (void)ombix::base::WritePrivate(old + "/readme", "hello, old world\n");
    (void)ombix::base::WritePrivate(old + "/bin/tool", std::string(4096, 't') + "tool");
  }
};

std::size_t count(const std::string& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Root root;
  auto zip = ombix::base::ZipReader::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (zip.has_value()) (void)ombix::kxdelta::Apply(root.old, *zip, root.scratch, 16, 1 << 20);
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(root.dir)) {
    std::string n = e.path().filename().string();
    if (n != "old" && n != "new") beside++;
  }
  if (beside != 0 || count(root.old) != 3) std::abort();
  fs::remove_all(root.scratch);
  return 0;
}
