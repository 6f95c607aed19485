/*
 * Finds the key file's path anew at each call and hands the work to a short-lived
 * KeyFileProtection, so a changed environment counts from the next call on. When no path can be
 * found, both operations return that error.
 */
#include <cstdlib>

#include "base/files.h"
#include "platform/dataprotection.h"
#include "platform/knownfolders.h"

namespace ombix::platform {
namespace {

using base::Error;

class DefaultProtection : public DataProtection {
 public:
  base::Result<std::string> Protect(std::string_view plain) override {
    std::string path = TRY(DefaultKeyFile());
    return KeyFileProtection(path).Protect(plain);
  }
  base::Result<std::string> Unprotect(std::string_view sealed) override {
    std::string path = TRY(DefaultKeyFile());
    return KeyFileProtection(path).Unprotect(sealed);
  }
};

}  // namespace

DataProtection& DataProtection::Default() {
  static DefaultProtection p;
  return p;
}

base::Result<std::string> DefaultKeyFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute path counts: "/cfg" gives "/cfg/ombix-app/protection.key", while "cfg" or an
  // empty value falls back to the home folder.
  if (config && *config == '/') {
    base = config;
  } else {
    std::string home = HomeDir();
    if (home.empty()) return Error("the home folder cannot be found");
    base = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(base, "ombix-app"), "protection.key");
}

}  // namespace ombix::platform
