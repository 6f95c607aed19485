// Data protection for the current user: bytes sealed so that only this user
// on this computer can open them again. On Windows Default() is the system's
// data protection (CryptProtectData for the current user). Elsewhere it is
// AES-256-GCM under a random 32-byte key kept in an owner-only file outside
// the state folder (KeyFileProtection), the key file of DefaultKeyFile(),
// looked up at each call; a test gives KeyFileProtection a key file of its
// own, on every platform. Safe from any thread and from several processes at
// once: the key file is made once, by whichever comes first.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual base::Result<std::string> Protect(std::string_view plain) = 0;
  virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;

  static DataProtection& Default();
};

#if !defined(_WIN32)
// "ombix-app/protection.key" under XDG_CONFIG_HOME, else under ".config" in
// the home folder.
base::Result<std::string> DefaultKeyFile();
#endif

class KeyFileProtection : public DataProtection {
 public:
  explicit KeyFileProtection(std::string keyFile) : keyFile_(std::move(keyFile)) {}
  // Makes the key file (0600, its folder 0700) when it does not exist yet.
  base::Result<std::string> Protect(std::string_view plain) override;
  // Never makes a key: without the key nothing can be opened.
  base::Result<std::string> Unprotect(std::string_view sealed) override;

 private:
  std::string keyFile_;
};

}  // namespace ombix::platform
