// Windows keeps the file of a running program: it can be renamed but not
// replaced or removed. The swap's renames must still put a new file in its
// place, a roll-back must bring the old one back, and the clean-up must take
// what lies aside once the program has ended.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/environment.h"
#include "platform/selfpath.h"
#include "platform/successor.h"
#include "selfupdate/fs.h"
#include "selfupdate/rename.h"
#include "selfupdate/swap.h"
#include "support.h"
#include "zipwriter.h"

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

// A copy of this test program as "ombix-app.exe" in a folder of its own,
// running while the test works on its file.
class OSFSWin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = platform::ProgramPath();
    ASSERT_TRUE(self);
    fs::copy_file(*self, target);
    original = *base::ReadFile(target);
    auto started =
        platform::Successor::Start(target, {"--gtest_filter=RunningCopy.Run"}, {{"OMBIX_RUNNING_COPY_UNTIL", stop}});
    ASSERT_TRUE(started) << started.error().Text();
    child.emplace(std::move(*started));
    std::this_thread::sleep_for(500ms);  // the image is mapped by now
    ASSERT_FALSE(child->Wait(0ms).has_value()) << "the copy ended early";
  }
  void TearDown() override { end(); }
  void end() {
    if (!child) return;
    ASSERT_TRUE(base::WritePrivate(stop, "x"));
    EXPECT_EQ(child->Wait(30s), std::optional<int>(0));
    child.reset();
    fs::remove(stop);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename() != "stop") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ombix::testing::TempDir dir;
  std::string target = dir / "ombix-app.exe";
  std::string stop = dir / "stop";
  std::string original;
  std::optional<platform::Successor> child;
  OSFS os;
};

TEST_F(OSFSWin, ARunningProgramsFileIsRenamedAsideAndReplaced) {
  ASSERT_TRUE(os.WriteFile(target + ".new", "new bytes", 0755));
  auto renamed = os.Rename(target + ".new", target);
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(*base::ReadFile(target), "new bytes");
  // The running file could not be replaced: it lies aside.
  auto n = names();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], "ombix-app.exe");
  EXPECT_TRUE(n[1].starts_with("ombix-app.exe.old-")) << n[1];
}

TEST_F(OSFSWin, TheSwapOfARunningProgramRollsBackAndItsLeftoversGoOnceItEnded) {
  File f{target, "new bytes", {}};
  unsigned int len = 0;
  EVP_Digest(f.Data.data(), f.Data.size(), f.Sum.data(), &len, EVP_sha256(), nullptr);
  Plan plan{"2", {f}};
  auto swapped = Apply(os, &plan);
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_EQ(*base::ReadFile(target), "new bytes");
  EXPECT_EQ(*base::ReadFile(target + ".previous"), original);

  auto back = Rollback(os, *swapped);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*base::ReadFile(target), original);
  EXPECT_EQ(*base::ReadFile(target + ".failed"), "new bytes");
  // The start after a roll-back cut short once this file was back rolls
  // back again: it finds the running file back and moves nothing.
  const auto before = names();
  auto again = Rollback(os, *swapped);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(names(), before);
  EXPECT_EQ(*base::ReadFile(target + ".failed"), "new bytes");

  // What stands aside is the running image: it stays until the program ends.
  auto aside = [&] {
    auto n = names();
    return std::count_if(n.begin(), n.end(), [](const std::string& s) { return s.find(".old-") != std::string::npos; });
  };
  ASSERT_GE(aside(), 1);
  Cleanup(os, dir.path(), {"ombix-app.exe"});
  EXPECT_GE(aside(), 1);
  end();
  auto removed = Cleanup(os, dir.path(), {"ombix-app.exe"});
  EXPECT_FALSE(removed.empty());
  EXPECT_EQ(aside(), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"ombix-app.exe", "ombix-app.exe.previous"}));
  EXPECT_EQ(*base::ReadFile(target), original);
}

// The system names the running program with backslashes: every path the
// update makes beside it (the twin's target, what the clean-up removed, the
// copy under the current name) is spelt the same way, as the update log,
// the record and the login item show them.
TEST(ProgramFolder, PathsBesideTheProgramKeepItsBackslashes) {
  ombix::testing::TempDir tmp;
  const std::string dir = base::NativePath(tmp / "Ombix");
  ASSERT_TRUE(base::MakePrivateDirs(dir));
  const std::string zip = tmp / "release.zip";
  ASSERT_TRUE(ombix::testing::WriteZip(zip, {ombix::testing::ZipItem::File("ombix-app.exe", "B-app"),
                                             ombix::testing::ZipItem::File("ombix-app-cli.exe", "B-cli")}));
  auto plan = PlanFromZip(zip, "2", dir + "\\ombix-app.exe", "windows");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_EQ(plan->Files[1].Target, dir + "\\ombix-app-cli.exe");

  ASSERT_TRUE(base::WritePrivate(dir + "\\ombix-app.exe.new", "x"));
  OSFS os;
  EXPECT_EQ(Cleanup(os, dir, {"ombix-app.exe"}), std::vector<std::string>{dir + "\\ombix-app.exe.new"});

  ASSERT_TRUE(base::WritePrivate(dir + "\\ombix-arvel.exe", "A-app"));
  auto copy = CopyAs(os, dir + "\\ombix-arvel.exe", "ombix-app.exe");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(*copy, dir + "\\ombix-app.exe");
}

}  // namespace
}  // namespace ombix::selfupdate
