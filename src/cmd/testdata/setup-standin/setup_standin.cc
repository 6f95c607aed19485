// The setup tool's stand-in for the component pass's tests on Windows, where
// the test cannot ship a script: it answers the refresh with one line,
// "refreshed by " and the name of the folder it lies in (its version's, in
// the component store), and exits 0.
#include <windows.h>

#include <string>

int main() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring p(path, n);
  p.resize(p.find_last_of(L"\\/"));
  std::wstring version = p.substr(p.find_last_of(L"\\/") + 1);
  std::string line = "refreshed by ";
  for (wchar_t c : version) line += static_cast<char>(c < 0x80 ? c : '?');
  line += "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return 0;
}
