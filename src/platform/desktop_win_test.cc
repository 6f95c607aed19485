/*
 * Tests the Windows opener and clipboard calls. The opener test copies this program as
 * rundll32.exe into a folder put first on PATH. The copy inherits GTEST_FILTER and OMBIX_TEST_OUT,
 * runs only the child test and writes its arguments to a file that the parent polls. The clipboard
 * test reads the call recorded by FakeProcesses instead.
 */
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/wide.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/desktop.h"
#include "platform/win_testutil.h"

namespace ombix::platform {
namespace {

std::wstring tempFolder() {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  // The process id keeps the folders of runs that overlap apart.
  std::wstring dir = std::wstring(tmp) + L"ombix-desktop-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// A copy of this program stands in for the opener; with OMBIX_TEST_OUT set
// it writes the arguments it was given there, one a line.
TEST(DesktopWinChild, Run) {
  const char* out = std::getenv("OMBIX_TEST_OUT");
  if (!out) GTEST_SKIP() << "only as a stand-in opener";
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string text;
  for (int i = 1; i < argc; ++i) text += base::Narrow(argv[i]) + "\n";
  ::LocalFree(argv);
  // Written under another name and moved when complete, so that the polling parent does not read
  // half a file.
  std::wstring tmp = base::Widen(out).value() + L".part";
  HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD w = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
  ::CloseHandle(f);
  ::MoveFileExW(tmp.c_str(), base::Widen(out)->c_str(), MOVEFILE_REPLACE_EXISTING);
  ::ExitProcess(0);
}

TEST(SystemDesktopWin, TheOpenerGetsTheAddressAsOneArgumentAndIsNotWaitedFor) {
  std::wstring dir = tempFolder();
  ASSERT_TRUE(::CopyFileW(TestProgramPath().c_str(), (dir + L"\\rundll32.exe").c_str(), FALSE));
  std::wstring out = dir + L"\\args.txt";
  // A variable holds at most 32,767 characters, so the value and its null fit.
  wchar_t oldPath[32768];
  DWORD n = ::GetEnvironmentVariableW(L"PATH", oldPath, 32768);
  ::SetEnvironmentVariableW(L"PATH", (dir + L";" + std::wstring(oldPath, n)).c_str());
  ::SetEnvironmentVariableW(L"GTEST_FILTER", L"DesktopWinChild.Run");
  ::SetEnvironmentVariableW(L"OMBIX_TEST_OUT", out.c_str());
  // The space and the quote would split or change the address if the command line were quoted
  // wrongly.
  const std::string url = "https://example.com/cad/connect?a=1&b=two words\"x";
  {
    SystemDesktop d;
    EXPECT_TRUE(d.OpenURL(url).has_value());
    EXPECT_FALSE(d.OpenURL("file:///C:/Windows/win.ini").has_value());
    std::string got;
    // Up to 300 rounds of 50 ms, 15 seconds in all.
    for (int i = 0; i < 300 && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = ReadWholeFile(out);
    }
    EXPECT_EQ(got, "url.dll,FileProtocolHandler\n" + url + "\n");
  }
  ::SetEnvironmentVariableW(L"PATH", std::wstring(oldPath, n).c_str());
  ::SetEnvironmentVariableW(L"GTEST_FILTER", nullptr);
  ::SetEnvironmentVariableW(L"OMBIX_TEST_OUT", nullptr);
  ::DeleteFileW(out.c_str());
  // Windows does not delete the image of a running program, so this tries again for about 5
  // seconds until the copy has exited.
  for (int i = 0; i < 50 && !::DeleteFileW((dir + L"\\rundll32.exe").c_str()); ++i) ::Sleep(100);
  ::RemoveDirectoryW(dir.c_str());
}

TEST(SystemDesktopWin, ClipGetsTheTextAsUTF16HiddenAndAMissingClipIsAnError) {
  FakeProcesses procs;
  SystemDesktop d(procs);
  ASSERT_TRUE(d.CopyText("Zoë ✓").has_value());
  auto calls = procs.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Program, "clip");
  EXPECT_TRUE(calls[0].Args.empty());
  EXPECT_TRUE(calls[0].Hidden);
  // The length is given because the text holds null bytes: 2 for the mark and 5 units of 2 make
  // 12. For example, "ë" is EB 00.
  const std::string want("\xff\xfe" "Z\0o\0\xeb\0 \0\x13\x27", 12);
  EXPECT_EQ(calls[0].Stdin.value_or(""), want);

  // Wine has no clip.exe: the failure to start is the answer.
  wchar_t found[MAX_PATH];
  // Where clip.exe exists the real call is skipped; it would overwrite the clipboard.
  if (::SearchPathW(nullptr, L"clip", L".exe", MAX_PATH, found, nullptr) == 0) {
    SystemDesktop real;
    EXPECT_FALSE(real.CopyText("x").has_value());
  }
}

}  // namespace
}  // namespace ombix::platform
