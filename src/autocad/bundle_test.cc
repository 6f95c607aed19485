// The AutoCAD bundle and the trust edits on a real folder and a registry in
// memory; PackageContents.xml is read by Debian's xmllint (on Linux: the
// bytes are the same on every system).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "autocad/bundle.h"
#include "autocad/listener.h"
#include "base/files.h"
#include "platform/environment.h"
#include "support.h"

namespace ombix::autocad {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Hive;
using platform::RegValue;
using platform::View;

// Has no blanks, semicolon or final backslash of its own, so each case below adds exactly the
// variation it tests.
const std::string kFolder = "C:\\Users\\u\\AppData\\Roaming\\Autodesk\\ApplicationPlugins\\OmbixArvel.bundle\\Contents";

TEST(TrustedPaths, AddAndRemove) {
  struct Case {
    const char* name;
    pathEdit (*edit)(const std::string&, const std::string&);
    std::string list;
    std::string want;
    bool changed;
  } cases[] = {
      {"after one semicolon", addPath, "C:\\Old;", "C:\\Old;" + kFolder, true},
      {"after a plain list", addPath, "C:\\Old", "C:\\Old;" + kFolder, true},
      {"empty list", addPath, "", kFolder, true},
      {"only semicolons", addPath, ";;", kFolder, true},
      {"held in another case", addPath, "C:\\A;" + std::string("c:\\users\\U\\appdata\\roaming\\autodesk\\applicationplugins\\ombixarvel.bundle\\CONTENTS"),
       "", false},
      {"held with a trailing backslash and blanks", addPath, " " + kFolder + "\\ ;C:\\B", "", false},
      {"removed with its backslash, empties dropped", removePath, kFolder + "\\;;C:\\Other", "C:\\Other", true},
      {"absent: nothing written", removePath, "C:\\A;;C:\\B", "", false},
      {"an empty entry matches nothing", removePath, ";", "", false},
  };
  for (const Case& c : cases) {
    pathEdit e = c.edit(c.list, kFolder);
    EXPECT_EQ(e.changed, c.changed) << c.name;
    // An unchanged edit must hand back its input byte for byte, so those cases leave want empty
    // and are compared with list.
    EXPECT_EQ(e.list, c.changed ? c.want : c.list) << c.name;
  }
}

// Runs the bundle functions on real files in a temporary folder, with the registry and process
// list replaced by members of the fixture. Each test gets fresh ones, so no profile or process
// carries over.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here, not created, so Install has to make the missing parents itself.
    plugins_ = dir_ / "ApplicationPlugins";
    SetPlatformForTesting(&reg_, &procs_);
    // listenerSource is shared by the whole program and one test clears it; TearDown puts it back
    // for the tests that follow.
    saved_ = listenerSource;
  }
  void TearDown() override {
    // The pointers lead to members of this fixture, so they must be reset before it is destroyed.
    SetPlatformForTesting(nullptr, nullptr);
    listenerSource = saved_;
  }

  // A profile's Variables key, created with an unrelated value.
  std::string profile(const std::string& root, const std::string& release, const std::string& name) {
    std::string key = root + "\\" + release + "\\ACAD-0001:409\\Profiles\\" + name + "\\Variables";
    // Writing any value creates the key, which lets variablesKeys find the profile while
    // TRUSTEDPATHS is still missing. EXPECT is used since ASSERT cannot return from a function
    // that yields a string.
    EXPECT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, key, "OTHER", RegValue{}).has_value());
    return key;
  }
  void setTrusted(const std::string& key, RegValue v) {
    ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS", v).has_value());
  }
  std::optional<RegValue> trusted(const std::string& key) {
    auto v = reg_.GetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS");
    if (!v.has_value()) return std::nullopt;
    return *v;
  }
  // The marker text makes a comparison with a missing file fail with a readable message instead of
  // reading an empty result.
  std::string read(const std::string& path) {
    auto t = base::ReadFile(path);
    return t.has_value() ? *t : "<missing>";
  }
  // As TRUSTEDPATHS holds it.
  std::string contentsDir() const { return base::NativePath(BundleDir(plugins_) + "/Contents"); }
  // A legacy bundle with its trust entry in key.
  void legacyBundle(const std::string& key) {
    const std::string legacy = LegacyBundleDir(plugins_);
    fs::create_directories(legacy + "/Contents");
    // Written with packageContents, so versionOf can read 0.6.0 back from it.
    ASSERT_TRUE(base::WritePrivate(legacy + "/PackageContents.xml", packageContents("0.6.0")).has_value());
    ASSERT_TRUE(base::WritePrivate(legacy + "/Contents/ombix_cad.lsp", "(princ)").has_value());
    // The C:\Keep entry stands for a folder of the user's that has to survive the removal of its
    // neighbour.
    setTrusted(key, {RegValue::Type::kString, "C:\\Keep;" + base::NativePath(legacy + "/Contents"), 0});
  }

  ombix::testing::TempDir dir_;
  std::string plugins_;
  platform::MemoryRegistry reg_;
  platform::FakeProcessList procs_;
  std::string saved_;
};

// Covers both starting points of a trust edit: one profile without TRUSTEDPATHS, and one with an
// expandable list that ends in a semicolon.
TEST_F(Bundle, InstallWritesBothFilesAndTrustsEveryProfileThenUninstallTakesThemBack) {
  const std::string full = profile(productRoots[0], "R24.3", "<<Unnamed Profile>>");
  const std::string lt = profile(productRoots[1], "R29", "Drafting");
  setTrusted(lt, {RegValue::Type::kExpandString, "%USERPROFILE%\\lisp;", 0});

  auto s = Install(plugins_, "0.9.21");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Bundle, BundleDir(plugins_));
  // The order is fixed: variablesKeys walks AutoCAD's root before that of AutoCAD LT.
  EXPECT_THAT(s->Trusted, ElementsAre(full, lt));
  EXPECT_EQ(s->Note, "");
  EXPECT_EQ(read(contentsDir() + "/ombix_arvel.lsp"), listenerSource);
  // The mode is compared only where PosixMode returns one.
  if (auto mode = ombix::testing::PosixMode(contentsDir() + "/ombix_arvel.lsp")) {
    EXPECT_EQ(*mode, 0644u);
  }

  const std::string xmlPath = BundleDir(plugins_) + "/PackageContents.xml";
  const std::string xml = read(xmlPath);
  // packageContents appends thirteen pieces that each end in one line break; a change to its
  // layout has to change this number.
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 13);
  EXPECT_THAT(xml, HasSubstr("AppVersion=\"0.9.21\""));
  EXPECT_THAT(xml, HasSubstr("Version=\"0.9.21\" ModuleName=\"./Contents/ombix_arvel.lsp\""));
  EXPECT_EQ(InstalledVersion(plugins_), "0.9.21");
#if !defined(_WIN32)
  // xmllint parses the file and with --noout prints no copy of it; exit status 0 means that the
  // XML is well formed.
  auto lint = ombix::testing::Peer::Start({"xmllint", "--noout", xmlPath});
  ASSERT_TRUE(lint.has_value());
  EXPECT_EQ((*lint)->Wait(std::chrono::seconds(10)), 0) << (*lint)->Stderr();
#endif

  ASSERT_TRUE(trusted(full));
  EXPECT_EQ(trusted(full)->text, contentsDir());
  EXPECT_EQ(trusted(full)->type, RegValue::Type::kString);
  EXPECT_EQ(trusted(lt)->text, "%USERPROFILE%\\lisp;" + contentsDir());
  EXPECT_EQ(trusted(lt)->type, RegValue::Type::kExpandString);
  EXPECT_THAT(s->Message(), HasSubstr("AutoCAD is set up. Start AutoCAD (restart it if it is open)"));

  ASSERT_TRUE(Uninstall(plugins_).has_value());
  EXPECT_FALSE(fs::exists(BundleDir(plugins_)));
  EXPECT_FALSE(Installed(plugins_));
  // The value was absent before the install and is an empty string now: removal rewrites the list
  // and does not delete the value.
  EXPECT_EQ(trusted(full)->text, "");
  // The semicolon that ended the user's list was cut when the folder was added and does not come
  // back.
  EXPECT_EQ(trusted(lt)->text, "%USERPROFILE%\\lisp");
  EXPECT_EQ(trusted(lt)->type, RegValue::Type::kExpandString);
}

TEST_F(Bundle, InstallNotes) {
  // No profile at all.
  auto s = Install(plugins_, "0.9.21");
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(s->Trusted, IsEmpty());
  EXPECT_EQ(s->Note,
            "No AutoCAD settings were found yet; if AutoCAD asks whether to load ombix_arvel.lsp, choose Always Load.");
  EXPECT_EQ(s->Message(), "AutoCAD is set up. Start AutoCAD (restart it if it is open), then type ARVEL in its "
                          "command line: Arvel Studio shows AutoCAD as connected while the listener runs, and Esc "
                          "stops it. " + s->Note);

  // AutoCAD LT runs; the only profile holds a value that is not text.
  procs_.names = {"ACADLT.EXE"};
  // With the number as the only profile's value, editTrust has no key to return and gives its
  // error, which Install turns into the "may ask once" note.
  setTrusted(profile(productRoots[1], "R29", "p"), {RegValue::Type::kDword, "", 7});
  // Runs over the files of the first install, so replacing an existing bundle is covered too.
  s = Install(plugins_, "0.9.21");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Note, "AutoCAD is open: close it and start it again so it loads the listener. AutoCAD may ask once "
                     "whether to load ombix_arvel.lsp; choose Always Load.");
}

// Split at the semicolon, this folder would become two entries, C:\Users\a and one below
// C:\Windows\Temp. The refusal comes before any registry access, so the list keeps its old text.
TEST_F(Bundle, AFolderHoldingASemicolonIsNeverTrusted) {
  const std::string key = profile(productRoots[0], "R24.3", "p");
  setTrusted(key, {RegValue::Type::kString, "C:\\Old", 0});
  auto r = trust("C:\\Users\\a;C:\\Windows\\Temp\\OmbixArvel.bundle\\Contents");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("\";\""));
  EXPECT_EQ(trusted(key)->text, "C:\\Old");
}

// The folder must hold something: fs::remove deletes an empty folder, and then the second try in
// writeFile could succeed.
TEST_F(Bundle, WritesThatCannotReplaceTheirFileFail) {
  // A folder (not empty) where the listener file goes.
  fs::create_directories(contentsDir() + "/ombix_arvel.lsp/x");
  auto s = Install(plugins_, "0.9.21");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(), HasSubstr("cannot replace ombix_arvel.lsp: "));
  EXPECT_FALSE(fs::exists(contentsDir() + "/ombix_arvel.lsp.tmp"));
  // The package file is written only after the listener, so the failed install leaves no bundle
  // that counts as present.
  EXPECT_FALSE(hasBundle(BundleDir(plugins_)));
}

TEST_F(Bundle, RefreshRewritesOnlyAnotherListener) {
  ASSERT_TRUE(Install(plugins_, "0.9.0").has_value());
  const std::string xmlPath = BundleDir(plugins_) + "/PackageContents.xml";
  // The installed listener equals the built-in one, so the newer version number alone causes no
  // write.
  auto [changed, err] = Refresh(plugins_, "0.9.21");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
  EXPECT_THAT(read(xmlPath), HasSubstr("AppVersion=\"0.9.0\""));

  // Any text other than listenerSource will do; Refresh compares whole contents and does not ask
  // which is newer.
  ASSERT_TRUE(base::WritePrivate(contentsDir() + "/ombix_arvel.lsp", "(princ \"older\")").has_value());
  std::tie(changed, err) = Refresh(plugins_, "0.9.21");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  EXPECT_EQ(read(contentsDir() + "/ombix_arvel.lsp"), listenerSource);
  EXPECT_THAT(read(xmlPath), HasSubstr("AppVersion=\"0.9.21\""));
}

TEST_F(Bundle, RefreshOfTheLegacyBundleInstallsAndRemovesItsTrust) {
  const std::string key = profile(productRoots[0], "R23.1", "p");
  legacyBundle(key);
  EXPECT_TRUE(Installed(plugins_));
  // With no current bundle the version is read from the legacy one.
  EXPECT_EQ(InstalledVersion(plugins_), "0.6.0");
  auto [changed, err] = Refresh(plugins_, "0.9.21");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  EXPECT_FALSE(fs::exists(LegacyBundleDir(plugins_)));
  // The legacy entry is taken out first, leaving C:\Keep, and the new folder is then appended to
  // that.
  EXPECT_EQ(trusted(key)->text, "C:\\Keep;" + contentsDir());
  EXPECT_EQ(InstalledVersion(plugins_), "0.9.21");
  // Nothing present: nothing to refresh.
  ASSERT_TRUE(Uninstall(plugins_).has_value());
  // With neither package file present, Refresh does not install on its own.
  std::tie(changed, err) = Refresh(plugins_, "0.9.21");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
  EXPECT_FALSE(fs::exists(BundleDir(plugins_)));
}

TEST_F(Bundle, ABuildWithoutAListenerWritesNothing) {
  ASSERT_TRUE(Install(plugins_, "0.9.0").has_value());
  ASSERT_TRUE(base::WritePrivate(contentsDir() + "/ombix_arvel.lsp", "(princ \"older\")").has_value());
  // Done after the first install, which needs the text, so that an existing bundle meets a build
  // without a listener.
  listenerSource.clear();
  auto [changed, err] = Refresh(plugins_, "0.9.21");
  EXPECT_FALSE(changed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kNoListener);
  // The refusal comes before the comparison and the write, so even an outdated listener stays.
  EXPECT_EQ(read(contentsDir() + "/ombix_arvel.lsp"), "(princ \"older\")");
  auto s = Install(plugins_, "0.9.21");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), kNoListener);
}

TEST_F(Bundle, DetectedAndRunning) {
  EXPECT_FALSE(Detected());
  EXPECT_FALSE(Running());
  // A release key without product or profile is enough for Detected, and the AutoCAD LT root alone
  // counts.
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, productRoots[1] + "\\R29", "x", RegValue{}).has_value());
  EXPECT_TRUE(Detected());
  procs_.names = {"notepad.exe", "Acad.exe"};
  EXPECT_TRUE(Running());
}

TEST(PluginsDir, FromAppDataElseTheHome) {
  // The environment belongs to the whole process, so the old value is kept to be put back at the
  // end.
  const std::optional<std::string> saved = platform::LookupEnv("APPDATA");
  platform::SetEnv("APPDATA", "/x/Roaming");
  EXPECT_EQ(*PluginsDir(), base::NativePath("/x/Roaming/Autodesk/ApplicationPlugins"));
  platform::SetEnv("APPDATA", "");
  auto d = PluginsDir();
  // On a machine whose home folder is unknown an error is the right answer, so the path is checked
  // only when there is one.
  if (d.has_value()) {
    EXPECT_THAT(*d, HasSubstr(base::NativePath("/AppData/Roaming/Autodesk/ApplicationPlugins")));
  }
  // An unset variable and an empty one differ here: unset is restored by UnsetEnv, not by writing
  // "".
  if (saved) {
    platform::SetEnv("APPDATA", *saved);
  } else {
    platform::UnsetEnv("APPDATA");
  }
}

}  // namespace
}  // namespace ombix::autocad
