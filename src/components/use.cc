#include <filesystem>
#include <memory>

#include "base/files.h"
#include "components/store.h"
#include "platform/filelock.h"

namespace ombix::components {

base::Result<InUse> Store::Use(const std::string& name) const {
  const std::string comp = base::JoinPath(Dir, name);
  for (;;) {
    std::string version = Current(name);
    if (version.empty()) return base::Errorf("component {} is not installed", name);
    std::string lockPath = base::JoinPath(comp, ".use-" + version);
    platform::FileLock lock =
        TRY(platform::FileLock::Lock(base::Context::Background(), lockPath, platform::LockMode::kShared));
    // Between reading "current" and the lock, a prune may have removed the
    // version and unlinked its lock file: only the file still under the
    // name, with the folder standing, keeps the version on disk.
    auto mine = lock.Identity();
    auto there = platform::IdentityOf(lockPath);
    std::string folder = base::JoinPath(comp, version);
    std::error_code ec;
    if (mine.has_value() && there.has_value() && *mine == *there &&
        std::filesystem::is_directory(std::filesystem::symlink_status(base::FsPath(folder), ec))) {
      auto held = std::make_shared<platform::FileLock>(std::move(lock));
      return InUse{folder, [held] { held->Unlock(); }};
    }
  }
}

}  // namespace ombix::components
