/*
 * Checks that the program's path starts at a drive, ends in the test binary's name and can be
 * opened.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/wide.h"
#include "platform/selfpath.h"

namespace ombix::platform {
namespace {

TEST(ProgramPathWin, NamesThisTestProgramsOwnFile) {
  auto path = ProgramPath();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  // Makes sure the drive check below has its characters: in C:\x.exe, positions 1 and 2 are ":\".
  ASSERT_GT(path->size(), 3u);
  EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
  EXPECT_EQ(path->substr(path->find_last_of('\\') + 1), "platform_test.exe");
  EXPECT_TRUE(base::FileExists(*path));
  // The same file the system loaded this process from.
  HANDLE a = ::CreateFileW(base::Widen(*path)->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  // The open asked for no access rights and shares everything, so it tests the path and not
  // permissions.
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ::CloseHandle(a);
  EXPECT_EQ(*ProgramPath(), *path);
}

}  // namespace
}  // namespace ombix::platform
