/*
 * Checks the settings editor on two levels: first addStartupCommand on whole documents held in
 * memory, then the Rhino pass on a temporary folder tree. The first level compares complete
 * outputs, so a change to a byte outside the entry fails as surely as a wrong entry. Refused input
 * must come back as errSettingsShape, which the Rhino pass turns into a step for the user. The
 * Rhino tests run passes over files left by earlier passes, so the order of their steps is part of
 * what they check.
 */
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "addons/addons.h"
#include "addons/addons_testutil.h"
#include "base/files.h"

namespace ombix::addons {
namespace {
namespace fs = std::filesystem;

// The path holds &, < and >, so the command can't reach the XML correctly without escapeText. It
// also names ombix_arvel_startup.py, the text by which addStartupCommand recognizes a command
// already present.
const std::string kCmd = "-_RunPythonScript (\"C:\\R&D <1>\\scripts\\OmbixArvel\\ombix_arvel_startup.py\")";

// Puts general inside Options beside a decoy: Other has a StartupCommands entry of its own. The
// editor takes an entry only when its parent is General and the grandparent is Options, so "keep"
// must survive every edit.
std::string settings(const std::string& general, const std::string& head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n") {
  return head + "<settings>\r\n  <child key=\"Options\">\r\n    <child key=\"Other\"><entry key=\"StartupCommands\">keep</entry></child>\r\n    " +
         general + "\r\n  </child>\r\n</settings>\r\n";
}


// A trace for the CR LF row: "Grid\r\n" contains CR LF, so that becomes the separator; the
// trailing break is dropped, and "Grid", CR LF and the command are joined. In the legacy row the
// first line is dropped, "Grid" is kept, and the command is added because no kept line names the
// new loader. In the BOM row &#33; decodes to "!", and the quotes come back bare because
// escapeText leaves them alone.
TEST(SettingsEditorTest, Cases) {
  const std::string esc = escapeText(kCmd);
  const std::string entry = "<entry key=\"StartupCommands\">";
  struct Row {
    const char* name;
    std::string in;
    std::string want;  // "" when unchanged
  };
  std::vector<Row> rows = {
      {"no entry: inserted before General's end",
       settings("<child key=\"General\"><entry key=\"a\">1</entry></child>"),
       settings("<child key=\"General\"><entry key=\"a\">1</entry>" + entry + esc + "</entry></child>")},
      {"an empty last child before General's end",
       settings("<child key=\"General\"><entry key=\"a\"/></child>"),
       settings("<child key=\"General\"><entry key=\"a\"/>" + entry + esc + "</entry></child>")},
      {"one command with CR LF",
       settings("<child key=\"General\">" + entry + "Grid\r\n</entry></child>"),
       settings("<child key=\"General\">" + entry + "Grid\r\n" + esc + "</entry></child>")},
      {"one command, no line break",
       settings("<child key=\"General\">" + entry + "Grid</entry></child>"),
       settings("<child key=\"General\">" + entry + "Grid\n" + esc + "</entry></child>")},
      {"the legacy command goes, the other stays",
       settings("<child key=\"General\">" + entry + "-_RunPythonScript (\"C:\\o\\ombix_cad_startup.py\")\r\nGrid</entry></child>"),
       settings("<child key=\"General\">" + entry + "Grid\r\n" + esc + "</entry></child>")},
      {"a line naming both loaders goes, and the command comes back",
       settings("<child key=\"General\">" + entry + "x ombix_cad_startup.py ombix_arvel_startup.py\nGrid</entry></child>"),
       settings("<child key=\"General\">" + entry + "Grid\n" + esc + "</entry></child>")},
      {"already there", settings("<child key=\"General\">" + entry + esc + "</entry></child>"), ""},
      {"the loader from another folder counts",
       settings("<child key=\"General\">" + entry + "-_RunPythonScript (\"D:\\x\\ombix_arvel_startup.py\")</entry></child>"), ""},
      {"an empty entry element",
       settings("<child key=\"General\"><entry key=\"StartupCommands\" /></child>"),
       settings("<child key=\"General\">" + entry + esc + "</entry></child>")},
      {"blanks only", settings("<child key=\"General\">" + entry + "  </entry></child>"),
       settings("<child key=\"General\">" + entry + esc + "</entry></child>")},
      {"a kept BOM; the old text decoded and written again",
       settings("<child key=\"General\">" + entry + "Say &quot;a&amp;b&#33;&quot;</entry></child>", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"),
       settings("<child key=\"General\">" + entry + "Say \"a&amp;b!\"\n" + esc + "</entry></child>",
                "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto edit = addStartupCommand(row.in, kCmd);
    ASSERT_TRUE(edit.has_value()) << edit.error().Text();
    // An empty want can mean "unchanged" because a successful edit never yields an empty document.
    if (row.want.empty()) {
      EXPECT_FALSE(edit->changed);
      EXPECT_EQ(edit->data, row.in);
    } else {
      EXPECT_TRUE(edit->changed);
      // The whole output is given: every byte outside the span is the input's.
      EXPECT_EQ(edit->data, row.want);
      EXPECT_TRUE(xmlValid(edit->data));
    }
  }
}

// The same error comes from different places. UTF-16 input is refused before the parser exists; a
// comment or element in the entry, an empty General and a declared Latin-1 stop the scan with
// kShape. A missing General, malformed XML and empty input leave the outcome at kGoing, which is
// refused as well.
TEST(SettingsEditorTest, RefusedShapes) {
  const std::string entry = "<entry key=\"StartupCommands\">";
  std::string utf16;
  // A zero after each ASCII character gives little-endian UTF-16. Without the mark, those zeros
  // are what the editor recognizes.
  for (char c : settings("<child key=\"General\"></child>", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>")) utf16 += c, utf16 += '\0';
  std::vector<std::pair<const char*, std::string>> rows = {
      {"General as an empty element", settings("<child key=\"General\"/>")},
      {"no General", settings("<child key=\"Other2\"></child>")},
      {"a comment in the entry", settings("<child key=\"General\">" + entry + "a<!-- c --></entry></child>")},
      {"an element in the entry", settings("<child key=\"General\">" + entry + "<b/></entry></child>")},
      {"malformed", settings("<child key=\"General\"><entry></child>")},
      {"UTF-16 with a mark", "\xFF\xFE" + utf16},
      {"UTF-16 without a mark", utf16},
      {"declared Latin-1", settings("<child key=\"General\"></child>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>")},
      {"empty", ""},
  };
  for (const auto& [name, in] : rows) {
    SCOPED_TRACE(name);
    auto edit = addStartupCommand(in, kCmd);
    ASSERT_FALSE(edit.has_value());
    EXPECT_TRUE(base::Is(edit.error(), errSettingsShape)) << edit.error().Text();
  }
}

// Quotes pass unchanged: XML needs them escaped only inside attribute values, and the editor
// writes this text between tags.
TEST(SettingsEditorTest, EscapeText) {
  EXPECT_EQ(escapeText("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
}

class RhinoTest : public Computer {
 protected:
  void SetUp() override {
    Computer::SetUp();
    env_.ProgramDirs = {root_ + "/pf"};
    // The lambda reads rhinoRuns_ through this at each call, so a test can start or stop Rhino
    // between two passes without rebuilding env_.
    env_.Running = [this](const std::string& app) { return app == "rhino" && rhinoRuns_; };
  }
  // As Rhino's settings hold it: a path in the system's spelling.
  std::string command() { return RhinoCommand(base::NativePath(RhinoScriptsDir(env_) + "/ombix_arvel_startup.py")); }

  bool rhinoRuns_ = false;
};

// One long sequence on one tree: each step relies on what the earlier ones left. The kCurrent
// results near the end, for instance, need the loader installed by the first Rhino 8 pass.
TEST_F(RhinoTest, DecisionRows) {
  // Neither Rhino: nothing. Rhino 7 only: unsupported, nothing written.
  EXPECT_TRUE(Rhino(env_).empty());
  fs::create_directories(root_ + "/pf/Rhino 7");
  auto r7 = Rhino(env_);
  ASSERT_EQ(r7.size(), 1u);
  EXPECT_EQ(r7[0], (Result{"rhino", "Rhino 7", kUnsupported, "", "the add-on needs Rhino 8"}));
  EXPECT_FALSE(fs::exists(rhinoUserDir(env_, "8.0")));

  // Rhino 8 never started: installed files, and the step for the user.
  fs::create_directories(root_ + "/pf/Rhino 8.app");
  // The Rhino 7 folder is still there, yet one result comes back: once Rhino 8 is found, 7 is no
  // longer reported.
  auto r = Rhino(env_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, kNeedsStep);
  EXPECT_EQ(r[0].Note, "start Rhino once, or add this in Options \u203a General \u203a Command lists: " + command());
  const std::string loader = read(RhinoScriptsDir(env_) + "/ombix_arvel_startup.py");
  // The exact size pins the loader's text, so a deliberate change to the loader means changing
  // this number too.
  EXPECT_EQ(loader.size(), 351u);
  EXPECT_EQ(loader.rfind("#! python3\n", 0), 0u);

  // Settings in another shape: the other note.
  const std::string path = RhinoSettings(env_);
  // This parses but has no General, so the editor refuses it. The file exists, so the note no
  // longer suggests starting Rhino.
  put(path, "<settings/>");
  r = Rhino(env_);
  EXPECT_EQ(r[0].Status, kNeedsStep);
  EXPECT_EQ(r[0].Note, "add this in Rhino's Options \u203a General \u203a Command lists: " + command());

  // Settings that cannot be read (a folder in the file's place): the same.
  fs::remove(path);
  // Creating a child makes path itself a folder, which fails to read as a file on every platform
  // without touching permissions.
  fs::create_directories(path + "/x");
  EXPECT_EQ(Rhino(env_)[0].Note, "add this in Rhino's Options \u203a General \u203a Command lists: " + command());
  fs::remove_all(path);

  // A backup that cannot be written leaves the settings as they were.
  const std::string plain = settings("<child key=\"General\"></child>");
  put(path, plain);
  // The same trick on the backup's path: a folder with something in it can't be replaced by a
  // file. The settings must not be written when their backup fails.
  fs::create_directories(path + ".ombix-backup/x");
  EXPECT_EQ(Rhino(env_)[0].Status, kNeedsStep);
  EXPECT_EQ(read(path), plain);
  fs::remove_all(path + ".ombix-backup");

  // Rhino running without the command: waiting, settings untouched.
  const std::string before = settings("<child key=\"General\"></child>");
  put(path, before);
  rhinoRuns_ = true;
  r = Rhino(env_);
  EXPECT_EQ(r[0].Status, kWaiting);
  EXPECT_EQ(r[0].Note, "close Rhino and Ombix finishes setting it up");
  EXPECT_EQ(read(path), before);
  // The backup belongs to the write, so a pass that only waits leaves none.
  EXPECT_FALSE(fs::exists(path + ".ombix-backup"));

  // Closed, with a legacy folder: the command goes in, a backup first, the
  // legacy folder goes, and current becomes updated.
  rhinoRuns_ = false;
  put(legacyRhinoScriptsDir(env_) + "/x.py", "x");
  r = Rhino(env_);
  EXPECT_EQ(r[0].Status, kUpdated);
  EXPECT_EQ(read(path + ".ombix-backup"), before);
  EXPECT_NE(read(path).find(escapeText(command())), std::string::npos);
  EXPECT_FALSE(fs::exists(legacyRhinoScriptsDir(env_)));
  EXPECT_TRUE(*hasStartCommand(path));

  // Running with the command present: the tree's own status stands.
  rhinoRuns_ = true;
  // A running Rhino matters only while the command is missing; with nothing to write there is
  // nothing to wait for.
  EXPECT_EQ(Rhino(env_)[0].Status, kCurrent);
  rhinoRuns_ = false;
  // Removing the old backup lets the check below tell a pass that wrote nothing from one that made
  // a new backup.
  fs::remove(path + ".ombix-backup");
  EXPECT_EQ(Rhino(env_)[0].Status, kCurrent);
  EXPECT_FALSE(fs::exists(path + ".ombix-backup"));  // nothing changed, nothing written
}

TEST_F(RhinoTest, AmpersandInPathAndUTF16Untouched) {
  env_.AppData = root_ + "/a&b";
  // No program folder is created here; the 8.0 user folder is enough for Rhino 8 to count as
  // present.
  fs::create_directories(rhinoUserDir(env_, "8.0"));
  const std::string path = RhinoSettings(env_);
  put(path, settings("<child key=\"General\"></child>"));
  auto r = Rhino(env_);
  EXPECT_EQ(r[0].Status, kInstalled);
  EXPECT_NE(read(path).find("a&amp;b"), std::string::npos);

  // The declaration inside still says utf-8, so the mark and the zero bytes must be what stops the
  // edit.
  std::string utf16 = "\xFF\xFE";
  for (char c : settings("<child key=\"General\"></child>")) utf16 += c, utf16 += '\0';
  put(path, utf16);
  r = Rhino(env_);
  EXPECT_EQ(r[0].Status, kNeedsStep);
  EXPECT_EQ(read(path), utf16);
}

}  // namespace
}  // namespace ombix::addons
