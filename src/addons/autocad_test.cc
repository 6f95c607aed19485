// The AutoCAD step's decisions over a real plug-ins folder and a registry in
// memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "addons/addons.h"
#include "autocad/bundle.h"
#include "autocad/listener.h"
#include "addons/addons_testutil.h"
#include "base/files.h"

namespace ombix::addons {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Hive;
using platform::RegValue;
using platform::View;

// The plug-ins folder sits under the base fixture's root, while the registry and process list live
// in memory. SetUp hands their addresses to the autocad package and TearDown clears them before
// the members are destroyed, so no later test reaches a dead object.
class AutoCADStep : public Computer {
 protected:
  void SetUp() override {
    Computer::SetUp();
    plugins_ = root_ + "/ApplicationPlugins";
    autocad::SetPlatformForTesting(&reg_, &procs_);
    // listenerSource is a global that the last test empties; the copy lets TearDown put it back
    // for whichever test runs next.
    saved_ = autocad::listenerSource;
  }
  void TearDown() override {
    autocad::SetPlatformForTesting(nullptr, nullptr);
    autocad::listenerSource = saved_;
    Computer::TearDown();
  }
  // Writes a dummy value so that a profile's Variables key exists. Without such a key an install
  // answers with the note that no settings were found yet.
  std::string profileKey() {
    std::string key = autocad::productRoots[0] + "\\R24.3\\ACAD-7101:409\\Profiles\\p\\Variables";
    EXPECT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, key, "X", RegValue{}).has_value());
    return key;
  }
  std::string trusted(const std::string& key) {
    auto v = reg_.GetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS");
    return v.has_value() ? v->text : "<missing>";
  }
  std::string bundle() const { return autocad::BundleDir(plugins_); }
  std::string legacy() const { return autocad::LegacyBundleDir(plugins_); }
  void bundleAt(const std::string& dir, const std::string& version, const std::string& lsp) {
    put(dir + "/PackageContents.xml", autocad::packageContents(version));
    put(dir + "/Contents/ombix_arvel.lsp", lsp);
  }
  // Runs the step at version 0.9.21 and checks the fields that do not depend on the outcome. A
  // wrong count fails the test and returns an empty Result, which keeps r[0] from being read out
  // of range.
  Result one(bool detected = true) {
    auto r = autocadIn(plugins_, "0.9.21", detected);
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1) return {};
    EXPECT_EQ(r[0].App, "autocad");
    EXPECT_EQ(r[0].Label, "AutoCAD");
    EXPECT_EQ(r[0].Path, bundle());
    return r[0];
  }

  std::string plugins_, saved_;
  platform::MemoryRegistry reg_;
  platform::FakeProcessList procs_;
};

TEST_F(AutoCADStep, NothingWithoutAutoCADOrABundle) {
  EXPECT_THAT(autocadIn(plugins_, "0.9.21", false), IsEmpty());
  EXPECT_FALSE(fs::exists(plugins_));
}

TEST_F(AutoCADStep, InstallsWithTheInstallsNote) {
  Result r = one();
  EXPECT_EQ(r.Status, kInstalled);
  EXPECT_THAT(r.Note, HasSubstr("No AutoCAD settings were found yet"));
  EXPECT_EQ(read(bundle() + "/Contents/ombix_arvel.lsp"), autocad::listenerSource);

  // With the folder gone the step installs again, this time with a profile to write to and AutoCAD
  // running, so the note changes and the trusted path is set.
  fs::remove_all(plugins_);
  const std::string key = profileKey();
  procs_.names = {"acad.exe"};
  r = one();
  EXPECT_EQ(r.Status, kInstalled);
  EXPECT_EQ(r.Note, "AutoCAD is open: close it and start it again so it loads the listener.");
  EXPECT_EQ(trusted(key), base::NativePath(bundle() + "/Contents"));
}

TEST_F(AutoCADStep, ANewerBundleIsKeptAndTheLegacyOneGoes) {
  bundleAt(bundle(), "9.9.9", "(princ \"newer\")");
  bundleAt(legacy(), "0.6.0", "(princ)");
  // Found by its bundle even where AutoCAD is not detected.
  Result r = one(false);
  // 9.9.9 is newer than 0.9.21, so the step returns before Refresh; the legacy bundle is removed
  // on that path too.
  EXPECT_EQ(r.Status, kKeptNewer);
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(read(bundle() + "/Contents/ombix_arvel.lsp"), "(princ \"newer\")");
}

TEST_F(AutoCADStep, TheSameListenerIsCurrentAndItsXMLUntouched) {
  bundleAt(bundle(), "0.9.0", autocad::listenerSource);
  const std::string xml = read(bundle() + "/PackageContents.xml");
  // The XML says 0.9.0 and the pass 0.9.21, yet the equal listener text is enough to make the
  // bundle current, and the old version stays in the XML.
  EXPECT_EQ(one().Status, kCurrent);
  EXPECT_EQ(read(bundle() + "/PackageContents.xml"), xml);
}

TEST_F(AutoCADStep, AnotherListenerOrOnlyTheLegacyBundleIsUpdated) {
  bundleAt(bundle(), "0.9.0", "(princ \"older\")");
  EXPECT_EQ(one().Status, kUpdated);
  EXPECT_EQ(read(bundle() + "/Contents/ombix_arvel.lsp"), autocad::listenerSource);
  EXPECT_THAT(read(bundle() + "/PackageContents.xml"), HasSubstr("AppVersion=\"0.9.21\""));

  // A legacy bundle by itself already counts as present, which is why the outcome below is an
  // update and not an install.
  fs::remove_all(plugins_);
  const std::string key = profileKey();
  bundleAt(legacy(), "0.6.0", "(princ)");
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS",
                            {RegValue::Type::kString, base::NativePath(legacy() + "/Contents") + ";C:\\Mine", 0})
                  .has_value());
  EXPECT_EQ(one().Status, kUpdated);
  EXPECT_FALSE(fs::exists(legacy()));
  // The legacy entry leaves the list, the user's own folder stays, and the new Contents folder is
  // added behind it.
  EXPECT_EQ(trusted(key), "C:\\Mine;" + base::NativePath(bundle() + "/Contents"));
}

TEST_F(AutoCADStep, FailuresCarryTheirText) {
  // Refresh: a folder where the listener file goes.
  put(bundle() + "/PackageContents.xml", autocad::packageContents("0.9.0"));
  // A folder with something in it can be neither overwritten by a file nor removed as an empty
  // one, so the replacement has to fail.
  fs::create_directories(bundle() + "/Contents/ombix_arvel.lsp/x");
  Result r = one();
  EXPECT_EQ(r.Status, kFailed);
  EXPECT_THAT(r.Note, HasSubstr("cannot replace ombix_arvel.lsp"));
  // Install: a file where the bundle folder goes.
  fs::remove_all(plugins_);
  put(bundle(), "not a folder");
  r = one();
  EXPECT_EQ(r.Status, kFailed);
  EXPECT_THAT(r.Note, HasSubstr("cannot create"));
}

TEST_F(AutoCADStep, ABuildWithoutTheListenerIsUnsupportedAndWritesNothing) {
  autocad::listenerSource.clear();
  Result r = one();
  EXPECT_EQ(r.Status, kUnsupported);
  EXPECT_EQ(r.Note, "the AutoCAD listener is not in this build of Ombix");
  EXPECT_EQ(r.Message(), "AutoCAD \u2014 the AutoCAD listener is not in this build of Ombix");
  EXPECT_FALSE(fs::exists(plugins_));

  // The same answer with a bundle in place: the empty-listener check comes before Refresh, so the
  // listener on disk is not overwritten with nothing.
  bundleAt(bundle(), "0.9.0", "(princ \"good\")");
  EXPECT_EQ(one().Status, kUnsupported);
  EXPECT_EQ(read(bundle() + "/Contents/ombix_arvel.lsp"), "(princ \"good\")");
}

}  // namespace
}  // namespace ombix::addons
