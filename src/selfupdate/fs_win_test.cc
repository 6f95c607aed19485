// Windows keeps the file of a running program: it can be renamed but not
// replaced. The swap's renames must still put a new file in its place.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/environment.h"
#include "platform/selfpath.h"
#include "platform/successor.h"
#include "selfupdate/fs.h"
#include "support.h"

namespace ombix::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running copy: stays until the file its variable names appears.
TEST(RunningCopy, Run) {
  auto until = platform::LookupEnv("OMBIX_RUNNING_COPY_UNTIL");
  if (!until) GTEST_SKIP() << "run by OSFSWin";
  for (int i = 0; i < 600 && !fs::exists(*until); ++i) std::this_thread::sleep_for(50ms);
}

TEST(OSFSWin, ARunningProgramsFileIsRenamedAsideAndReplaced) {
  auto self = platform::ProgramPath();
  ASSERT_TRUE(self);
  ombix::testing::TempDir dir;
  std::string target = dir / "ombix-app.exe";
  fs::copy_file(*self, target);
  std::string stop = dir / "stop";
  auto child = platform::Successor::Start(target, {"--gtest_filter=RunningCopy.Run"},
                                          {{"OMBIX_RUNNING_COPY_UNTIL", stop}});
  ASSERT_TRUE(child) << child.error().Text();
  std::this_thread::sleep_for(500ms);  // the image is mapped by now
  ASSERT_FALSE(child->Wait(0ms).has_value()) << "the copy ended early";

  OSFS os;
  ASSERT_TRUE(os.WriteFile(target + ".new", "new bytes", 0755));
  auto renamed = os.Rename(target + ".new", target);
  EXPECT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(*base::ReadFile(target), "new bytes");
  EXPECT_FALSE(fs::exists(target + ".new"));
  // The running file could not be replaced: it lies aside for the next
  // start's clean-up.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "ombix-app.exe");
  EXPECT_TRUE(names[1].starts_with("ombix-app.exe.old-")) << names[1];

  ASSERT_TRUE(base::WritePrivate(stop, "x"));
  EXPECT_EQ(child->Wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace ombix::selfupdate
