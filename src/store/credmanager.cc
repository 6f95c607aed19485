/*
 * Keeps secrets in the platform's credential store. Get, Set and Delete first check the name, so a
 * refused one does not reach the store, then go through creds and Target. Store errors come back
 * wrapped, apart from absence, which Get and Delete treat specially.
 */
#include "store/credmanager.h"

namespace ombix::store {
namespace {

using base::Error;

constexpr const char kUserName[] = "ombix-app";

base::Status checkName(std::string_view name) {
  // A C string used as the search set ends at its first NUL, hence the separate check below.
  if (name.empty() || name.find_first_of(" \t\r\n\"'\\") != std::string_view::npos) return ErrInvalidName;
  // The system takes the target as a NUL-terminated text.
  if (name.find('\0') != std::string_view::npos) return Error("invalid argument");
  return base::Ok();
}

Error systemError(const Error& e) { return Error::Wrap("Credential Manager", e); }

}  // namespace

platform::Credentials& CredManager::creds() const { return Creds ? *Creds : platform::Credentials::Default(); }

std::string CredManager::Target(std::string_view name) const {
  // With an empty Service, "pairing-token" becomes "Ombix App/pairing-token".
  return (Service.empty() ? std::string(kService) : Service) + "/" + std::string(name);
}

base::Result<std::string> CredManager::Get(std::string_view name) {
  TRY(checkName(name));
  auto blob = creds().Read(Target(name));
  if (blob.has_value()) return blob;
  if (base::Is(blob.error(), platform::ErrNoCredential)) return ErrNotFound;
  return systemError(blob.error());
}

base::Status CredManager::Set(std::string_view name, std::string_view value) {
  TRY(checkName(name));
  // Tested before the write, so a refused value leaves an existing credential untouched.
  if (value.empty() || value.size() > kMaxCredential) {
    return Error("Credential Manager: the secret is empty or too long");
  }
  auto written = creds().Write({Target(name), kUserName, std::string(value)});
  if (!written.has_value()) return systemError(written.error());
  return base::Ok();
}

base::Status CredManager::Delete(std::string_view name) {
  TRY(checkName(name));
  auto deleted = creds().Delete(Target(name));
  // Absence counts as success, so a delete may be repeated.
  if (deleted.has_value() || base::Is(deleted.error(), platform::ErrNoCredential)) return base::Ok();
  return systemError(deleted.error());
}

}  // namespace ombix::store
