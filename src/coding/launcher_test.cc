/*
 * Tests the launcher's exact text, the recognition of the shell installer's launcher, and
 * installing into a temporary home folder. The install tests share a fixture that builds a kx
 * component with an empty agent file and knows the path where the launcher belongs. They cover
 * creating, replacing, taking over and refusing, and also several writers at once. After refusals
 * and races they look at the disk as well as at the returned value.
 */
#include "coding/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "coding/runner.h"

namespace ombix::coding {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder and deletes it with everything inside when the test ends.
class TempHome {
 public:
  TempHome() : path_(*base::MakeTempDir("coding-launcher")) {}
  ~TempHome() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The exec line has blanks around it and empty lines after it on purpose, so the trimming is
// exercised too. The marker is a parameter so that a foreign comment line can be tried.
std::string shLauncher(std::string_view marker) {
  return "#!/bin/sh\n" + std::string(marker) +
         "\nd=\"$HOME/.kx/versions\"\nv=$(cat \"$d/current\")\n  exec \"$d/$v/bin/kx\" \"$@\"  \n\n";
}

TEST(Launcher, HasItsTenLinesWithPercentSignsDoubled) {
  // Written out in full instead of being built from the same parts, so any change to a line, its
  // order or its line ending fails here.
  const std::string want =
      "@echo off\r\n"
      "rem Added by the Ombix app: the kx coding agent.\r\n"
      "setlocal\r\n"
      "set \"PI_TELEMETRY=0\"\r\n"
      "set \"OMBIX_LAUNCHER=1\"\r\n"
      "set \"KXV=\"\r\n"
      "set /p KXV=<\"C:\\Users\\A B\\100%%\\components\\kx\\current\"\r\n"
      "if not defined KXV (echo kx is not installed yet: open the Ombix app and wait a minute 1>&2 & exit /b 1)\r\n"
      "echo %KXV%| findstr /r /x \"[0-9.][0-9.]*\" >nul || (echo kx: the component's version is not valid 1>&2 "
      "& exit /b 1)\r\n"
      "\"C:\\Users\\A B\\100%%\\components\\kx\\%KXV%\\bin\\kx.exe\" %*\r\n";
  EXPECT_EQ(launcher("C:\\Users\\A B\\100%\\components"), want);
}

TEST(Launcher, KnowsTheShellInstallersLauncher) {
  const std::string m(KxShMarker());
  // Pins the length of the build setting, so a cut or altered marker is noticed even though the
  // cases below use the same value.
  EXPECT_EQ(m.size(), 74u);
  struct Case {
    std::string text;
    bool want;
  };
  // The refused cases each break one rule: a foreign marker, another shell, a command after exec,
  // too many lines, more than 2048 bytes, or a single line. The accepted ones differ in blanks and
  // trailing line feeds.
  const std::vector<Case> cases = {
      {shLauncher(m), true},
      {"#!/bin/sh\n" + m + "\nexec \"$d/$v/bin/kx\" \"$@\"", true},
      {"  #!/bin/sh  \n   " + m + "  \nexec \"$d/$v/bin/kx\" \"$@\"\n", true},
      {shLauncher("# my own kx launcher"), false},
      {"#!/bin/bash\n" + m + "\nexec \"$d/$v/bin/kx\" \"$@\"\n", false},
      {"#!/bin/sh\n" + m + "\nexec \"$d/$v/bin/kx\" \"$@\"\necho after\n", false},
      {"#!/bin/sh\n" + m + "\n\n\n\n\n\n\nexec \"$d/$v/bin/kx\" \"$@\"\n", false},  // nine lines
      {"#!/bin/sh\n" + m + "\n#" + std::string(2048, 'x') + "\nexec \"$d/$v/bin/kx\" \"$@\"\n", false},
      {"#!/bin/sh exec \"$d/$v/bin/kx\" \"$@\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKxShLauncher(c.text), c.want) << c.text;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = home_.path() + "/components/kx/1.2.3";
    fs::create_directories(agent_ + "/bin");
    // An empty file is enough, since installing asks only whether a regular file is there.
    ASSERT_TRUE(base::WritePrivate(agent_ + "/bin/kx.exe", "").has_value());
    // In the system's own form, as the launcher names it.
    path_ = (fs::path(home_.path()) / ".local" / "bin" / "kx.cmd").string();
  }
  LauncherResult install() { return InstallLauncherTakeover(home_.path(), home_.path() + "/components", agent_); }
  // Puts a file in the launcher's place before an install, making the folders first because the
  // fixture does not.
  void writeLauncher(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    ASSERT_TRUE(base::WritePrivate(path_, text).has_value());
  }

  TempHome home_;
  std::string agent_, path_;
};

TEST_F(InstallTest, CreatesReplacesOursAndTakesOverTheShellInstallers) {
  auto r = install();
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Path, path_);
  EXPECT_FALSE(r.TookOver);
  EXPECT_EQ(*base::ReadFile(path_), launcher(home_.path() + "/components"));
#if !defined(_WIN32)
  // Windows has no such permissions.
  EXPECT_EQ(fs::status(home_.path() + "/.local").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home_.path() + "/.local/bin").permissions(), fs::perms(0755));
#endif

  // The marker alone makes this file ours, whatever the rest says; it is replaced, and that does
  // not count as a takeover.
  writeLauncher("@echo off\r\nrem Added by the Ombix app: the kx coding agent.\r\nold\r\n");
  r = install();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_FALSE(r.TookOver);
  EXPECT_EQ(*base::ReadFile(path_), launcher(home_.path() + "/components"));

  writeLauncher(shLauncher(KxShMarker()));
  r = install();
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.TookOver);
  EXPECT_EQ(*base::ReadFile(path_), launcher(home_.path() + "/components"));
  // Checks for a leftover under the plain ".new" name; real temporary names carry random digits
  // after it.
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  EXPECT_EQ(InstallLauncher(home_.path(), home_.path() + "/components", agent_), std::nullopt);
}

TEST_F(InstallTest, TwoWritersAtOnceEachPutTheWholeLauncherInPlace) {
  std::atomic<int> failed{0};
  {
    // The threads are joined when this block ends, so the count and the folder are final
    // afterwards. Four writers make 100 installs in all.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (install().Err) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(*base::ReadFile(path_), launcher(home_.path() + "/components"));
  // Any name other than the launcher's would be a temporary file that was not renamed or removed.
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    EXPECT_EQ(e.path().filename(), fs::path(path_).filename()) << "left behind: " << e.path();
  }
}

TEST_F(InstallTest, LeavesAUsersOwnLauncherByteForByte) {
  // Has neither our marker nor the shape of the shell installer's launcher, so it must survive.
  const std::string mine = "@echo off\r\nrem my kx\r\nC:\\tools\\kx.exe %*\r\n";
  writeLauncher(mine);
  auto r = install();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), path_ + " is not ours; left as it is");
  EXPECT_EQ(*base::ReadFile(path_), mine);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
}

TEST_F(InstallTest, NeedsTheAgentInTheComponent) {
  fs::remove(agent_ + "/bin/kx.exe");
  auto r = install();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrNoAgent));
  EXPECT_EQ(r.Err->Text(), "the kx component has no agent in it yet");
  // Even the parent folder is absent, which shows that the agent is checked before folders are
  // made.
  EXPECT_FALSE(fs::exists(home_.path() + "/.local"));
}

TEST_F(InstallTest, AFolderInTheWayIsAnError) {
  // Reading a folder as a file yields no text, so the refusal comes from the write, and the folder
  // must still be there.
  fs::create_directories(path_);  // a folder where the launcher goes
  auto r = install();
  EXPECT_TRUE(r.Err.has_value());
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace ombix::coding
