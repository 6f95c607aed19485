// The "autostart" command as a process: the item in this home's registry
// file, the older label's item removed, the command-line twin registering
// its windowed sibling, and a copy under TMPDIR refused. The move of a
// helper under an older name to the current one, which points the login
// item at the copy.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "home.h"
#include "platform/registry.h"
#include "selfupdate/state.h"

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

// Ends the helper with pid (started by another process, so no Peer holds
// it) when the test ends, and waits until it is gone.
struct Reaper {
  pid_t pid = 0;
  bool gone(std::chrono::milliseconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool end() {
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    bool ok = gone(10s);
    if (!ok) ::kill(pid, SIGKILL);
    pid = 0;
    return ok;
  }
  ~Reaper() { end(); }
};

TEST_F(LoginItem, AHelperUnderAnOlderNameMovesToTheCurrentOneAndALaterStartRemovesTheOldName) {
  const std::string dir = tmp_ / "Programs/Ombix";
  fs::create_directories(dir);
  fs::copy_file(OMBIX_APP_PROGRAM, dir + "/ombix-arvel.exe");
  fs::copy_file(OMBIX_APP_CLI_PROGRAM, dir + "/ombix-arvel-cli.exe");
  std::ofstream(dir + "/ombix-arvel-cli.exe", std::ios::app) << "twin";  // the twin's own bytes
  const Env quiet = {{"OMBIX_APP_KX", "off"}, {"OMBIX_APP_ADDONS", "off"}};

  // The old program copies itself, points the login item at the copy,
  // starts it and ends once the copy has acknowledged.
  Outcome o = run(dir + "/ombix-arvel.exe", {"run"}, quiet, 30s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(*base::ReadFile(dir + "/ombix-app.exe"), *base::ReadFile(dir + "/ombix-arvel.exe"));
  EXPECT_EQ(*base::ReadFile(dir + "/ombix-app-cli.exe"), *base::ReadFile(dir + "/ombix-arvel-cli.exe"));
  EXPECT_EQ(item("com.ombix.app"), "\"" + dir + "/ombix-app.exe\" run");
  auto ack = base::json::Parse(*base::ReadFile(current() + "/rename.json"));
  ASSERT_TRUE(ack && ack->contains("pid"));
  Reaper copy{static_cast<pid_t>((*ack)["pid"].get<double>())};
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy.pid) + "/exe").string(), dir + "/ombix-app.exe");
  std::string environ = *base::ReadFile("/proc/" + std::to_string(copy.pid) + "/environ");
  EXPECT_NE(environ.find(std::string("OMBIX_APP_RENAMED_FROM=") + dir + "/ombix-arvel.exe" + '\0'), std::string::npos);
  EXPECT_THAT(o.err, ::testing::HasSubstr("now running as " + dir + "/ombix-app.exe (pid " + std::to_string(copy.pid) +
                                          "); ombix-arvel.exe goes at a later start"));
  ASSERT_TRUE(waitForChange(current() + "/update.log", "", 5s));
  for (int i = 0; i < 100; ++i) {
    if (base::ReadFile(current() + "/update.log")->find("started under the new name") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(*base::ReadFile(current() + "/update.log"),
              ::testing::HasSubstr("started under the new name (was " + dir + "/ombix-arvel.exe)"));
  EXPECT_TRUE(fs::exists(dir + "/ombix-arvel.exe")) << "the old name goes at a later start";
  ASSERT_TRUE(copy.end());

  // The next start under the current name removes the older windowed
  // program with its neighbours; the older twin stays.
  std::ofstream(dir + "/ombix-arvel.exe.previous") << "older";
  std::ofstream(dir + "/ombix-arvel.exe.old-1767225600000000000") << "older";
  auto later = Peer::Start({dir + "/ombix-app.exe", "run"}, env(quiet));
  ASSERT_TRUE(later.has_value());
  bool removed = false;
  for (int i = 0; i < 200 && !removed; ++i) {
    removed = base::ReadFile(current() + "/update.log")->find("removed " + dir + "/ombix-arvel.exe (a name") !=
              std::string::npos;
    if (!removed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(removed) << (*later)->Stderr();
  EXPECT_EQ(stop(**later), 0);
  for (const char* gone : {"ombix-arvel.exe", "ombix-arvel.exe.previous", "ombix-arvel.exe.old-1767225600000000000"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
  }
  for (const char* stays : {"ombix-app.exe", "ombix-app-cli.exe", "ombix-arvel-cli.exe"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + stays)) << stays;
  }
}

}  // namespace
}  // namespace ombix::cmd::e2e
