/*
 * Keeps each secret as one sealed file. Get, Set and Delete check the name before building a path
 * from it, so a name cannot lead out of the folder. Sealing and opening are left to the two
 * functions Protect and Unprotect, which dpapiFiles fills in.
 */
#include "store/filesecrets.h"

#include <cctype>

#include "base/fileio.h"
#include "base/files.h"
#include "store/folders.h"

namespace ombix::store {
namespace {

using base::Error;

// Far more than any secret; a larger file is not one of ours.
constexpr std::size_t kMaxFile = std::size_t{1} << 20;

// A name must be its own last path element and no hidden file.
base::Status checkName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set. The test for a leading dot also refuses
  // "..".
  if (name.empty() || name[0] == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return ErrInvalidName;
  }
  // On Windows "C:token" would name a file on drive C, not one in the folder.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return ErrInvalidName;
  return base::Ok();
}

}  // namespace

std::string FileSecrets::PathOf(std::string_view name) const {
  return base::JoinPath(Dir, std::string(name) + ".secret");
}

base::Result<std::string> FileSecrets::Get(std::string_view name) {
  TRY(checkName(name));
  auto sealed = base::ReadFileLimited(PathOf(name), kMaxFile);
  if (!sealed.has_value()) {
    if (base::Is(sealed.error(), base::ErrNotFound)) return ErrNotFound;
    return sealed.error();
  }
  // Tested after the read, so an absent secret gives ErrNotFound even without an Unprotect.
  if (!Unprotect) return Error("no data protection to open the secret with");
  return Unprotect(*sealed);
}

base::Status FileSecrets::Set(std::string_view name, std::string_view value) {
  TRY(checkName(name));
  // The qualifier is needed because the member Dir hides the function of that name.
  TRY(store::Dir(Dir));
  if (!Protect) return Error("no data protection to seal the secret with");
  // Sealing comes before the write, so when Protect fails the earlier file stays as it was.
  std::string sealed = TRY(Protect(value));
  return base::WritePrivate(PathOf(name), sealed);
}

base::Status FileSecrets::Delete(std::string_view name) {
  TRY(checkName(name));
  std::string path = PathOf(name);
  auto removed = base::RemoveFile(path);
  if (!removed.has_value() && !removed.error().Is(base::ErrNotFound)) return removed.error();
  return base::Ok();
}

FileSecrets dpapiFiles(const std::string& dir, platform::DataProtection& protection) {
  FileSecrets f;
  f.Dir = dir;
  // Both functions hold this pointer, so protection must outlive the result and its copies.
  platform::DataProtection* p = &protection;
  f.Protect = [p](std::string_view plain) -> base::Result<std::string> {
    auto r = p->Protect(plain);
    if (!r.has_value()) return Error::Wrap("DPAPI", r.error());
    return r;
  };
  f.Unprotect = [p](std::string_view sealed) -> base::Result<std::string> {
    auto r = p->Unprotect(sealed);
    if (!r.has_value()) return Error::Wrap("DPAPI", r.error());
    return r;
  };
  return f;
}

FileSecrets dpapiFiles(const std::string& dir) { return dpapiFiles(dir, platform::DataProtection::Default()); }

}  // namespace ombix::store
