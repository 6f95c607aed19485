// The "autostart" command as a process: the item in this home's registry
// file, the older label's item removed, the command-line twin registering
// its windowed sibling, and a copy under TMPDIR refused.
#include <filesystem>

#include "home.h"
#include "platform/registry.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kRun[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class LoginItem : public Home {
 protected:
  std::string registryFile() const { return local() + "/Ombix Registry/registry.json"; }
  std::optional<std::string> item(const std::string& label) {
    platform::MemoryRegistry r(registryFile());
    auto v = r.GetValue(platform::Hive::kCurrentUser, platform::View::k64, kRun, label);
    if (!v) return std::nullopt;
    return v->text;
  }
  // Both program files in a folder of their own (with a blank in its name).
  std::string install(const std::string& where) {
    fs::create_directories(where);
    fs::copy_file(OMBIX_APP_PROGRAM, where + "/ombix-app.exe");
    fs::copy_file(OMBIX_APP_CLI_PROGRAM, where + "/ombix-app-cli.exe");
    return where;
  }
};

TEST_F(LoginItem, OnWritesTheItemForTheWindowedProgramAndOffRemovesIt) {
  {
    platform::MemoryRegistry r(registryFile());
    ASSERT_TRUE(r.SetValue(platform::Hive::kCurrentUser, platform::View::k64, kRun, "com.ombix.arvel",
                           {platform::RegValue::Type::kString, "\"/old/ombix.exe\" run"}));
  }
  std::string dir = install(tmp_ / "Programs/Ombix App");
  Outcome o = run(dir + "/ombix-app-cli.exe", {"autostart", "on"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(item("com.ombix.app"), "\"" + dir + "/ombix-app.exe\" run");
  EXPECT_FALSE(item("com.ombix.arvel"));
  // The command changes the item, not the preference.
  EXPECT_FALSE(fs::exists(current() + "/helper.json"));

  o = run(dir + "/ombix-app-cli.exe", {"autostart", "off"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(item("com.ombix.app"));
}

TEST_F(LoginItem, ACopyInTheTemporaryFolderOrAWrongWordIsRefused) {
  std::string dir = install(tmp_ / "tmp/unzipped");
  Outcome o = run(dir + "/ombix-app.exe", {"autostart", "on"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "ombix-app: the helper is running from a temporary folder (" + dir +
                       "); extract the download into a folder of its own and open it from there\n");
  EXPECT_FALSE(item("com.ombix.app"));

  for (const Words& args : {Words{"autostart"}, Words{"autostart", "yes"}, Words{"autostart", "on", "x"}}) {
    o = app(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ombix-app: usage: ombix-app autostart on|off\n");
  }
}

}  // namespace
}  // namespace ombix::cmd::e2e
