/*
 * Checks the commands and path rules of the login item without touching the user's registry.
 * Fixture builds managers whose runner records each command line and then answers it through
 * platform::RunReg on a registry in memory, or fails it when broken is set. Tests compare the
 * recorded lines and read the stored value directly. The Target test writes real files, because
 * for "windows" Target looks for the sibling program on disk.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "support.h"
#include "platform/regcommand.h"
#include "platform/registry.h"

namespace ombix::autostart {
namespace {

using Line = std::vector<std::string>;

// A manager whose "reg" runs against a registry in memory, with every
// command line recorded.
struct Fixture {
  platform::MemoryRegistry reg;
  std::vector<Line> lines;
  bool broken = false;
  // Each call makes a new Manager, but all of them share this fixture's registry, record and
  // broken flag through the captured pointer, so none may outlive the fixture.
  Manager m() {
    return Manager{"windows", "", [this](const std::string& name, const std::vector<std::string>& args) -> base::Status {
                     Line l{name};
                     l.insert(l.end(), args.begin(), args.end());
                     lines.push_back(l);
                     // The line is already recorded at this point. The status matches the one
                     // given for a missing value below, so only the message can tell the two
                     // apart.
                     if (broken) return base::Error("reg: exit status 1: ERROR: Access is denied.");
                     platform::RegAnswer a = platform::RunReg(reg, args);
                     if (a.ExitCode == 0) return base::Ok();
                     return base::Error("reg: exit status 1: " + base::TrimSpace(a.Stderr));
                   }};
  }
  // Reads the registry itself rather than asking has, so a check does not rest on the code under
  // test.
  std::optional<std::string> item(const std::string& label) {
    auto v = reg.GetValue(platform::Hive::kCurrentUser, platform::View::k64,
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Run", label);
    if (!v) return std::nullopt;
    return v->text;
  }
};

TEST(Autostart, LabelsBeginWithTheCurrentAndNameTheLockIdentifier) {
  auto l = Labels();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "com.ombix.arvel");
}

TEST(Autostart, OnRemovesOlderItemsThenAddsTheQuotedCommand) {
  Fixture f;
  auto labels = Labels();
  // An empty value is enough here, since has asks only whether the value exists.
  ASSERT_TRUE(f.reg.SetValue(platform::Hive::kCurrentUser, platform::View::k64,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Run", labels[1], {}));
  ASSERT_TRUE(f.m().On("C:\\Program Files\\Ombix\\ombix-app.exe"));
  // The first older label is present and gets a query and a delete; the second is absent and gets
  // a query alone. The add must come last.
  std::vector<Line> want = {
      {"reg", "query", kRunKey, "/v", labels[1]},
      {"reg", "delete", kRunKey, "/v", labels[1], "/f"},
      {"reg", "query", kRunKey, "/v", labels[2]},
      {"reg", "add", kRunKey, "/v", labels[0], "/t", "REG_SZ", "/d", "\"C:\\Program Files\\Ombix\\ombix-app.exe\" run",
       "/f"},
  };
  EXPECT_EQ(f.lines, want);
  EXPECT_EQ(f.item(labels[0]), "\"C:\\Program Files\\Ombix\\ombix-app.exe\" run");
  EXPECT_FALSE(f.item(labels[1]));
  EXPECT_TRUE(f.m().Enabled());

  f.lines.clear();
  ASSERT_TRUE(f.m().Off());
  // Off removes only what is there: one delete, three queries.
  EXPECT_EQ(f.lines.size(), 4u);
  EXPECT_FALSE(f.item(labels[0]));
  EXPECT_FALSE(f.m().Enabled());
}

TEST(Autostart, RelativePathIsRefusedBeforeAnyRun) {
  Fixture f;
  EXPECT_EQ(f.m().On("ombix-app.exe").error().Text(), "the executable path must be absolute");
  EXPECT_TRUE(f.lines.empty());
}

TEST(Autostart, FailingRegIsNotAnAbsentItem) {
  Fixture f;
  ASSERT_TRUE(f.m().On("/opt/ombix/ombix-app.exe"));
  f.broken = true;
  base::Status st = f.m().Off();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Access is denied"), std::string::npos);
  // On stops at its first query of an older label, before the add, so the item written earlier
  // stays as it was.
  EXPECT_FALSE(f.m().On("/opt/ombix/ombix-app.exe"));
  // The item is still there, yet a query that fails counts as none.
  EXPECT_FALSE(f.m().Enabled());
  f.broken = false;
  EXPECT_TRUE(f.item(Labels()[0]));
}

TEST(Autostart, Temporary) {
  struct Case {
    std::string os, exe, temp;
    bool want;
  };
  // The cases cover trailing slashes, a folder that merely shares the prefix, mixed case and both
  // separators. The last one shows that the Windows folder names are not looked for under another
  // system.
  std::vector<Case> cases = {
      {"windows", "/tmp/x/ombix-app.exe", "/tmp", true},
      {"windows", "/tmp/x/ombix-app.exe", "/tmp///", true},
      {"windows", "/tmpfoo/ombix-app.exe", "/tmp", false},
      {"windows", "C:\\Users\\a\\AppData\\Local\\Temp\\x\\ombix-app.exe", "", true},
      {"windows", "C:\\Users\\a\\Downloads\\TEMP1_ombix.zip\\ombix-app.exe", "", true},
      {"windows", "C:\\Users\\a\\Downloads\\Temp2_x\\ombix-app.exe", "", true},
      {"windows", "C:\\Users\\a\\Apps\\ombix-app.exe", "C:\\Users\\a\\AppData\\Local\\Temp", false},
      {"windows", "c:\\users\\a\\appdata\\local\\temp\\o.exe", "C:\\Users\\A\\AppData\\Local\\Temp\\", true},
      {"linux", "/home/a/AppData/Local/Temp/o", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Temporary(c.os, c.exe, c.temp), c.want) << c.exe << " in " << c.temp;
}

TEST(Autostart, Target) {
  testing::TempDir dir;
  std::string d = dir.path();
  // The upper-case file is needed where file names are case-sensitive, as Target keeps the case of
  // the stem. No "-cli" file is made, because only the sibling's existence is checked.
  for (const char* f : {"ombix-app.exe", "ombix-app", "OMBIX-APP.exe"}) ASSERT_TRUE(base::WritePrivate(dir / f, "x"));
  struct Case {
    std::string exe, want;  // want: the path, or "!" and the error
  };
  std::vector<Case> cases = {
      {d + "/ombix-app.exe", d + "/ombix-app.exe"},
      {d + "/ombix-app-cli.exe", d + "/ombix-app.exe"},
      {d + "/OMBIX-APP-CLI.EXE", d + "/OMBIX-APP.exe"},
      {d + "/ombix-app-cli", d + "/ombix-app"},
      {d + "/other-cli.exe", "!the login item starts the helper itself, not other-cli.exe"},
      {"ombix-app.exe", "!the executable path must be absolute"},
      {"/tmpdir/x y/ombix-app.exe",
       "!the helper is running from a temporary folder (/tmpdir/x y); extract the download into a folder of its own "
       "and open it from there"},
  };
  for (const Case& c : cases) {
    // "/tmpdir" need not exist: the temporary check compares text and comes before the look at the
    // disk.
    auto got = Target("windows", c.exe, "/tmpdir");
    // An absolute path cannot begin with "!", so a path and an error are never mistaken for each
    // other.
    std::string text = got ? *got : "!" + got.error().Text();
    EXPECT_EQ(text, c.want) << c.exe;
  }
}

}  // namespace
}  // namespace ombix::autostart
