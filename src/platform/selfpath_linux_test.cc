/*
 * Checks that the program's path is absolute, ends in the test binary's name and leads to the
 * running file.
 */
#include "platform/selfpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace ombix::platform {
namespace {

TEST(ProgramPath, NamesThisTestProgramsOwnFile) {
  auto path = ProgramPath();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "platform_test");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  // stat follows the link, so the inode compared is the program file's and not the link's.
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Asked again, the same answer.
  EXPECT_EQ(*ProgramPath(), *path);
}

}  // namespace
}  // namespace ombix::platform
