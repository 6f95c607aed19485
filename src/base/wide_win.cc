/*
 * Converts text between UTF-8 and UTF-16 with two calls each way, the first for the length and the
 * second to fill a string of that size. Error texts pass through the same conversion: LastError
 * takes the thread's code, and SystemErrorText fetches the wide message and narrows it.
 */
#include "base/wide.h"

#include <windows.h>

namespace ombix::base {

Result<std::wstring> Widen(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return Error("the text holds a NUL");
  // The system call fails on a length of zero, which would be reported below as invalid UTF-8.
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return Error("the text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer in buf, hence the cast and the LocalFree.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error LastError(std::string_view what) {
  // Read first, since later calls may overwrite it.
  DWORD code = ::GetLastError();
  return Error(std::string(what) + ": " + SystemErrorText(code));
}

}  // namespace ombix::base
