/*
 * Drives the Revit step over a temporary folder that holds the user's roaming data and the program
 * folders. The fixture describes a Windows machine at version 0.9.21 and swaps the global build
 * lookup for small fake builds, so a test can tell from the files on disk which build was
 * installed. The tests go from finding the years, over first and repeated passes, the builds
 * really carried and the exact manifest text, to a table of single decisions and a write that
 * fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "addons/addons.h"
#include "addons/addons_testutil.h"
#include "base/files.h"

namespace ombix::addons {
namespace {
namespace fs = std::filesystem;

const std::string kWait = "close Revit and Ombix finishes setting it up";

class RevitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("revit");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    env_.OS = "windows";
    env_.Home = root_ + "/home";
    env_.AppData = root_ + "/roaming";
    env_.ProgramDirs = {root_ + "/pf"};
    env_.Version = "0.9.21";
    // The lookup is a global: without this copy TearDown could not undo the fake, and later tests
    // would see it.
    saved_ = revitBuildLookup;
    // Every build carries an assembly of its own name, so that the test sees
    // which build went where.
    revitBuildLookup = [](const std::string& name) -> std::optional<std::vector<file>> {
      return std::vector<file>{{"OmbixArvel.Revit.dll", "assembly " + name}, {"OmbixArvel.Revit.pdb", "symbols"}};
    };
  }
  void TearDown() override {
    revitBuildLookup = saved_;
    fs::remove_all(root_);
  }

  static void put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // An unreadable path gives a marker text, so a comparison fails with a visible reason.
  static std::string read(const std::string& path) { return base::ReadFile(path).value_or(std::string("<missing>")); }
  // ys is captured by copy because the function is called after years() has returned.
  void years(std::vector<int> ys) {
    env_.RevitYears = [ys] { return ys; };
  }
  std::string addins(int y) { return RevitAddinsDir(y, env_); }
  std::string manifest(int y) { return addins(y) + "/OmbixArvel.addin"; }
  std::string dll(int y) { return addins(y) + "/OmbixArvel/OmbixArvel.Revit.dll"; }

  std::string root_;
  Env env_;
  decltype(revitBuildLookup) saved_;
};

TEST_F(RevitTest, YearsFromBothRegistryViewsAndEveryFolderOnce) {
  platform::MemoryRegistry reg;
  const std::string key = "SOFTWARE\\Autodesk\\Revit\\";
  // Each row becomes a subkey. 2025 appears in both views and must come out once, and the text
  // after 2023 does not hide that year.
  for (auto [view, sub] : std::vector<std::pair<platform::View, std::string>>{
           {platform::View::k64, "Autodesk Revit 2025"},
           {platform::View::k32, "Revit 2025"},
           {platform::View::k32, "Revit 2023 (x86)"},
           {platform::View::k64, "R2026x"},  // no whole word
           {platform::View::k64, "Components"}}) {
    ASSERT_TRUE(reg.SetValue(platform::Hive::kLocalMachine, view, key + sub, "Path", {}));
  }
  EXPECT_EQ(registryRevitYears(reg), (std::vector<int>{2023, 2025}));
  platform::MemoryRegistry empty;
  EXPECT_TRUE(registryRevitYears(empty).empty());

  env_.RevitYears = [&] { return registryRevitYears(reg); };
  // The lower-case name still matches the prefix "Revit 20", which is compared without case.
  fs::create_directories(root_ + "/pf/Autodesk/revit 2026");
  fs::create_directories(root_ + "/pf/Autodesk/Revit Viewer 2021");  // not "Revit 20..."
  put(root_ + "/pf/Autodesk/Revit 2030", "a file is no program");
  fs::create_directories(addins(2025));
  fs::create_directories(env_.AppData + "/Autodesk/Revit/Addins/2027 preview");
  // Holds a whole-word year but does not begin with 20, so it is passed over.
  fs::create_directories(env_.AppData + "/Autodesk/Revit/Addins/Old 2020");
  // 2023 and 2025 come from the registry, 2026 from the program folder and 2027 from the Addins
  // folder.
  EXPECT_EQ(revitYears(env_), (std::vector<int>{2023, 2025, 2026, 2027}));

  auto results = Revit(env_);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1], (Result{"revit", "Revit 2025", kInstalled, addins(2025), ""}));
  env_.OS = "macos";
  EXPECT_TRUE(Revit(env_).empty());
}

TEST_F(RevitTest, EachYearGetsItsBuildAndASecondPassIsCurrent) {
  // Given out of order: the step sorts them, and the indexes below rely on that, with 2023 at 0
  // and 2028 at 5.
  years({2028, 2023, 2024, 2025, 2026, 2027});
  auto results = Revit(env_);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0].Message(), "Revit 2023 \u2014 needs Revit 2024 or later");
  EXPECT_FALSE(fs::exists(addins(2023)));
  const std::vector<std::pair<int, std::string>> builds = {
      {2024, "net48"}, {2025, "net8"}, {2026, "net8"}, {2027, "net10"}, {2028, "net10"}};
  // i + 1 skips 2023, which is refused and so has no row in builds.
  for (std::size_t i = 0; i < builds.size(); ++i) {
    auto [year, build] = builds[i];
    SCOPED_TRACE(year);
    EXPECT_EQ(RevitTarget(year), build);
    EXPECT_EQ(results[i + 1].Status, kInstalled);
    EXPECT_EQ(results[i + 1].Label, "Revit " + std::to_string(year));
    EXPECT_EQ(read(dll(year)), "assembly " + build);
    EXPECT_EQ(read(addins(year) + "/OmbixArvel/OmbixArvel.Revit.pdb"), "symbols");
    EXPECT_EQ(read(manifest(year)), revitManifest("0.9.21"));
    EXPECT_FALSE(fs::exists(manifest(year) + ".ombix-tmp"));
  }
  EXPECT_EQ(RevitTarget(2019), "net48");
  const std::string newer = "the build for Revit 2027: this Revit is newer than the add-in knows";
  EXPECT_EQ(results[5].Note, newer);
  EXPECT_TRUE(results[4].Note.empty());

  auto again = Revit(env_);
  // Starts at 1 because 2023 stays unsupported. The note for 2028 has to come back on a current
  // pass as well.
  for (std::size_t i = 1; i < again.size(); ++i) EXPECT_EQ(again[i].Status, kCurrent) << again[i].Label;
  EXPECT_EQ(again[5].Note, newer);

  // A new helper version rewrites the manifest even though the assembly is
  // the same.
  env_.Version = "0.9.22";
  auto next = Revit(env_);
  EXPECT_EQ(next[1].Status, kUpdated);
  EXPECT_EQ(read(manifest(2024)), revitManifest("0.9.22"));
}

TEST_F(RevitTest, TheCarriedBuilds) {
  // Back to the real lookup, so this test reads the files carried in the program.
  revitBuildLookup = saved_;
  auto net48 = revitBuild("net48");
  ASSERT_TRUE(net48.has_value());
  ASSERT_EQ(net48->size(), 1u);  // the README stays behind
  EXPECT_EQ((*net48)[0].rel, "OmbixArvel.Revit.dll");
  EXPECT_EQ((*net48)[0].data, read(std::string(OMBIX_REVIT_TREE) + "/net48/OmbixArvel.Revit.dll"));
  // net8 and net10 carry only their README: not in this build.
  EXPECT_FALSE(revitBuild("net8").has_value());
  EXPECT_FALSE(revitBuild("net10").has_value());
  // The start of a build's name is not a build: the lookup matches whole folder names.
  EXPECT_FALSE(revitBuild("net4").has_value());
  years({2024, 2025, 2027});
  auto results = Revit(env_);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Status, kInstalled);
  EXPECT_EQ(read(dll(2024)), (*net48)[0].data);
  EXPECT_FALSE(fs::exists(addins(2024) + "/OmbixArvel/README.md"));
  for (int i : {1, 2}) {
    EXPECT_EQ(results[i].Status, kUnsupported);
    EXPECT_EQ(results[i].Note, "the Revit add-in is not in this build of Ombix");
    EXPECT_FALSE(fs::exists(addins(2025)));
  }
}

TEST_F(RevitTest, ManifestIsWellFormedAndCarriesItsVersion) {
  const std::string m = revitManifest("1.4.2");
  EXPECT_EQ(m,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<!-- Ombix Arvel 1.4.2: written by Ombix (\xD8\xA7\xD9\x88\xD9\x85\xD8\xA8\xDB\x8C\xDA\xA9\xD8\xB3); "
            "it is replaced at its next update. -->\n"
            "<RevitAddIns>\n"
            "  <AddIn Type=\"Application\">\n"
            "    <Name>Ombix Arvel</Name>\n"
            "    <Assembly>OmbixArvel\\OmbixArvel.Revit.dll</Assembly>\n"
            "    <AddInId>{5C0E8A73-2F4B-4D19-9E6A-B71D3C58F042}</AddInId>\n"
            "    <FullClassName>OmbixArvel.Revit.App</FullClassName>\n"
            "    <VendorId>OMBIX</VendorId>\n"
            "    <VendorDescription>Ombix, https://ombix.com</VendorDescription>\n"
            "  </AddIn>\n"
            "</RevitAddIns>\n");
  EXPECT_TRUE(xmlValid(m));
}

// One row per case of the table: what is in the Addins folder of 2024 before
// the pass, whether Revit runs, and what the pass gives and leaves.
TEST_F(RevitTest, DecisionRows) {
  years({2024});
  // Not a whole manifest: the version in the comment is all the step needs to see that it is
  // newer.
  const std::string manifest9 = "<!-- Ombix Arvel 9.9.9: x -->\n";
  // before lays out the folder and after checks what the pass left. An empty note means that the
  // row does not compare it, as with errors whose text depends on the system.
  struct Row {
    const char* name;
    std::function<void()> before;
    bool revitRuns;
    Status want;
    std::string note;
    std::function<void()> after;
  };
  // Runs a full pass as preparation. It relies on Running being unset at that moment; otherwise a
  // row with Revit running would already wait here.
  auto installed = [&] { ASSERT_EQ(Revit(env_)[0].Status, kInstalled); };
  std::vector<Row> rows = {
      {"newer manifest kept", [&] { put(manifest(2024), manifest9); }, false, kKeptNewer, "",
       [&] {
         EXPECT_EQ(read(manifest(2024)), manifest9);
         EXPECT_FALSE(fs::exists(addins(2024) + "/OmbixArvel"));
       }},
      {"running while current", installed, true, kCurrent, "", [] {}},
      {"running while the manifest differs",
       [&] {
         // Both the manifest and the assembly now need work, and neither may be touched while
         // Revit runs.
         installed();
         put(manifest(2024), "<!-- Ombix Arvel 0.9.1 -->\n");
         fs::remove(dll(2024));
       },
       true, kWaiting, kWait,
       [&] {
         EXPECT_EQ(read(manifest(2024)), "<!-- Ombix Arvel 0.9.1 -->\n");
         EXPECT_FALSE(fs::exists(dll(2024)));
       }},
      {"add-in folder cannot be created", [&] { put(addins(2024) + "/OmbixArvel", "a file"); }, false, kFailed, "",
       [&] { EXPECT_FALSE(fs::exists(manifest(2024))); }},
      {"manifest cannot be written", [&] { put(manifest(2024) + "/held", "x"); }, false, kFailed, "",
       [&] { EXPECT_EQ(read(dll(2024)), "assembly net48"); }},
      {"older manifest, assembly equal and kept", [&] {
         installed();
         put(manifest(2024), "<!-- Ombix Arvel 0.9.1 -->\n");
         // Dated an hour back, so a rewrite would show as a fresh time; the check below asks for
         // more than 30 minutes.
         fs::last_write_time(dll(2024), fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       false, kUpdated, "",
       [&] {
         EXPECT_EQ(read(manifest(2024)), revitManifest("0.9.21"));
         EXPECT_LT(fs::last_write_time(dll(2024)), fs::file_time_type::clock::now() - std::chrono::minutes(30));
       }},
      {"unreadable manifest is none", [&] { fs::create_directories(manifest(2024)); }, false, kInstalled, "",
       [&] { EXPECT_EQ(read(manifest(2024)), revitManifest("0.9.21")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so what the row before left has to go.
    fs::remove_all(env_.AppData);
    env_.Running = nullptr;
    row.before();
    env_.Running = [&](const std::string& app) { return row.revitRuns && app == "revit"; };
    auto results = Revit(env_);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, row.want) << results[0].Note;
    if (!row.note.empty()) {
      EXPECT_EQ(results[0].Note, row.note);
    }
    row.after();
  }
}

TEST_F(RevitTest, AnAssemblyThatCannotBeWrittenWaitsWithTheError) {
  years({2024});
  // A folder of the assembly's name with a file in it: writeFile cannot remove it, so the retry
  // fails too.
  put(dll(2024) + "/held", "x");
  auto r = Revit(env_)[0];
  EXPECT_EQ(r.Status, kWaiting);
  EXPECT_TRUE(r.Pending());
  // rfind with position 0 tests for a prefix; the system's own text after it is left open.
  EXPECT_EQ(r.Note.rfind(kWait + " (cannot replace OmbixArvel.Revit.dll: ", 0), 0u) << r.Note;
  EXPECT_EQ(r.Note.back(), ')');
  // Package files are written before the manifest, so this failure leaves none.
  EXPECT_FALSE(fs::exists(manifest(2024)));
  // With the obstacle gone the next pass installs, and the one after it finds nothing to do.
  fs::remove_all(dll(2024));
  EXPECT_EQ(Revit(env_)[0].Status, kInstalled);
  EXPECT_EQ(Revit(env_)[0].Status, kCurrent);
}

}  // namespace
}  // namespace ombix::addons
