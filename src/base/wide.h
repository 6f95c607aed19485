// Text at the Windows boundary: the program's UTF-8 to the system's UTF-16
// and back, and the system's own text for an error code. Windows only; every
// call of a wide Windows function converts through here. Safe from any
// thread.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::base {

// The UTF-16 form of utf8. Invalid UTF-8 is refused, and so is a NUL, which
// the system would take for the end of the text.
Result<std::wstring> Widen(std::string_view utf8);
// The UTF-8 form of what the system gave; an unpaired surrogate becomes
// U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code (GetLastError's), without the
// trailing line break; the code in decimal when the system has none.
std::string SystemErrorText(unsigned long code);
// what, ": " and the text of GetLastError() as it is when called.
Error LastError(std::string_view what);

}  // namespace ombix::base

#endif
