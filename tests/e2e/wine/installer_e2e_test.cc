// What the Windows program writes into the Windows user's registry and
// folders under Wine, read back with Wine's reg.exe: the login item in the
// Run key, and AutoCAD's bundle under APPDATA with its Contents folder in
// the TRUSTEDPATHS of every AutoCAD and AutoCAD LT profile; each written and
// taken back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "home.h"
#include "wine.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
namespace wine = ombix::testing::wine;
using ::testing::HasSubstr;

const std::string kRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kAutodesk = "HKCU\\Software\\Autodesk";
const std::string kFull = kAutodesk + "\\AutoCAD\\R24.3\\ACAD-7101:409\\Profiles\\<<Unnamed Profile>>\\Variables";
const std::string kLT = kAutodesk + "\\AutoCAD LT\\R29\\ACADLT-8001:409\\Profiles\\Drafting\\Variables";

class WindowsInstaller : public Home {
 protected:
  void TearDown() override {
    reg({"delete", kAutodesk, "/f"});
    for (const char* label : {"com.ombix.app", "com.ombix.arvel"}) reg({"delete", kRun, "/v", label, "/f"});
  }
  Outcome reg(const Words& args) { return run(wine::SystemProgram("reg.exe"), args); }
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

}  // namespace
}  // namespace ombix::cmd::e2e
