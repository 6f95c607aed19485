/*
 * Carries each operation to Credential Manager after turning the names into UTF-16; a name that
 * cannot be converted returns its error before the system is asked. Read and Delete turn
 * ERROR_NOT_FOUND into ErrNoCredential and pass other codes on as the system's text. The class has
 * no fields, so the one shared instance carries nothing from call to call.
 */
#include <windows.h>
#include <wincred.h>

#include "base/wide.h"
#include "platform/credentials.h"

namespace ombix::platform {
namespace {

// The largest blob Credential Manager keeps (CRED_MAX_CREDENTIAL_BLOB_SIZE).
// Checked here rather than left to the system, so that an oversized value is
// refused the same way wherever the program runs.
constexpr std::size_t kMaxBlob = 5 * 512;

base::Error systemError(DWORD code) { return base::Error(base::SystemErrorText(code)); }

class SystemCredentials : public Credentials {
 public:
  base::Result<std::string> Read(std::string_view target) override {
    std::wstring name = TRY(base::Widen(target));
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return ErrNoCredential;
      return systemError(code);
    }
    // Copied by length, so NUL bytes survive, and before CredFree releases the memory the bytes
    // lie in. An empty credential gives an empty string, not an error.
    std::string blob;
    if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
      blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    }
    ::CredFree(cred);
    return blob;
  }

  base::Status Write(const Credential& c) override {
    if (c.Blob.size() > kMaxBlob) return base::Error("the credential is larger than 2560 bytes");
    // Both wide strings must live until CredWriteW returns, as cred only points into them.
    std::wstring target = TRY(base::Widen(c.Target));
    std::wstring user = TRY(base::Widen(c.UserName));
    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.CredentialBlobSize = static_cast<DWORD>(c.Blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(c.Blob.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user.data();
    if (!::CredWriteW(&cred, 0)) return systemError(::GetLastError());
    return base::Ok();
  }

  base::Status Delete(std::string_view target) override {
    std::wstring name = TRY(base::Widen(target));
    if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return ErrNoCredential;
      return systemError(code);
    }
    return base::Ok();
  }
};

}  // namespace

Credentials& Credentials::Default() {
  static SystemCredentials c;
  return c;
}

}  // namespace ombix::platform
