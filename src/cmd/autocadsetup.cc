#include "cmd/autocadsetup.h"

#include <optional>

#include "autocad/bundle.h"
#include "base/files.h"
#include "cmd/addonpass.h"
#include "ombix/version.h"
#include "platform/filelock.h"
#include "store/folders.h"

namespace ombix::cmd {

base::Status autocadSetup(bool install, const std::function<void(const std::string&)>& print) {
  const std::string plugins = TRY(autocad::PluginsDir());
  // A pass running meanwhile writes the same files; the set-up waits for it.
  // Without a state folder or lock file there is nobody to wait for.
  std::optional<platform::FileLock> lock;
  if (auto dir = store::DefaultDir(); dir.has_value()) {
    auto l = LockAddons(base::Context::Background(), *dir);
    if (l.has_value()) lock = std::move(*l);
  }
  if (install) {
    auto setup = autocad::Install(plugins, kVersion);
    if (!setup.has_value()) return base::Wrapf(setup.error(), "could not set up AutoCAD");
    print(setup->Message());
    return base::Ok();
  }
  TRY(autocad::Uninstall(plugins));
  print("Removed the Ombix Arvel listener from AutoCAD; it is gone from AutoCAD's next start.");
  return base::Ok();
}

base::Status autocadCommand(std::span<const std::string> words, const std::function<void(const std::string&)>& print) {
  if (words.size() != 1 || (words[0] != "install" && words[0] != "uninstall")) return base::Error(kAutoCADUsage);
  return autocadSetup(words[0] == "install", print);
}

}  // namespace ombix::cmd
