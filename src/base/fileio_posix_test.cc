/*
 * Checks on POSIX, in a throwaway folder, that permission bits survive a harsh umask, how symbolic
 * links are treated, and which bits owner-only restriction leaves.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/files.h"

namespace ombix::base {
namespace {

TEST(FileIOPosix, ModesOutlastTheUmaskAndLinksAreNotFollowed) {
  std::string dir = *MakeTempDir("ombix-fileio-");
  std::string p = JoinPath(dir, "tool");
  // This umask strips every bit at creation (0755 & ~0777 is 0), so SetMode has to bring them
  // back. It belongs to the whole process and is restored before an assertion can leave the test.
  mode_t old = ::umask(0777);
  auto f = File::Open(p, kWrite | kCreate | kExclusive, 0755);
  ::umask(old);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE(f->SetMode(0755).has_value());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string link = JoinPath(dir, "link");
  std::filesystem::create_symlink(p, link);
  EXPECT_FALSE(File::Open(link, kRead | kNoFollow).has_value());
  EXPECT_TRUE(File::Open(link, kRead).has_value());
  EXPECT_FALSE(SyncPath(link).has_value());

  // Both start at 0755, so the bits found below can only come from RestrictToOwner.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(RestrictToOwner(p).has_value());
  ASSERT_TRUE(RestrictToOwner(dir).has_value());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::base
