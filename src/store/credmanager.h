// Secrets as generic credentials of the user's credential store: the target
// is the service, "/" and the name; the user name "ombix-app"; the blob the
// value's bytes, 1 to 2560 of them. Errors of the credential store read
// "Credential Manager: " and its text; an absent credential is ErrNotFound.
#pragma once

#include <string>

#include "platform/credentials.h"
#include "store/secrets.h"

namespace ombix::store {

inline constexpr const char kService[] = "Ombix App";
inline constexpr const char kLegacyService[] = "Ombix Arvel";
inline constexpr std::size_t kMaxCredential = 2560;

class CredManager : public Secrets {
 public:
  CredManager() = default;
  explicit CredManager(std::string service, platform::Credentials* creds = nullptr)
      : Service(std::move(service)), Creds(creds) {}

  std::string Service;                    // empty means kService
  platform::Credentials* Creds = nullptr;  // empty means the machine's

  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

  // The credential's target name for name.
  std::string Target(std::string_view name) const;

 private:
  platform::Credentials& creds() const;
};

}  // namespace ombix::store
