// "autocad install|uninstall" and the AutoCAD line of "addons" in a fresh
// home: the bundle in the roaming folder, the AutoCAD and AutoCAD LT profiles
// in the platform's registry file, and a copy of sleep named acad.exe for a
// running AutoCAD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "home.h"
#include "ombix/version.h"
#include "platform/registry.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::Hive;
using platform::RegValue;
using platform::View;

// The expected output of "autocad install" up to its line end. The install test adds a bare
// newline, or the restart note when AutoCAD is running.
const std::string kSetUp =
    "AutoCAD is set up. Start AutoCAD (restart it if it is open), then type ARVEL in its command line: Arvel Studio "
    "shows AutoCAD as connected while the listener runs, and Esc stops it.";
const std::string kFull = "Software\\Autodesk\\AutoCAD\\R24.3\\ACAD-7101:409\\Profiles\\<<Unnamed Profile>>\\Variables";
// Differs from the key above in product, release and profile name, so an install that handled one
// fixed path would miss one of the two.
const std::string kLT = "Software\\Autodesk\\AutoCAD LT\\R29\\ACADLT-8001:409\\Profiles\\Drafting\\Variables";

class AutoCADSetup : public Home {
 protected:
  // The file behind the registry that the program uses here, so values written by the test reach
  // the program and the other way round.
  std::string registryFile() const { return local() + "/Ombix Registry/registry.json"; }
  std::string bundle() const { return tmp_ / "Roaming/Autodesk/ApplicationPlugins/OmbixArvel.bundle"; }
  // Call this before the program runs. One profile already has a trusted path ending in a
  // semicolon; the other exists only through CURSORSIZE and has no TRUSTEDPATHS value at all.
  void profiles() {
    platform::MemoryRegistry r(registryFile());
    ASSERT_TRUE(r.SetValue(Hive::kCurrentUser, View::k64, kFull, "TRUSTEDPATHS", {RegValue::Type::kString, "C:\\Old;", 0}));
    ASSERT_TRUE(r.SetValue(Hive::kCurrentUser, View::k64, kLT, "CURSORSIZE", {RegValue::Type::kDword, "", 5}));
  }
  // Opens the registry file anew on each call to see what the last process wrote. "<missing>"
  // keeps an absent value apart from an empty one.
  std::string trusted(const std::string& key) {
    platform::MemoryRegistry r(registryFile());
    auto v = r.GetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS");
    return v.has_value() ? v->text : "<missing>";
  }
};

TEST_F(AutoCADSetup, InstallTrustsEveryProfileAndUninstallTakesAllBack) {
  profiles();
  Outcome o = app({"autocad", "install"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kSetUp + "\n");
  const std::string contents = bundle() + "/Contents";
  // The two fallbacks differ, so a failed read on both sides cannot pass as equal files.
  EXPECT_EQ(base::ReadFile(contents + "/ombix_arvel.lsp").value_or(""),
            base::ReadFile(ombix::testing::SourceDir() + "/src/autocad/ombix_arvel.lsp").value_or("<none>"));
  const std::string xml = bundle() + "/PackageContents.xml";
  EXPECT_THAT(base::ReadFile(xml).value_or(""), HasSubstr(std::string("AppVersion=\"") + kVersion + "\""));
  EXPECT_EQ(std::system(("xmllint --noout '" + xml + "'").c_str()), 0);
  // The old value's trailing semicolon serves as the separator: "C:\Old;" plus the folder, with no
  // second semicolon between them.
  EXPECT_EQ(trusted(kFull), "C:\\Old;" + contents);
  EXPECT_EQ(trusted(kLT), contents);

  // Again while AutoCAD runs: the note asks for a restart.
  auto acad = program("acad.exe");
  ASSERT_TRUE(acad);
  o = app({"autocad", "install"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kSetUp + " AutoCAD is open: close it and start it again so it loads the listener.\n");
  // A repeated install must not append the folder a second time.
  EXPECT_EQ(trusted(kFull), "C:\\Old;" + contents);

  o = app({"autocad", "uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Removed the Ombix Arvel listener from AutoCAD; it is gone from AutoCAD's next start.\n");
  EXPECT_FALSE(fs::exists(bundle()));
  // Only the bundle's entry goes, and the separator before it: "C:\Old;" plus the folder becomes
  // "C:\Old", without the semicolon it began with.
  EXPECT_EQ(trusted(kFull), "C:\\Old");
  // The value that install created stays behind empty; a deleted one would read as "<missing>".
  EXPECT_EQ(trusted(kLT), "");
}

// Covers no word, one word too many and an unknown word; each must stop before a bundle is
// written.
TEST_F(AutoCADSetup, UsageWithoutOneKnownWord) {
  for (const Words& words : {Words{"autocad"}, Words{"autocad", "install", "now"}, Words{"autocad", "remove"}}) {
    Outcome o = app(words);
    EXPECT_EQ(o.status, 1) << words.size();
    EXPECT_EQ(o.err, "ombix-app: usage: ombix-app autocad install|uninstall\n");
    EXPECT_FALSE(fs::exists(bundle()));
  }
}

TEST_F(AutoCADSetup, AddonsShowsAutoCADWithTheOthers) {
  profiles();
  fs::create_directories(tmp_ / "Roaming/SketchUp/SketchUp 2019");
  Outcome o = app({"addons"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("SketchUp 2019"));
  EXPECT_THAT(o.out, HasSubstr("AutoCAD \u2014 add-on installed\n"));
  // The "addons" pass installs the bundle by itself, with no "autocad install" before it.
  EXPECT_TRUE(fs::exists(bundle() + "/Contents/ombix_arvel.lsp"));
  // The next pass finds it current.
  o = app({"addons"});
  EXPECT_THAT(o.out, HasSubstr("AutoCAD \u2014 add-on up to date\n"));
}

}  // namespace
}  // namespace ombix::cmd::e2e
