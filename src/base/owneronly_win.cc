/*
 * Looks up the user's SID once per process, writes it into an SDDL string and has Windows turn
 * that into the descriptor attrs_ points to. A failure on the way leaves sd_ null, so get()
 * returns nullptr.
 */
#include "base/owneronly.h"

#include <sddl.h>

#include <memory>
#include <string>

namespace ombix::base {
namespace {

// The current user's security identifier in its string form, looked up once.
const std::wstring& userSid() {
  static const std::wstring sid = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    // The first call only asks for the size; the second fills the buffer.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size && ::GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
        out = text;
        ::LocalFree(text);
      }
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

}  // namespace

OwnerOnly::OwnerOnly(bool folder) {
  const std::wstring& sid = userSid();
  if (sid.empty()) return;
  // P blocks inherited entries and FA grants full access; a folder gets D:P(A;OICI;FA;;;SID),
  // where OICI passes the entry on to files and subfolders.
  std::wstring sddl = L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
}

OwnerOnly::~OwnerOnly() {
  if (sd_) ::LocalFree(sd_);
}

}  // namespace ombix::base
