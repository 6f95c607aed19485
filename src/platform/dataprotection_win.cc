#include <windows.h>
#include <dpapi.h>

#include "base/wide.h"
#include "platform/dataprotection.h"

namespace ombix::platform {
namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

std::string takeBlob(DATA_BLOB& b) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  ::LocalFree(b.pbData);
  return out;
}

// The system's data protection under the current user's keys; no prompt is
// ever shown (the helper runs without a window to show it in).
class SystemProtection : public DataProtection {
 public:
  base::Result<std::string> Protect(std::string_view plain) override {
    DATA_BLOB in = blobOf(plain), out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return base::Error("the data could not be protected: " + base::SystemErrorText(::GetLastError()));
    }
    return takeBlob(out);
  }
  base::Result<std::string> Unprotect(std::string_view sealed) override {
    DATA_BLOB in = blobOf(sealed), out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return base::Error(base::SystemErrorText(::GetLastError()));
    }
    return takeBlob(out);
  }
};

}  // namespace

DataProtection& DataProtection::Default() {
  static SystemProtection p;
  return p;
}

}  // namespace ombix::platform
