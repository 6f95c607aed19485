/*
 * Turns a start plan of narrow strings into one CreateProcessW call. Spawn drives the rest:
 * FindProgram settles the executable's path, CommandLine joins it with the arguments through
 * QuoteArg, and EnvironmentBlock lays out the environment when the plan has one. This text work
 * comes before the attribute list is set up, so a failed conversion needs no cleanup.
 */
#include "platform/winspawn.h"

#include <memory>
#include <optional>

#include "base/wide.h"

namespace ombix::platform::win {

std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count double only before a quote, the argument's own or
    // the closing one.
    if (c == L'"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote: one backslash
      // before a quote comes out as three, then the quote.
      out.append(2 * slashes + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  // Otherwise the last backslash would escape the closing quote.
  out.append(2 * slashes, L'\\');
  out += L'"';
  return out;
}

std::wstring CommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The system reads the program's name to the next quote, without escapes.
  std::wstring line = program.find_first_of(L" \t") == std::wstring_view::npos && !program.empty()
                          ? std::wstring(program)
                          : L"\"" + std::wstring(program) + L"\"";
  for (const auto& a : args) {
    line += L' ';
    line += QuoteArg(a);
  }
  return line;
}

base::Result<std::wstring> FindProgram(const std::string& program) {
  std::wstring name = TRY(base::Widen(program));
  if (name.empty()) return base::Error("start: no program");
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  // The first call gives the length with its NUL, the second the length without it, so the resize
  // trims the terminator.
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  if (path.empty()) return base::Errorf("start {}: no PATH to look it up in", program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                              nullptr);
    if (got == 0) return base::Errorf("start {}: not found in PATH", program);
    if (got < found.size()) {
      found.resize(got);
      return found;
    }
    // Too small a buffer makes SearchPathW return the size it needs, NUL included, so the next
    // turn has room.
    found.resize(got);
  }
}

// Each entry ends in a NUL and one more closes the block: A=1 alone gives A=1 and two NULs. Empty
// entries are skipped, as one would end the block early.
base::Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    if (e.empty()) continue;
    block += TRY(base::Widen(e));
    block += L'\0';
  }
  // An empty block still ends in two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

base::Result<Spawned> Spawn(const SpawnPlan& plan) {
  std::wstring exe = TRY(FindProgram(plan.Program));
  std::vector<std::wstring> args;
  args.reserve(plan.Args.size());
  for (const auto& a : plan.Args) args.push_back(TRY(base::Widen(a)));
  std::wstring line = CommandLine(exe, args);
  std::wstring block;
  if (plan.Env) block = TRY(EnvironmentBlock(*plan.Env));
  std::wstring dir;
  if (!plan.Dir.empty()) dir = TRY(base::Widen(plan.Dir));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (plan.HideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // The same handle may serve two streams, such as Out and Err, and goes into the list once. This
  // array must outlive the attribute list, which refers to it.
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : {plan.In, plan.Out, plan.Err}) {
    if (!h) continue;
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || inherit[i] == h;
    if (!seen) inherit[count++] = h;
  }
  std::unique_ptr<char[]> attrs;
  DWORD flags = plan.Flags | CREATE_UNICODE_ENVIRONMENT;
  if (count > 0) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = plan.In;
    si.StartupInfo.hStdOutput = plan.Out;
    si.StartupInfo.hStdError = plan.Err;
    // This first call is expected to fail: it only reports the bytes needed for one attribute.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.reset(new char[size]);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.get());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return base::LastError("start " + plan.Program);
    }
    if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      auto err = base::LastError("start " + plan.Program);
      ::DeleteProcThreadAttributeList(si.lpAttributeList);
      return err;
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // The resolved path goes in as the application name, so the system does no search of its own.
  // CreateProcessW may write into the command line, hence the mutable buffer.
  BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE, flags,
                             plan.Env ? block.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                             &si.StartupInfo, &pi);
  std::optional<base::Error> err;
  // Taken before the list is deleted, since that call could overwrite the last-error code.
  if (!ok) err = base::LastError("start " + plan.Program);
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (err) return *err;
  Spawned s;
  s.Process.reset(pi.hProcess);
  s.Thread.reset(pi.hThread);
  s.Pid = pi.dwProcessId;
  return s;
}

base::Result<Handle> NullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!h) return base::LastError("open the null device");
  return h;
}

}  // namespace ombix::platform::win
