// The installer on Windows' own registry and folders: the AutoCAD step
// trusts its bundle in a profile of the user's registry, read back by
// reg.exe, and the Revit years come from both views of the machine's
// registry. Keys that a computer with AutoCAD or Revit has are left alone:
// the tests make their own and remove only those.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "addons/addons.h"
#include "addons/addons_testutil.h"
#include "autocad/bundle.h"
#include "base/files.h"
#include "platform/environment.h"
#include "platform/regcommand.h"
#include "platform/registry.h"

namespace ombix::addons {
namespace {

using platform::Hive;
using platform::RegValue;
using platform::View;

// What reg.exe prints for the value, or "" when it finds none.
std::string regQuery(const std::string& key, const std::string& name) {
  auto a = platform::RunSystemReg({"query", key, "/v", name});
  if (!a.has_value() || a->ExitCode != 0) return "";
  return a->Stdout;
}

class InstallerWin : public Computer {
 protected:
  void TearDown() override {
    if (saved_) {
      platform::SetEnv("APPDATA", *saved_);
    } else {
      platform::UnsetEnv("APPDATA");
    }
    Computer::TearDown();
  }
  std::optional<std::string> saved_ = platform::LookupEnv("APPDATA");
};

TEST_F(InstallerWin, TheAutoCADStepTrustsItsBundleInTheUsersProfiles) {
  if (autocad::Detected()) GTEST_SKIP() << "AutoCAD's settings are on this computer";
  const std::string release = autocad::productRoots[0] + "\\R99.0";
  const std::string variables = release + "\\ACAD-9001:409\\Profiles\\<<Unnamed Profile>>\\Variables";
  auto& reg = platform::Registry::Default();
  ASSERT_TRUE(reg.SetValue(Hive::kCurrentUser, View::k64, variables, "TRUSTEDPATHS",
                           {RegValue::Type::kString, "C:\\Lisp;", 0}));
  platform::SetEnv("APPDATA", env_.AppData);

  std::vector<Result> r = AutoCAD("0.9.21");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, kInstalled) << r[0].Note;
  const std::string bundle = base::NativePath(env_.AppData + "/Autodesk/ApplicationPlugins/OmbixArvel.bundle");
  EXPECT_EQ(r[0].Path, bundle);
  EXPECT_TRUE(base::FileExists(bundle + "\\Contents\\ombix_arvel.lsp"));
  EXPECT_NE(regQuery("HKCU\\" + variables, "TRUSTEDPATHS").find("C:\\Lisp;" + bundle + "\\Contents"),
            std::string::npos)
      << regQuery("HKCU\\" + variables, "TRUSTEDPATHS");

  // A second pass finds it current; the removal takes the entry back out.
  EXPECT_EQ(AutoCAD("0.9.21").at(0).Status, kCurrent);
  ASSERT_TRUE(autocad::Uninstall(base::NativePath(env_.AppData + "/Autodesk/ApplicationPlugins")));
  EXPECT_EQ(reg.GetValue(Hive::kCurrentUser, View::k64, variables, "TRUSTEDPATHS")->text, "C:\\Lisp");

  // Nothing of AutoCAD was here before: its key goes whole.
  (void)platform::RunSystemReg({"delete", "HKCU\\" + autocad::productRoots[0], "/f"});
  EXPECT_FALSE(autocad::Detected());
}

TEST_F(InstallerWin, RevitYearsComeFromBothViewsOfTheMachinesRegistry) {
  const std::string revit = "SOFTWARE\\Autodesk\\Revit";
  const std::string in64 = "Ombix Test Revit 2091", in32 = "Ombix Test Revit 2092";
  auto& reg = platform::Registry::Default();
  if (!reg.SetValue(Hive::kLocalMachine, View::k64, revit + "\\" + in64, "Test", {})) {
    GTEST_SKIP() << "the machine's registry takes no keys from this user";
  }
  ASSERT_TRUE(reg.SetValue(Hive::kLocalMachine, View::k32, revit + "\\" + in32, "Test", {}));
  std::vector<int> years = registryRevitYears();
  (void)platform::RunSystemReg({"delete", "HKLM\\" + revit + "\\" + in64, "/f", "/reg:64"});
  (void)platform::RunSystemReg({"delete", "HKLM\\" + revit + "\\" + in32, "/f", "/reg:32"});
  EXPECT_NE(std::find(years.begin(), years.end(), 2091), years.end());
  EXPECT_NE(std::find(years.begin(), years.end(), 2092), years.end());
  auto left = reg.Subkeys(Hive::kLocalMachine, View::k32, revit);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(std::find(left->begin(), left->end(), in32), left->end());
}

// Files that another program has open the way readers open them (sharing
// reading and writing, not deletion), as SketchUp has a script open while it
// loads it and Revit its assembly while it runs: a reader that closes the
// file soon is waited for; the assembly of a Revit that keeps it open leaves
// the year waiting with the system's reason, its old manifest in place and
// no temporary file behind, until a pass after Revit let go of it.
TEST_F(InstallerWin, FilesThatAnotherProgramHasOpen) {
  const std::string script = base::NativePath(root_ + "/plugins/ombix_arvel.rb");
  put(script, "old");
  {
    std::ifstream reader(base::FsPath(script), std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    std::jthread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reader.close();
    });
    auto st = writeFile(script, "new");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  EXPECT_EQ(read(script), "new");

  const std::string addins = RevitAddinsDir(2024, env_);
  const std::string manifest = addins + "\\OmbixArvel.addin", dll = addins + "\\OmbixArvel\\OmbixArvel.Revit.dll";
  const std::string older = "<!-- Ombix Arvel 0.0.1: an older helper -->\n";
  put(manifest, older);
  put(dll, "older");
  const std::vector<file> build = {{"OmbixArvel.Revit.dll", "newer"}};
  {
    std::ifstream revit(base::FsPath(dll), std::ios::binary);
    ASSERT_TRUE(revit.is_open());
    auto [status, note] = installRevit(addins, build, older, true, env_);
    EXPECT_EQ(status, kWaiting);
    EXPECT_EQ(note.rfind("close Revit and Ombix finishes setting it up (cannot replace OmbixArvel.Revit.dll: ", 0), 0u)
        << note;
  }
  EXPECT_EQ(read(manifest), older);
  EXPECT_EQ(read(dll), "older");
  EXPECT_FALSE(base::FileExists(dll + ".ombix-tmp"));
  EXPECT_EQ(installRevit(addins, build, older, true, env_).first, kUpdated);
  EXPECT_EQ(read(dll), "newer");
}

}  // namespace
}  // namespace ombix::addons
