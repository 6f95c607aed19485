// The add-on pass as a user meets it: the "addons" command over a home with
// SketchUp and Rhino folders, the installed add-ins started as their programs
// start them and joining the running helper, programs that run during a pass
// (copies of sleep under their executables' names, found in the process
// list), passes that overlap, and the helper's own pass at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "home.h"
#include "ombix/version.h"
#include "prefs/prefs.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSettings =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<settings id=\"2.0\">\r\n"
    "  <settings>\r\n"
    "    <child key=\"Options\">\r\n"
    "      <child key=\"General\">\r\n"
    "        <entry key=\"StartupCommands\">Grid\r\n</entry>\r\n"
    "        <entry key=\"Other\" />\r\n"
    "      </child>\r\n"
    "    </child>\r\n"
    "  </settings>\r\n"
    "</settings>\r\n";

class Addons : public Home {
 protected:
  std::string roaming() const { return tmp_ / "Roaming"; }
  std::string plugins(int year) const {
    return roaming() + "/SketchUp/SketchUp " + std::to_string(year) + "/SketchUp/Plugins";
  }
  std::string rhino() const { return roaming() + "/McNeel/Rhinoceros/8.0"; }
  std::string scripts() const { return rhino() + "/scripts/OmbixArvel"; }
  std::string settings() const { return rhino() + "/settings/settings-Scheme__Default.xml"; }

  void computer() {
    fs::create_directories(roaming() + "/SketchUp/SketchUp 2019");
    fs::create_directories(tmp_ / "Program Files/SketchUp/SketchUp 2024");
    fs::create_directories(rhino() + "/settings");
    ASSERT_TRUE(base::WritePrivate(settings(), kSettings));
  }
  Env programs() const { return {{"ProgramFiles", tmp_ / "Program Files"}, {"ProgramW6432", tmp_ / "Program Files"}}; }

  // Every file below the roaming folder with its size and time of change.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot() const {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(roaming())) {
      if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
    }
    return out;
  }
  static bool xmlValid(const std::string& path) {
    return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
  }
  std::string source() const { return std::getenv("OMBIX_SOURCE_DIR"); }
};

TEST_F(Addons, TheCommandInstallsEveryAddinAndTheAddinsJoinTheHelper) {
  computer();
  Outcome first = app({"addons"}, programs());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string cmd = "-_RunPythonScript (\"" + scripts() + "/ombix_arvel_startup.py\")";
  EXPECT_EQ(first.out,
            "SketchUp 2019 \u2014 needs SketchUp 2020 or later\n"
            "SketchUp 2024 \u2014 add-on installed\n"
            "Rhino 8 \u2014 add-on installed\n");
  EXPECT_THAT(first.err, HasSubstr("ombix-app: SketchUp 2024 \u2014 add-on installed\n"));
  EXPECT_FALSE(fs::exists(plugins(2019)));
  EXPECT_TRUE(fs::exists(plugins(2024) + "/ombix_arvel/cad-protocol.schema.json"));
  EXPECT_TRUE(fs::exists(scripts() + "/ombix_arvel_rhino/cad-protocol.schema.json"));
  // Rhino's settings: the command after the one there, CR LF kept, every
  // other byte as it was, and a backup of the old file.
  std::string edited = kSettings;
  edited.replace(edited.find("Grid\r\n</entry>"), 6, "Grid\r\n" + cmd);
  EXPECT_EQ(base::ReadFile(settings()).value_or(""), edited);
  EXPECT_EQ(base::ReadFile(settings() + ".ombix-backup").value_or(""), kSettings);
  EXPECT_TRUE(xmlValid(settings()));
  auto p = prefs::Load(current());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AddonsVersion, ombix::kVersion);
  EXPECT_FALSE(p->AddonsPending);
  ASSERT_EQ(p->Addons.size(), 3u);
  EXPECT_EQ(p->Addons[2], (prefs::Addon{"rhino", "Rhino 8", "installed", "Rhino 8 \u2014 add-on installed"}));

  // A second run finds everything in place and writes nothing.
  auto before = snapshot();
  Outcome second = app({"addons"}, programs());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "SketchUp 2019 \u2014 needs SketchUp 2020 or later\n"
            "SketchUp 2024 \u2014 add-on up to date\n"
            "Rhino 8 \u2014 add-on up to date\n");
  EXPECT_EQ(snapshot(), before);

  // The installed add-ins, started as their programs start them, join the
  // running helper (whose own pass at start finds nothing to do).
  auto helper = startHelper(current(), programs());
  ASSERT_TRUE(helper);
  auto su = Peer::Start({"/usr/bin/ruby", source() + "/tests/e2e/cmd/sketchup_loader.rb", plugins(2024)}, env());
  ASSERT_TRUE(su);
  EXPECT_EQ((*su)->ReadLine(20s).value_or((*su)->Stderr()), "loaded");
  EXPECT_TRUE(waitForApps("connected apps: sketchup\n", 20s)) << (*su)->Stderr();
  su->reset();
  auto rh = Peer::Start({"/usr/bin/python3", source() + "/tests/e2e/cmd/rhino_loader.py", scripts() + "/ombix_arvel_startup.py"},
                        env({{"PYTHONDONTWRITEBYTECODE", "1"}}));
  ASSERT_TRUE(rh);
  EXPECT_EQ((*rh)->ReadLine(20s).value_or((*rh)->Stderr()), "loaded");
  EXPECT_TRUE(waitForApps("connected apps: rhino\n", 20s)) << (*rh)->Stderr();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(stop(*helper), 0);
}

TEST_F(Addons, WhileTheProgramsRunRhinoWaitsAndSketchUpGetsARestartNote) {
  computer();
  fs::remove_all(roaming() + "/SketchUp/SketchUp 2019");
  auto su = program("SketchUp.exe");
  auto rh = program("Rhino.exe");
  ASSERT_TRUE(su && rh);
  Outcome o = app({"addons"}, programs());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "SketchUp 2024 \u2014 add-on installed\n"
            "Rhino 8 \u2014 close Rhino and Ombix finishes setting it up\n");
  // One note, for SketchUp only: Rhino is waiting, not installed.
  EXPECT_THAT(o.err, HasSubstr("ombix-app: Restart SketchUp to load the new add-on\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("Restart Rhino")));
  EXPECT_EQ(base::ReadFile(settings()).value_or(""), kSettings);
  EXPECT_FALSE(fs::exists(settings() + ".ombix-backup"));
  auto p = prefs::Load(current());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->AddonsPending);

  // Rhino closed: the next pass finishes, and up to date makes no note.
  const std::string gone = "/proc/" + std::to_string(rh->Pid());
  rh.reset();
  for (int i = 0; i < 200 && fs::exists(gone); ++i) std::this_thread::sleep_for(10ms);
  o = app({"addons"}, programs());
  EXPECT_EQ(o.out,
            "SketchUp 2024 \u2014 add-on up to date\n"
            "Rhino 8 \u2014 add-on up to date\n") << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("Restart")));
  EXPECT_TRUE(xmlValid(settings()));
  EXPECT_FALSE(prefs::Load(current())->AddonsPending);
}

TEST_F(Addons, OverlappingPassesTakeTurnsAndLeaveEveryFileWhole) {
  computer();
  // A pending pass left by an earlier run: the helper's pass at start runs.
  ASSERT_TRUE(base::MakePrivateDirs(current()));
  (void)prefs::Update(current(), [](prefs::Prefs& p) {
    p.AddonsVersion = ombix::kVersion;
    p.AddonsPending = true;
  });
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from files that differ, so that every pass writes.
    fs::remove_all(plugins(2024));
    fs::remove_all(scripts());
    ASSERT_TRUE(base::WritePrivate(settings(), kSettings));
    std::vector<std::unique_ptr<Peer>> passes;
    std::unique_ptr<Peer> helper;
    if (round == 0) helper = start({"run"}, programs());
    for (int i = 0; i < 2; ++i) {
      auto p = Peer::Start({OMBIX_APP_PROGRAM, "addons"}, env(programs()));
      ASSERT_TRUE(p);
      passes.push_back(std::move(*p));
    }
    for (auto& p : passes) {
      ASSERT_EQ(p->Wait(60s), 0) << p->Stderr();
      std::string out;
      while (auto line = p->ReadLine(1s)) out += *line + "\n";
      EXPECT_THAT(out, Not(HasSubstr("could not install"))) << out;
      EXPECT_THAT(out, HasSubstr("Rhino 8 \u2014 add-on")) << out;
    }
    if (helper) {
      ASSERT_TRUE(waitForFile(current() + "/bridge.json", 15s));
      EXPECT_EQ(stop(*helper), 0) << helper->Stderr();
      EXPECT_THAT(helper->Stderr(), Not(HasSubstr("could not install")));
    }
    // Whole files: the payloads compare equal, the settings hold the command
    // once and read as XML.
    Outcome check = app({"addons"}, programs());
    EXPECT_EQ(check.out,
              "SketchUp 2019 \u2014 needs SketchUp 2020 or later\n"
              "SketchUp 2024 \u2014 add-on up to date\n"
              "Rhino 8 \u2014 add-on up to date\n");
    std::string s = base::ReadFile(settings()).value_or("");
    EXPECT_EQ(s.find("ombix_arvel_startup.py"), s.rfind("ombix_arvel_startup.py"));
    EXPECT_NE(s.find("ombix_arvel_startup.py"), std::string::npos);
    EXPECT_TRUE(xmlValid(settings()));
    EXPECT_EQ(base::ReadFile(settings() + ".ombix-backup").value_or(""), kSettings);
    for (const auto& e : fs::recursive_directory_iterator(roaming())) {
      EXPECT_THAT(e.path().string(), Not(HasSubstr(".ombix-tmp")));
    }
  }
}

TEST_F(Addons, TheHelperRunsThePassAtStartUnlessAddonsIsOff) {
  computer();
  Env off = programs();
  off["OMBIX_APP_ADDONS"] = "off";
  auto helper = startHelper(current(), off);
  ASSERT_TRUE(helper);
  EXPECT_EQ(stop(*helper), 0);
  EXPECT_FALSE(fs::exists(plugins(2024)));
  EXPECT_TRUE(prefs::Load(current())->AddonsVersion.empty());

  helper = startHelper(current(), programs());
  ASSERT_TRUE(helper);
  for (int i = 0; i < 500 && !fs::exists(scripts() + "/ombix_arvel_startup.py"); ++i) std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 500 && prefs::Load(current())->AddonsVersion.empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stop(*helper), 0);
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: SketchUp 2024 \u2014 add-on installed\n"));
  EXPECT_EQ(prefs::Load(current())->AddonsVersion, ombix::kVersion);
  EXPECT_TRUE(fs::exists(plugins(2024) + "/ombix_arvel.rb"));
}

TEST_F(Addons, RevitYearsGetTheirBuildAndNothingIsWrittenWhileRevitRuns) {
  computer();
  const std::string addins = roaming() + "/Autodesk/Revit/Addins";
  fs::create_directories(addins + "/2024");
  fs::create_directories(tmp_ / "Program Files/Autodesk/Revit 2025");
  const std::string others =
      "SketchUp 2019 \u2014 needs SketchUp 2020 or later\n"
      "SketchUp 2024 \u2014 add-on installed\n"
      "Rhino 8 \u2014 add-on installed\n";
  const std::string notHere = "Revit 2025 \u2014 the Revit add-in is not in this build of Ombix\n";
  Outcome first = app({"addons"}, programs());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, others + "Revit 2024 \u2014 add-on installed\n" + notHere);
  const std::string manifest = addins + "/2024/OmbixArvel.addin";
  const std::string dll = addins + "/2024/OmbixArvel/OmbixArvel.Revit.dll";
  EXPECT_TRUE(xmlValid(manifest));
  EXPECT_THAT(base::ReadFile(manifest).value_or(""), HasSubstr("<!-- Ombix Arvel " + std::string(ombix::kVersion) + ": "));
  auto built = base::ReadFile(std::string(OMBIX_REVIT_TREE) + "/net48/OmbixArvel.Revit.dll");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(base::ReadFile(dll).value_or(""), *built);
  std::vector<std::string> inFolder;
  for (const auto& e : fs::directory_iterator(addins + "/2024/OmbixArvel")) inFolder.push_back(e.path().filename());
  EXPECT_EQ(inFolder, std::vector<std::string>{"OmbixArvel.Revit.dll"});
  EXPECT_FALSE(fs::exists(addins + "/2025"));
  ASSERT_EQ(prefs::Load(current())->Addons.size(), 5u);

  // Revit runs: a current add-in stays current; one that differs waits and
  // nothing is written until Revit is closed.
  auto revit = program("Revit.exe");
  ASSERT_TRUE(revit);
  Outcome same = app({"addons"}, programs());
  EXPECT_THAT(same.out, HasSubstr("Revit 2024 \u2014 add-on up to date\n")) << same.err;
  const std::string older = "<!-- Ombix Arvel 0.0.1: an older helper -->\n";
  ASSERT_TRUE(base::WritePrivate(manifest, older));
  fs::remove(dll);
  auto before = snapshot();
  Outcome waits = app({"addons"}, programs());
  EXPECT_THAT(waits.out, HasSubstr("Revit 2024 \u2014 close Revit and Ombix finishes setting it up\n" + notHere)) << waits.err;
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(prefs::Load(current())->AddonsPending);

  const std::string gone = "/proc/" + std::to_string(revit->Pid());
  revit.reset();
  for (int i = 0; i < 200 && fs::exists(gone); ++i) std::this_thread::sleep_for(10ms);
  Outcome done = app({"addons"}, programs());
  EXPECT_THAT(done.out, HasSubstr("Revit 2024 \u2014 add-on updated\n" + notHere)) << done.err;
  EXPECT_EQ(base::ReadFile(dll).value_or(""), *built);
  EXPECT_TRUE(xmlValid(manifest));
  EXPECT_FALSE(prefs::Load(current())->AddonsPending);
}

}  // namespace
}  // namespace ombix::cmd::e2e
