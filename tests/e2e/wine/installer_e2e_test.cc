// What the Windows program writes into the Windows user's registry and
// folders under Wine, read back with Wine's reg.exe: the login item in the
// Run key, and AutoCAD's bundle under APPDATA with its Contents folder in
// the TRUSTEDPATHS of every AutoCAD and AutoCAD LT profile; each written and
// taken back. The SketchUp, Rhino and Revit add-ins under APPDATA, the Revit
// years read from both views of the machine's registry, the add-ins of an
// earlier release removed and the user's own files beside them left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "home.h"
#include "wine.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
namespace wine = ombix::testing::wine;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kAutodesk = "HKCU\\Software\\Autodesk";
const std::string kFull = kAutodesk + "\\AutoCAD\\R24.3\\ACAD-7101:409\\Profiles\\<<Unnamed Profile>>\\Variables";
const std::string kLT = kAutodesk + "\\AutoCAD LT\\R29\\ACADLT-8001:409\\Profiles\\Drafting\\Variables";
// Revit's releases as its set-up names them in the machine's registry.
const std::string kRevit = "HKLM\\SOFTWARE\\Autodesk\\Revit";

class WindowsInstaller : public Home {
 protected:
  void TearDown() override {
    reg({"delete", kAutodesk, "/f"});
    for (const char* label : {"com.ombix.app", "com.ombix.arvel"}) reg({"delete", kRun, "/v", label, "/f"});
  }

 public:
  Outcome reg(const Words& args) { return run(wine::SystemProgram("reg.exe"), args); }

 protected:
  // The data of a REG_SZ value as "reg query" shows it, or nothing.
  std::optional<std::string> value(const std::string& key, const std::string& name) {
    Outcome o = reg({"query", key, "/v", name});
    if (o.status != 0) return std::nullopt;
    for (std::size_t at = 0; at < o.out.size();) {
      std::size_t end = std::min(o.out.find('\n', at), o.out.size());
      std::string line = o.out.substr(at, end - at);
      at = end + 1;
      auto type = line.find("    REG_SZ    ");
      if (type != std::string::npos && line.find("    " + name + "    ") == 0) return line.substr(type + 14);
    }
    return std::nullopt;
  }
  // Both program files in a folder of their own (with a blank in its name).
  std::string install(const std::string& where) {
    fs::create_directories(where);
    fs::copy_file(OMBIX_APP_PROGRAM, where + "/ombix-app.exe");
    fs::copy_file(OMBIX_APP_CLI_PROGRAM, where + "/ombix-app-cli.exe");
    return where;
  }
};

TEST_F(WindowsInstaller, TheLoginItemIsWrittenThroughRegAndRemoved) {
  ASSERT_EQ(reg({"add", kRun, "/v", "com.ombix.arvel", "/t", "REG_SZ", "/d", "\"C:\\old\\ombix.exe\" run", "/f"}).status,
            0);
  const std::string dir = install(tmp_ / "Programs/Ombix App");
  Outcome o = run(dir + "/ombix-app-cli.exe", {"autostart", "on"}, {}, 60s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(value(kRun, "com.ombix.app"), "\"" + wine::WindowsPath(dir + "/ombix-app.exe") + "\" run");
  EXPECT_FALSE(value(kRun, "com.ombix.arvel")) << "the older label's item stays";

  o = run(dir + "/ombix-app-cli.exe", {"autostart", "off"}, {}, 60s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(value(kRun, "com.ombix.app"));
}

TEST_F(WindowsInstaller, AutoCADsProfilesTrustTheBundleAndUninstallTakesItBack) {
  ASSERT_EQ(reg({"add", kFull, "/v", "TRUSTEDPATHS", "/t", "REG_SZ", "/d", "C:\\Old;", "/f"}).status, 0);
  ASSERT_EQ(reg({"add", kLT, "/v", "CURSORSIZE", "/t", "REG_DWORD", "/d", "5", "/f"}).status, 0);
  Outcome o = app({"autocad", "install"}, {}, 60s);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string bundle = tmp_ / "Roaming/Autodesk/ApplicationPlugins/OmbixArvel.bundle";
  EXPECT_EQ(base::ReadFile(bundle + "/Contents/ombix_arvel.lsp").value_or(""),
            base::ReadFile(ombix::testing::SourceDir() + "/src/autocad/ombix_arvel.lsp").value_or("<none>"));
  const std::string contents = wine::WindowsPath(bundle + "/Contents");
  EXPECT_EQ(value(kFull, "TRUSTEDPATHS"), "C:\\Old;" + contents);
  EXPECT_EQ(value(kLT, "TRUSTEDPATHS"), contents);

  o = app({"autocad", "uninstall"}, {}, 60s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(value(kFull, "TRUSTEDPATHS"), "C:\\Old");
  EXPECT_EQ(value(kLT, "TRUSTEDPATHS"), "");
}

// Every file below dir by its path relative to dir, with forward slashes.
using Files = std::map<std::string, std::string>;
Files filesIn(const std::string& dir) {
  Files out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), dir).generic_string()] = base::ReadFile(it->path().string()).value_or("<unreadable>");
    }
  }
  return out;
}
// The files of a tree of the sources, as they go below under.
Files treeAt(const std::string& tree, const std::string& under) {
  Files out;
  for (auto& [rel, data] : filesIn(tree)) out[under + "/" + rel] = std::move(data);
  return out;
}
std::map<std::string, fs::file_time_type> timesIn(const std::string& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = e.last_write_time();
  }
  return out;
}
// Missing, extra and differing files by name (their bytes would drown the
// report).
void expectFiles(const Files& want, const Files& got) {
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << name;
    } else if (it->second != data) {
      ADD_FAILURE() << "differs: " << name;
    }
  }
  for (const auto& [name, data] : got) {
    if (!want.count(name)) ADD_FAILURE() << "not ours to leave and not the user's: " << name;
  }
}

// One add-in that the pass puts under the user's roaming folder: its lines
// in the first pass and in the next, the files it installs, and what an
// earlier release of ours left there for the pass to take away.
struct Addin {
  std::string name, lines, current;
  Files ours, earlier;
};

TEST_F(WindowsInstaller, TheAddinsGoWhereTheirProgramsLoadThemAndWhatAnEarlierReleaseLeftGoes) {
  // A user whose folder is named in Persian, with a blank.
  const std::string roaming = tmp_ / "\u06A9\u0627\u0631\u0628\u0631 \u0639\u0644\u06CC/AppData/Roaming";
  const Env user = {{"APPDATA", roaming}};
  const std::string source = ombix::testing::SourceDir();
  const std::string plugins = "SketchUp/SketchUp 2024/SketchUp/Plugins";
  const std::string rhino = "McNeel/Rhinoceros/8.0";
  const std::string scripts = rhino + "/scripts/OmbixArvel";
  const std::string settings = rhino + "/settings/settings-Scheme__Default.xml";
  const std::string addins = "Autodesk/Revit/Addins";
  const std::string schema = base::ReadFile(source + "/src/protocol/protocol.schema.json").value_or("");
  const std::string legacyCommand =
      "-_RunPythonScript (\"" + wine::WindowsPath(roaming + "/" + rhino + "/scripts/OmbixCAD/ombix_cad_startup.py") + "\")";
  const std::string command = "-_RunPythonScript (\"" + wine::WindowsPath(roaming + "/" + scripts) + "\\ombix_arvel_startup.py\")";
  auto rhinoSettings = [](const std::string& commands) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<settings id=\"2.0\">\r\n  <settings>\r\n"
           "    <child key=\"Options\">\r\n      <child key=\"General\">\r\n"
           "        <entry key=\"StartupCommands\">" + commands + "</entry>\r\n"
           "        <entry key=\"Other\" />\r\n      </child>\r\n    </child>\r\n  </settings>\r\n</settings>\r\n";
  };
  const std::string before = rhinoSettings("Grid\r\n" + legacyCommand + "\r\n");

  Files dll = {{addins + "/2024/OmbixArvel/OmbixArvel.Revit.dll",
                base::ReadFile(wine::BuildDir() + "/bridges/revit/net48/OmbixArvel.Revit.dll").value_or("<none>")}};
  Files sketchup = treeAt(source + "/src/addons/bridges/sketchup", plugins);
  sketchup[plugins + "/ombix_arvel/cad-protocol.schema.json"] = schema;
  Files rhinoFiles = treeAt(source + "/src/addons/bridges/rhino", scripts);
  rhinoFiles[scripts + "/ombix_arvel_rhino/cad-protocol.schema.json"] = schema;
  rhinoFiles[settings] = rhinoSettings("Grid\r\n" + command);
  rhinoFiles[settings + ".ombix-backup"] = before;
  const std::string notIn = "Revit 2026 \u2014 the Revit add-in is not in this build of Ombix\n";
  const std::string old = "Revit 2023 \u2014 needs Revit 2024 or later\n";
  const std::vector<Addin> table = {
      {"SketchUp", "SketchUp 2024 \u2014 add-on updated\n", "SketchUp 2024 \u2014 add-on up to date\n", sketchup,
       {{plugins + "/ombix_cad.rb", "# Ombix CAD\n"},
        {plugins + "/ombix_cad/main.rb", "module OmbixCAD; end\n"},
        {plugins + "/ombix_arvel/old.rb", "# gone from the add-on\n"}}},
      {"Rhino", "Rhino 8 \u2014 add-on updated\n", "Rhino 8 \u2014 add-on up to date\n", rhinoFiles,
       {{rhino + "/scripts/OmbixCAD/ombix_cad_startup.py", "import ombix_cad_rhino\n"},
        {rhino + "/scripts/OmbixCAD/ombix_cad_rhino/__init__.py", "VERSION = \"0.5.0\"\n"},
        {settings, before}}},
      {"Revit", old + "Revit 2024 \u2014 add-on installed\n" + notIn, old + "Revit 2024 \u2014 add-on up to date\n" + notIn,
       dll, {}},
  };
  // The user's own: other extensions, scripts and add-ins beside ours, and
  // a file of theirs inside the add-in's folder.
  const Files users = {
      {plugins + "/su_section.rb", "# another extension\n"},
      {plugins + "/su_section/main.rb", "module Section; end\n"},
      {plugins + "/ombix_arvel/notes.txt", "my notes\n"},
      {rhino + "/scripts/MyTools/tool.py", "print('mine')\n"},
      {addins + "/2023/Other.addin", "<?xml version=\"1.0\"?>\n<RevitAddIns/>\n"},
      {addins + "/2023/Other/Other.dll", std::string("MZ\0\0other", 9)},
  };
  for (const auto& files : {users, table[0].earlier, table[1].earlier}) {
    for (const auto& [name, data] : files) {
      fs::create_directories(fs::path(roaming + "/" + name).parent_path());
      ASSERT_TRUE(base::WritePrivate(roaming + "/" + name, data)) << name;
    }
  }
  // Revit 2024 named only in the 32-bit view, 2026 only in the 64-bit one;
  // only the test's own keys leave the machine's registry.
  struct Keys {
    WindowsInstaller* t;
    bool had = t->reg({"query", "HKLM\\SOFTWARE\\Autodesk", "/reg:64"}).status == 0 ||
               t->reg({"query", "HKLM\\SOFTWARE\\Autodesk", "/reg:32"}).status == 0;
    ~Keys() {
      t->reg({"delete", kRevit + "\\Autodesk Revit 2024", "/reg:32", "/f"});
      t->reg({"delete", kRevit + "\\Autodesk Revit 2026", "/reg:64", "/f"});
      if (!had) {
        for (const char* view : {"/reg:32", "/reg:64"}) t->reg({"delete", "HKLM\\SOFTWARE\\Autodesk", view, "/f"});
      }
    }
  } keys{this};
  ASSERT_EQ(reg({"add", kRevit + "\\Autodesk Revit 2024", "/reg:32", "/f"}).status, 0);
  ASSERT_EQ(reg({"add", kRevit + "\\Autodesk Revit 2026", "/reg:64", "/f"}).status, 0);
  ASSERT_THAT(reg({"query", kRevit, "/reg:32"}).out, Not(HasSubstr("2026")));

  Outcome first = app({"addons"}, user, 60s);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string lines, current;
  Files want = users;
  for (const auto& row : table) {
    lines += row.lines;
    current += row.current;
    want.insert(row.ours.begin(), row.ours.end());
  }
  EXPECT_EQ(first.out, lines);
  // What the program makes itself: Rhino's loader and Revit's manifest.
  Files got = filesIn(roaming);
  const std::string loader = got[scripts + "/ombix_arvel_startup.py"];
  EXPECT_EQ(loader.size(), 351u);
  EXPECT_EQ(loader.rfind("#! python3\n", 0), 0u);
  const std::string manifest = got[addins + "/2024/OmbixArvel.addin"];
  EXPECT_THAT(manifest, HasSubstr("<!-- Ombix Arvel " OMBIX_VERSION_TEXT ": "));
  EXPECT_THAT(manifest, HasSubstr("    <Assembly>OmbixArvel\\OmbixArvel.Revit.dll</Assembly>\n"));
  EXPECT_EQ(std::system(("xmllint --noout '" + roaming + "/" + addins + "/2024/OmbixArvel.addin'").c_str()), 0);
  want[scripts + "/ombix_arvel_startup.py"] = loader;
  want[addins + "/2024/OmbixArvel.addin"] = manifest;
  expectFiles(want, got);
  EXPECT_FALSE(fs::exists(roaming + "/" + rhino + "/scripts/OmbixCAD")) << "the earlier release's folder stays";
  EXPECT_FALSE(fs::exists(roaming + "/" + plugins + "/ombix_cad"));
  EXPECT_FALSE(fs::exists(roaming + "/" + addins + "/2026")) << "a Revit without its build got a folder";

  // The next pass finds every add-in in place and writes nothing.
  auto times = timesIn(roaming);
  Outcome second = app({"addons"}, user, 60s);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, current);
  EXPECT_EQ(timesIn(roaming), times);
}

}  // namespace
}  // namespace ombix::cmd::e2e
