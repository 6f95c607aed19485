/*
 * Runs the SketchUp step against a temporary user folder and program folders, from finding the
 * years to the files in each Plugins folder. Results come back in ascending year order, so the
 * tests pick them by index. Several tests run the pass twice or more on one tree, because the
 * status depends on what the last pass left. The rest covers the embedded trees, installTree and
 * writeFile directly, and the wording of results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "addons/addons.h"
#include "addons/addons_testutil.h"
#include "base/files.h"
#include "protocol/validator.h"
#include "support.h"

namespace ombix::addons {
namespace {
namespace fs = std::filesystem;

class SketchUpTest : public Computer {
 protected:
  // Makes just the year's folder, which is enough for detection; SketchUp and Plugins below it are
  // left for the install to create.
  void year(int y) { fs::create_directories(sketchupUserBase(env_) + "/SketchUp " + std::to_string(y)); }
  std::string plugins(int y) { return SketchUpPlugins(y, env_); }
};

TEST_F(SketchUpTest, EmbeddedTreesAreSortedAndRelative) {
  auto files = embedded("bridges/sketchup");
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  // The loader sorts ahead of the files in ombix_arvel/ because '.' comes before '/' in ASCII.
  EXPECT_EQ(files->front().rel, "ombix_arvel.rb");
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end(), [](auto& a, auto& b) { return a.rel < b.rel; }));
  auto version = std::find_if(files->begin(), files->end(), [](auto& f) { return f.rel == "ombix_arvel/version.rb"; });
  ASSERT_NE(version, files->end());
  // The embedded copy must equal the source file byte for byte, so a build with a stale copy fails
  // here.
  EXPECT_EQ(version->data, read(std::string(OMBIX_SOURCE_DIR) + "/src/addons/bridges/sketchup/ombix_arvel/version.rb"));
  auto revit = embedded("bridges/revit/net48");
  ASSERT_TRUE(revit.has_value());
  EXPECT_TRUE(std::any_of(revit->begin(), revit->end(), [](auto& f) { return f.rel == "OmbixArvel.Revit.dll" && f.data.size() > 1000; }));
  EXPECT_FALSE(embedded("bridges/nothing").has_value());
  // "bridges/sketch" names no tree even though it is a prefix of one.
  EXPECT_FALSE(embedded("bridges/sketch").has_value());
}

TEST_F(SketchUpTest, YearsFromEveryFolder) {
  year(2021);
  fs::create_directories(root_ + "/pf/SketchUp 2024.app");
  fs::create_directories(root_ + "/pf/SketchUp/SketchUp 2023");
  fs::create_directories(root_ + "/pf/SketchUp 2025 beta");
  fs::create_directories(root_ + "/pf/SketchUp 1999");
  put(sketchupUserBase(env_) + "/SketchUp 2022", "a file counts too");
  // 2021 comes from the user folder, 2022 from a plain file there, 2023 from the nested SketchUp
  // folder and 2024 after ".app" is cut off. "2025 beta" fails the full match. 1999 is turned down
  // by the name pattern, as sketchupYears itself has no lower limit.
  EXPECT_EQ(sketchupYears(env_), (std::vector<int>{2021, 2022, 2023, 2024}));
  // Folders that don't exist read as holding no years; they are not an error.
  env_.ProgramDirs = {root_ + "/missing"};
  fs::remove_all(sketchupUserBase(env_));
  EXPECT_TRUE(sketchupYears(env_).empty());
  EXPECT_TRUE(SketchUp(env_).empty());
}

// A user whose folder name is not ASCII (a Persian one here) finds the
// add-in under that very name, and the next pass finds it in place.
TEST_F(SketchUpTest, AUserFolderBeyondASCIIHoldsTheAddin) {
  env_.AppData = root_ + "/\xd8\xb9\xd9\x84\xdb\x8c/AppData/Roaming";
  // On Windows, std::filesystem reads a narrow string in the system's code page, which would
  // garble these UTF-8 bytes, so the folder is made through base.
  ASSERT_TRUE(base::MakePrivateDirs(sketchupUserBase(env_) + "/SketchUp 2024"));
  auto results = SketchUp(env_);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, kInstalled) << results[0].Note;
  EXPECT_TRUE(base::FileExists(plugins(2024) + "/ombix_arvel/version.rb"));
  EXPECT_EQ(SketchUp(env_)[0].Status, kCurrent);
}

TEST_F(SketchUpTest, InstallThenCurrentThenRepair) {
  year(2019);
  year(2024);
  auto results = SketchUp(env_);
  // 2019 is below the first supported year but keeps its place in the list, so 2024 is at index 1
  // throughout this test.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, kUnsupported);
  EXPECT_EQ(results[0].Message(), "SketchUp 2019 \u2014 needs SketchUp 2020 or later");
  EXPECT_FALSE(fs::exists(plugins(2019)));
  EXPECT_EQ(results[1].Status, kInstalled);
  EXPECT_EQ(results[1].Path, plugins(2024));
  EXPECT_EQ(results[1].Message(), "SketchUp 2024 \u2014 add-on installed");
  EXPECT_EQ(read(plugins(2024) + "/ombix_arvel/cad-protocol.schema.json"), protocol::SchemaJSON());
  auto payload = sketchupFiles();
  ASSERT_TRUE(payload.has_value());
  for (const auto& f : *payload) EXPECT_EQ(read(plugins(2024) + "/" + f.rel), f.data) << f.rel;
  EXPECT_FALSE(fs::exists(plugins(2024) + "/ombix_arvel.rb.ombix-tmp"));

  EXPECT_EQ(SketchUp(env_)[1].Status, kCurrent);
  // version.rb still matches after this, so the repair shows that equal versions aren't enough for
  // kCurrent: a missing file is noticed too.
  fs::remove(plugins(2024) + "/ombix_arvel/icons/door_24.png");
  EXPECT_EQ(SketchUp(env_)[1].Status, kUpdated);
  EXPECT_TRUE(fs::exists(plugins(2024) + "/ombix_arvel/icons/door_24.png"));
}

// One case per row: what is in the Plugins folder before the pass, the
// status it gives, and what must hold after.
TEST_F(SketchUpTest, DecisionRows) {
  struct Row {
    const char* name;
    std::function<void(const std::string& plugins)> before;
    Status want;
    std::function<void(const std::string& plugins)> after;
  };
  // Must stay above the version the program ships; once that reaches 1.2.0, the first row no
  // longer tests a newer add-in.
  const std::string newer = "module OmbixArvel\n  VERSION = '1.2.0'\nend\n";
  // The status depends on version.rb: one without a VERSION line still marks an earlier install
  // and gives kUpdated, while stray files without a version.rb give kInstalled.
  std::vector<Row> rows = {
      {"newer kept", [&](auto& p) { put(p + "/ombix_arvel/version.rb", newer); put(p + "/ombix_arvel/old.rb", "x"); },
       kKeptNewer,
       [&](auto& p) {
         EXPECT_EQ(read(p + "/ombix_arvel/version.rb"), newer);
         EXPECT_TRUE(fs::exists(p + "/ombix_arvel/old.rb"));
         EXPECT_FALSE(fs::exists(p + "/ombix_arvel.rb"));
       }},
      {"no VERSION line", [&](auto& p) { put(p + "/ombix_arvel/version.rb", "# nothing\n"); }, kUpdated,
       [&](auto& p) { EXPECT_NE(read(p + "/ombix_arvel/version.rb"), "# nothing\n"); }},
      {"stray files", [&](auto& p) {
         put(p + "/ombix_arvel/old.rb", "x");
         put(p + "/ombix_arvel/notes.JSON", "x");
         put(p + "/ombix_arvel/README.txt", "x");
         put(p + "/ombix_arvel/extra/keep.rb", "x");
       },
       kInstalled,
       [&](auto& p) {
         // Strays go by extension and place: .rb and .JSON directly in ombix_arvel are removed,
         // whatever the letter case, while a .txt file and a .rb inside an unknown subfolder stay.
         EXPECT_FALSE(fs::exists(p + "/ombix_arvel/old.rb"));
         EXPECT_FALSE(fs::exists(p + "/ombix_arvel/notes.JSON"));
         EXPECT_TRUE(fs::exists(p + "/ombix_arvel/README.txt"));
         EXPECT_TRUE(fs::exists(p + "/ombix_arvel/extra/keep.rb"));
         EXPECT_TRUE(fs::exists(p + "/ombix_arvel/cad-protocol.schema.json"));
       }},
      {"legacy add-in", [&](auto& p) { put(p + "/ombix_cad.rb", "x"); put(p + "/ombix_cad/a.rb", "x"); }, kUpdated,
       [&](auto& p) {
         // A first install would give kInstalled; finding the legacy add-in is what makes it
         // kUpdated.
         EXPECT_FALSE(fs::exists(p + "/ombix_cad.rb"));
         EXPECT_FALSE(fs::exists(p + "/ombix_cad"));
       }},
      {"target cannot be replaced", [&](auto& p) { put(p + "/ombix_arvel.rb/inside", "x"); }, kFailed,
       [&](auto& p) { EXPECT_TRUE(fs::exists(p + "/ombix_arvel.rb/inside")); }},
  };
  // Row i gets year 2020 + i and, since years come back sorted, results[i]. New rows therefore
  // need no numbers of their own.
  int y = 2020;
  // The commas run in order: the year's folder is made, then filled, and only then does y move on.
  for (const auto& row : rows) year(y), row.before(plugins(y)), ++y;
  year(y);  // a year after the failing one still gets its add-in
  auto results = SketchUp(env_);
  ASSERT_EQ(results.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(results[i].Status, rows[i].want) << results[i].Note;
    rows[i].after(plugins(2020 + int(i)));
  }
  // Index 4 and the year 2024 both belong to the last row, so a row added before it shifts them.
  // Only the start is compared, as the system's own error text follows.
  EXPECT_EQ(results[4].Message().rfind("SketchUp 2024 \u2014 could not install the add-on: cannot replace ombix_arvel.rb: ", 0), 0u)
      << results[4].Message();
  EXPECT_TRUE(results[4].Pending());
  EXPECT_EQ(results[5].Status, kInstalled);
  EXPECT_TRUE(AnyPending(results));
}

TEST_F(SketchUpTest, PayloadWithoutVersionFileFails) {
  std::vector<file> payload = {{"pkg/a.rb", "a"}};
  auto [status, err] = installTree(root_ + "/t", payload, "pkg", "pkg/version.rb", kSketchUpVersion);
  EXPECT_EQ(status, kFailed);
  ASSERT_TRUE(err.has_value());
  // The payload is checked for its version file before anything is written, so a bad one leaves no
  // half-installed tree.
  EXPECT_FALSE(fs::exists(root_ + "/t/pkg/a.rb"));
}

TEST_F(SketchUpTest, WriteFileReplacesWhole) {
  const std::string path = root_ + "/f.txt";
  ASSERT_TRUE(writeFile(path, "one").has_value());
  ASSERT_TRUE(writeFile(path, "two").has_value());
  EXPECT_EQ(read(path), "two");
  // PosixMode gives no value where such modes don't apply, and the check is then skipped.
  if (auto mode = ombix::testing::PosixMode(path)) {
    EXPECT_EQ(*mode, 0644u);
  }
  EXPECT_FALSE(fs::exists(path + ".ombix-tmp"));
  // writeFile doesn't create the parent folder; that is up to its caller.
  auto bad = writeFile(root_ + "/nofolder/x", "y");
  EXPECT_FALSE(bad.has_value());
}

TEST(MessageTest, Wording) {
  struct Row {
    Status status;
    std::string note, want;
  };
  // The note's role changes with the status: in parentheses after kUpdated, the reason after the
  // colon for kFailed, and the whole message for kWaiting.
  std::vector<Row> rows = {
      {kInstalled, "", "X \u2014 add-on installed"},
      {kUpdated, "n", "X \u2014 add-on updated (n)"},
      {kCurrent, "", "X \u2014 add-on up to date"},
      {kKeptNewer, "n", "X \u2014 a newer add-on is installed (kept)"},
      {kFailed, "disk full", "X \u2014 could not install the add-on: disk full"},
      {kWaiting, "close it", "X \u2014 close it"},
  };
  for (const auto& r : rows) EXPECT_EQ((Result{"a", "X", r.status, "", r.note}.Message()), r.want);
  // kUnsupported doesn't count as pending, while a step left to the user does.
  EXPECT_FALSE(AnyPending({{"a", "X", kCurrent, "", ""}, {"a", "X", kUnsupported, "", ""}}));
  EXPECT_TRUE(AnyPending({{"a", "X", kNeedsStep, "", ""}}));
}

}  // namespace
}  // namespace ombix::addons
