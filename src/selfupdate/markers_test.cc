/*
 * Checks the markers against made-up environments and the folder checks against real temporary
 * folders. The marker tests pass a map in place of the process environment, so nothing set on the
 * machine can change them. The Inspect tests pass their own writable function, which fixes the
 * answer or records the folder it was asked about, and Writable is also run for real.
 */
#include "selfupdate/markers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "support.h"

namespace ombix::selfupdate {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  // The map is captured by copy because the returned function outlives the parameter. An absent
  // name gives nullopt, which stays distinct from a variable set to the empty string.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Markers, OnlyExactlyOneCounts) {
  for (const char* name : kTrialNames) {
    EXPECT_TRUE(IsTrial(envOf({{name, "1"}}))) << name;
    // The two kinds must not be confused: a trial marker alone is no hand-off.
    EXPECT_FALSE(HandedOff(envOf({{name, "1"}}))) << name;
  }
  for (const char* name : kHandOffNames) EXPECT_TRUE(HandedOff(envOf({{name, "1"}}))) << name;
  // Near misses: the comparison is of the exact text, so neither a blank nor a leading zero is
  // forgiven.
  for (const char* v : {"true", "yes", "0", "", " 1", "01"}) {
    EXPECT_FALSE(IsTrial(envOf({{"OMBIX_APP_UPDATE_TRIAL", v}}))) << v;
    EXPECT_FALSE(HandedOff(envOf({{"OMBIX_APP_HANDED_OFF", v}}))) << v;
  }
  EXPECT_EQ(TrialEnvs(), (std::vector<std::string>{"OMBIX_APP_UPDATE_TRIAL=1", "OMBIX_ARVEL_UPDATE_TRIAL=1",
                                                   "OMBIX_CAD_UPDATE_TRIAL=1"}));
  EXPECT_EQ(HandOffEnvs(), (std::vector<std::string>{"OMBIX_APP_HANDED_OFF=1", "OMBIX_ARVEL_HANDED_OFF=1"}));

  const std::vector<std::string> labels = {"com.ombix.app", "com.arvel.helper"};
  EXPECT_TRUE(UnderLaunchd(envOf({{"XPC_SERVICE_NAME", "com.arvel.helper"}}), labels));
  // The empty first variable is passed over and the third one decides; either label may match in
  // any of the variables.
  EXPECT_TRUE(UnderLaunchd(envOf({{"XPC_SERVICE_NAME", ""}, {"OMBIX_ARVEL_SERVICE", "com.ombix.app"}}), labels));
  EXPECT_FALSE(UnderLaunchd(envOf({{"XPC_SERVICE_NAME", "com.apple.Terminal"}}), labels));
  // Even an empty label does not match an empty variable.
  EXPECT_FALSE(UnderLaunchd(envOf({{"OMBIX_APP_SERVICE", ""}}), {""}));
}

TEST(Inspect, WhereTheProgramLiesAndWhetherItsFolderTakesFiles) {
  ombix::testing::TempDir dir;
#if !defined(_WIN32)
  // Links, and a program the system has, are those of POSIX systems.
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::string seen;
  Location loc = Inspect(dir / "link/ombix-app.exe", [&](const std::string& d) {
    seen = d;
    return true;
  });
  // The file need not exist: the path stays as given when it cannot be resolved.
  EXPECT_EQ(loc.Exe, dir / "link/ombix-app.exe");
  EXPECT_TRUE(loc.OK);
  std::filesystem::create_symlink("/bin/true", dir / "real/prog");
  // Two links are followed here, the folder's and the program's own, so Dir is where the final
  // target lies and not the folder that holds the link.
  loc = Inspect(dir / "link/prog", [&](const std::string& d) {
    seen = d;
    return true;
  });
  EXPECT_EQ(loc.Exe, std::filesystem::canonical("/bin/true").string());
  // writable must be asked about the resolved folder, the one in which an update would put its
  // files.
  EXPECT_EQ(seen, loc.Dir);
  EXPECT_EQ(loc.Dir, std::filesystem::canonical("/bin/true").parent_path().string());
#else
  std::filesystem::create_directories(dir / "real");
  Location loc{};
#endif

  loc = Inspect(dir / "real/prog", [](const std::string&) { return false; });
  EXPECT_FALSE(loc.OK);
  EXPECT_EQ(loc.Why,
            "Automatic updates are paused: Ombix's folder cannot be written to. Move the folder into your home folder "
            "(or Applications on a Mac) and open it from there.");
  // writable says yes here, yet the result is a refusal: the temporary copy is ruled out first.
  // The backslashes also exercise the separator handling in Translocated.
  loc = Inspect("C:\\Users\\x\\AppTranslocation\\ABC\\Ombix\\ombix-app.exe", [](const std::string&) { return true; });
  EXPECT_FALSE(loc.OK);
  EXPECT_EQ(loc.Why.rfind("Automatic updates are paused: macOS runs Ombix from a temporary copy.", 0), 0u);

  EXPECT_TRUE(Writable(dir.path()));
  // A missing folder is not created for the probe; opening the file fails and the answer is false.
  EXPECT_FALSE(Writable(dir / "missing"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 gives 0 only for a name that starts with the prefix, so any other
    // result means that no probe was left.
    EXPECT_NE(e.path().filename().string().rfind(".ombix-app-write-test-", 0), 0u) << "the probe stayed";
  }
  EXPECT_EQ(DownloadsDir("/s"), "/s/updates");
}

// A program in a user profile named in Persian is found where it lies, and
// its folder takes files.
TEST(Inspect, AFolderBeyondASCII) {
  ombix::testing::TempDir dir;
  std::string folder = dir / "\xd8\xb9\xd9\x84\xdb\x8c";
  ASSERT_TRUE(base::MakePrivateDirs(folder));
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(folder, "ombix-app.exe"), "A"));
  EXPECT_TRUE(Writable(folder));
  std::string seen;
  Location loc = Inspect(base::JoinPath(folder, "ombix-app.exe"), [&](const std::string& d) {
    seen = d;
    return Writable(d);
  });
  EXPECT_TRUE(loc.OK) << loc.Why;
  EXPECT_EQ(seen, loc.Dir);
  // Reading the file through Exe, and below through Dir, shows that both paths survive the
  // conversion to the system's form and back.
  EXPECT_EQ(*base::ReadFile(loc.Exe), "A");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(loc.Dir, "ombix-app.exe")), "A");
}

}  // namespace
}  // namespace ombix::selfupdate
