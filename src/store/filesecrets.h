// Secrets as files in a folder: the file of a name is the name with
// ".secret" appended and holds exactly what Protect made of the value
// (written 0600 through a ".tmp" file and a rename, the folder 0700).
// dpapiFiles protects with the machine's data protection for the current
// user, whose errors read "DPAPI: " and its text.
#pragma once

#include <functional>
#include <string>

#include "platform/dataprotection.h"
#include "store/secrets.h"

namespace ombix::store {

using ProtectFunc = std::function<base::Result<std::string>(std::string_view)>;

class FileSecrets : public Secrets {
 public:
  std::string Dir;
  ProtectFunc Protect;
  ProtectFunc Unprotect;

  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

  std::string PathOf(std::string_view name) const;
};

FileSecrets dpapiFiles(const std::string& dir);
FileSecrets dpapiFiles(const std::string& dir, platform::DataProtection& protection);

}  // namespace ombix::store
