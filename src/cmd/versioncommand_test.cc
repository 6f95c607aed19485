/*
 * Runs the version command and its helper functions on temporary state folders and compares the
 * printed text, the error text and the exit code exactly. An installed component is imitated by a
 * folder named after its version and a "current" file that names it, so no real component is
 * needed. One helper turns each run into a plain value, which lets a table of cases share the same
 * checks.
 */
#include "cmd/versioncommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "cmd/exitcode.h"
#include "ombix/version.h"

namespace ombix::cmd {
namespace {

namespace fs = std::filesystem;

// A state folder whose component store holds the given current versions.
struct StateFolder {
  std::string dir = *base::MakeTempDir("ombix-version-");
  ~StateFolder() { fs::remove_all(dir); }
  void install(const std::string& name, const std::string& version) {
    std::string folder = dir + "/components/" + name;
    fs::create_directories(folder + "/" + version);
    // The file ends in a line feed that the expected output does not repeat, so the reader has to
    // drop it. A failed ASSERT returns from install alone, not from the calling test.
    ASSERT_TRUE(base::WritePrivate(folder + "/current", version + "\n").has_value());
  }
};

struct Printed {
  std::string out, err;
  std::optional<int> code;
};

Printed version(std::vector<std::string> args, const std::string& dir) {
  std::ostringstream out, err;
  base::Status st = versionCommand(args, dir, out, err);
  Printed p{out.str(), err.str(), std::nullopt};
  // An empty code means success; it stays distinct from any number that a failure carries.
  if (!st) p.code = ExitCodeOf(st.error());
  return p;
}

TEST(VersionCommand, TheVersionAndWithAllTheInstalledComponents) {
  const std::string v = std::string(kVersion) + "\n";
  StateFolder empty;
  StateFolder both;
  both.install("kx", "1.1.0");
  both.install("ombix-setup", "0.3.0");
  StateFolder kxOnly;
  kxOnly.install("kx", "1.2.0");
  // A "current" that names no folder is not an installed version.
  fs::create_directories(kxOnly.dir + "/components/ombix-setup");
  ASSERT_TRUE(base::WritePrivate(kxOnly.dir + "/components/ombix-setup/current", "0.3.0\n").has_value());
  struct {
    std::vector<std::string> args;
    std::string dir;
    std::string out;
  } cases[] = {
      {{}, both.dir, v},  // the plain command names no component
      {{"--all"}, both.dir, v + "kx 1.1.0\nombix-setup 0.3.0\n"},
      {{"--all"}, kxOnly.dir, v + "kx 1.2.0\n"},
      {{"--all"}, empty.dir, v},
      {{"--all"}, "", v},  // no state folder
  };
  for (const auto& c : cases) {
    Printed p = version(c.args, c.dir);
    EXPECT_EQ(p.out, c.out) << c.dir;
    EXPECT_EQ(p.err, "");
    EXPECT_FALSE(p.code);
  }
  EXPECT_EQ(versionLine(both.dir), std::string("Ombix ") + kVersion + " · kx 1.1.0");
  // Without kx the line still prints and says so.
  EXPECT_EQ(versionLine(empty.dir), std::string("Ombix ") + kVersion + " · kx not installed");
  // The third text is empty because ombix-setup's "current" names 0.3.0, and no such folder
  // exists.
  EXPECT_EQ(appVersions(kxOnly.dir), std::make_tuple(std::string(kVersion), std::string("1.2.0"), std::string()));
}

TEST(VersionCommand, AnyOtherArgumentIsTheUsageLineAndExitTwo) {
  StateFolder both;
  both.install("kx", "1.1.0");
  // The flag is matched by exact case and may stand once; an empty argument differs from an empty
  // list and is refused too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"all"}, {"--ALL"}, {"--all", "--all"}, {"--all", "kx"}, {"-v"}, {""}}) {
    Printed p = version(args, both.dir);
    EXPECT_EQ(p.out, "") << args.size();
    EXPECT_EQ(p.err, "usage: ombix-app version [--all]\n");
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(versionStateDir(args), "");
  }
}

}  // namespace
}  // namespace ombix::cmd
