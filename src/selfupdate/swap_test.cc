/*
 * Follows a release from its zip to the program folder and back: the zip becomes a Plan, Apply
 * puts it in place, Rollback takes it back and Cleanup clears the leftovers. Planning runs on real
 * zips in temporary folders. Most swaps run on FakeFS, which can mark a file as running, so that
 * it cannot be removed, and can make one chosen operation fail; the last two tests go to the disk
 * through OSFS. The contents are short marks such as A-app and B-app, so a look at the folder
 * tells which version stands under which name.
 */
#include "selfupdate/swap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/fileio.h"
#include "base/files.h"
#include "selfupdate/fakefs_testutil.h"
#include "support.h"
#include "zipwriter.h"

namespace ombix::selfupdate {
namespace {

using ::testing::HasSubstr;
using ombix::testing::TempDir;
using ombix::testing::ZipItem;
using testing::FakeFS;

using Names = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

// Each row zips some entries, plans them for a program of the given name, and expects either the
// planned files in order or an error text.
TEST(PlanFromZip, ChoosesFilesBesideTheProgram) {
  struct Case {
    const char* what;
    std::vector<ZipItem> zip;
    std::string exe;                   // the running program's file name
    std::vector<std::string> present;  // files already in the folder
    Names want;                        // the planned files, or empty with err
    std::string err;
  };
  auto f = [](std::string n, std::string d) { return ZipItem::File(std::move(n), std::move(d)); };
  // The running program takes the entry of its own name, else the first main program found. So
  // zorbel.exe, with no entry of its own, gets the bytes A of ombix-app.exe, and that entry is
  // then used up and not planned a second time. The current twin is planned even where it is
  // missing on disk, while zorbel-cli.exe is planned only when it already stands in the folder.
  // For names, "x\..\ombix-app.exe" cleans to "ombix-app.exe" and counts, but "bin/ombix-app.exe"
  // keeps its slash and is skipped. The declared size 209715201 is one byte over kMaxProgramFile.
  const std::vector<Case> cases = {
      {"program and twin", {f("ombix-app.exe", "A"), f("ombix-app-cli.exe", "C")}, "ombix-app.exe", {},
       {{"ombix-app.exe", "A"}, {"ombix-app-cli.exe", "C"}}, ""},
      {"oldest name fed the current bytes; its twin only when it stands",
       {f("ombix-app.exe", "A"), f("ombix-app-cli.exe", "C"), f("zorbel-cli.exe", "Z")}, "zorbel.exe", {},
       {{"zorbel.exe", "A"}, {"ombix-app-cli.exe", "C"}}, ""},
      {"oldest twin refreshed", {f("ombix-app.exe", "A"), f("zorbel-cli.exe", "Z")}, "zorbel.exe",
       {"zorbel-cli.exe"}, {{"zorbel.exe", "A"}, {"zorbel-cli.exe", "Z"}}, ""},
      {"own name in the zip wins", {f("ombix-app.exe", "A"), f("ombix-arvel.exe", "V")}, "ombix-arvel.exe", {},
       {{"ombix-arvel.exe", "V"}, {"ombix-app.exe", "A"}}, ""},
      {"own name in another case is not written twice", {f("ombix-app.exe", "A")}, "Ombix-App.exe", {},
       {{"Ombix-App.exe", "A"}}, ""},
      {"names normalised", {f("x\\..\\ombix-app.exe", "A"), f("./ombix-app-cli.exe", "C")}, "ombix-app.exe", {},
       {{"ombix-app.exe", "A"}, {"ombix-app-cli.exe", "C"}}, ""},
      {"only inside a folder", {f("bin/ombix-app.exe", "A")}, "ombix-app.exe", {}, {},
       "the update does not contain the helper for this system"},
      {"case differs", {f("OMBIX-APP.EXE", "A")}, "ombix-app.exe", {}, {},
       "the update does not contain the helper for this system"},
      {"link entry", {ZipItem::Link("ombix-app.exe", "/bin/sh")}, "ombix-app.exe", {}, {},
       "the update does not contain the helper for this system"},
      {"twice after normalising", {f("ombix-app.exe", "A"), f("./ombix-app.exe", "B")}, "ombix-app.exe", {}, {},
       "the update names ombix-app.exe twice"},
      {"empty", {f("ombix-app.exe", "")}, "ombix-app.exe", {}, {}, "ombix-app.exe in the update has a bad size"},
      {"declared too large", {[&] { auto i = f("ombix-app.exe", "A"); i.declaredSize = 209715201; return i; }()},
       "ombix-app.exe", {}, {}, "ombix-app.exe in the update is too large"},
      {"bad checksum", {[&] { auto i = f("ombix-app.exe", "AAAA"); i.crc = 1; return i; }()}, "ombix-app.exe", {}, {},
       "ombix-app.exe in the update is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string prog = tmp / "prog";
    ASSERT_TRUE(base::MakePrivateDirs(prog));
    // Planning looks at the real folder to decide on the older names, so these have to exist
    // before PlanFromZip is called.
    for (const auto& p : c.present) ASSERT_TRUE(base::WritePrivate(base::JoinPath(prog, p), "old"));
    std::string zip = tmp / "release.zip";
    ASSERT_TRUE(ombix::testing::WriteZip(zip, c.zip));
    auto plan = PlanFromZip(zip, "1.2.3", base::JoinPath(prog, c.exe), "windows");
    if (!c.err.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_THAT(plan.error().Text(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->Version, "1.2.3");
    Names got;
    // The order is compared as well: the running program has to come first, because a roll-back
    // restores the first file before the others.
    for (const File& file : plan->Files) {
      EXPECT_EQ(DirOf(file.Target), prog);
      got.emplace_back(BaseOf(file.Target), file.Data);
    }
    EXPECT_EQ(got, c.want);
  }
  TempDir tmp;
  ASSERT_TRUE(base::WritePrivate(tmp / "junk.zip", "not a zip"));
  auto bad = PlanFromZip(tmp / "junk.zip", "1", tmp / "ombix-app.exe", "windows");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("the update is not a readable zip: "));
}

const std::string kDir = "/p";
const std::string kApp = "/p/ombix-app.exe";
const std::string kCli = "/p/ombix-app-cli.exe";

// A plan with true sums: made through a zip as the program makes it.
Plan realPlanB() {
  // The plan holds the program bytes themselves, so the zip may vanish with this folder when the
  // function returns.
  TempDir tmp;
  EXPECT_TRUE(ombix::testing::WriteZip(
      tmp / "r.zip", {ZipItem::File("ombix-app.exe", "B-app"), ZipItem::File("ombix-app-cli.exe", "B-cli")}));
  auto p = PlanFromZip(tmp / "r.zip", "2", kApp, "windows");
  EXPECT_TRUE(p);
  return *p;
}

// The folder before an update: version A, with its main program running, and a file of the user's
// that no step may touch.
FakeFS withA() {
  FakeFS fs;
  fs.Put(kApp, "A-app");
  fs.Put(kCli, "A-cli");
  fs.Put("/p/notes.txt", "keep");
  fs.SetRunning(kApp, true);
  return fs;
}

TEST(Apply, SwapsBesideTheRunningProgramAndRollsBack) {
  FakeFS fs = withA();
  Plan plan = realPlanB();
  std::vector<Swapped> recorded;
  std::map<std::string, std::string> atRecord;
  // The recorder copies the folder at the moment it is called, which is the only way to see the
  // state between staging and the first swap.
  auto done = Apply(fs, &plan, [&](const std::vector<Swapped>& files) {
    recorded = files;
    atRecord = fs.Files(kDir);
    return base::Status{};
  });
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ((*done)[0].Path, kApp);
  EXPECT_TRUE((*done)[0].HadPrevious);
  EXPECT_EQ(recorded.size(), 2u);
  // The record is taken with everything staged and nothing replaced.
  EXPECT_EQ(atRecord["ombix-app.exe"], "A-app");
  EXPECT_EQ(atRecord["ombix-app.exe.new"], "B-app");
  EXPECT_EQ(atRecord["ombix-app-cli.exe.previous"], "A-cli");
  // No ".new" name is left, since each staged file was renamed over its target. The ".previous"
  // names still hold A for a roll-back.
  EXPECT_EQ(fs.Files(kDir), (std::map<std::string, std::string>{{"ombix-app.exe", "B-app"},
                                                                   {"ombix-app.exe.previous", "A-app"},
                                                                   {"ombix-app-cli.exe", "B-cli"},
                                                                   {"ombix-app-cli.exe.previous", "A-cli"},
                                                                   {"notes.txt", "keep"}}));
  fs.SetRunning(kApp, true);  // B runs now
  // For the running program, B gets the second name ".failed", then a fresh link to ".previous" is
  // made as ".new" and renamed over the target. That is why ".previous" is still there afterwards
  // and ".new" is not.
  ASSERT_TRUE(Rollback(fs, *done));
  auto after = fs.Files(kDir);
  EXPECT_EQ(after["ombix-app.exe"], "A-app");
  EXPECT_EQ(after["ombix-app.exe.failed"], "B-app");
  EXPECT_EQ(after["ombix-app.exe.previous"], "A-app");
  EXPECT_EQ(after["ombix-app-cli.exe"], "A-cli");
  EXPECT_EQ(after.count("ombix-app.exe.new"), 0u);
  // Once more, as after a roll-back that was cut off: nothing to do, no error.
  ASSERT_TRUE(Rollback(fs, *done));
  // Each target is now the same file as its ".previous", so the second run skips both. Without
  // that check it would put A under ".failed" and lose B there.
  EXPECT_EQ(fs.Files(kDir), after);
}

TEST(Apply, FailuresLeaveTheTargetsAsTheyWere) {
  struct Case {
    const char* what;
    // For a link or a rename the path is the name it starts from, not the new one.
    std::string op, path;  // the operation that fails
    bool recordFails;
    std::string err;
  };
  // The rows follow Apply from step to step. The first four fail before any target is replaced, so
  // only staged files have to go. In the last one ombix-app.exe is already B when the second
  // rename fails, and it has to be put back from its ".previous" copy.
  const std::vector<Case> cases = {
      {"staging the second", "write", kCli + ".new", false, "could not stage ombix-app-cli.exe: "},
      {"the previous copy", "link", kCli, false, "could not move ombix-app-cli.exe aside: "},
      {"an old previous copy that stays", "rename", kApp + ".previous", false, "could not clear ombix-app.exe: "},
      {"the record", "", "", true, "no room for the record"},
      {"the second rename", "rename", kCli + ".new", false, "could not put the new ombix-app-cli.exe in place: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFS fs = withA();
    fs.Put(kApp + ".previous", "Z-app");
    // The old copy cannot be removed, so keepPrevious has to rename it out of the way. The third
    // row makes just that rename fail.
    fs.SetRunning(kApp + ".previous", true);  // an older copy still runs from it
    fs.Before = [&](const std::string& op, const std::string& path) -> base::Status {
      if (op == c.op && path == c.path) return base::Error("injected");
      return {};
    };
    Plan plan = realPlanB();
    auto done = Apply(fs, &plan, [&](const std::vector<Swapped>&) -> base::Status {
      if (c.recordFails) return base::Error("no room for the record");
      return {};
    });
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Text(), HasSubstr(c.err));
    auto files = fs.Files(kDir);
    EXPECT_EQ(files["ombix-app.exe"], "A-app");
    EXPECT_EQ(files["ombix-app-cli.exe"], "A-cli");
    EXPECT_EQ(files["notes.txt"], "keep");
    // Adding the two counts shows at once that neither staged file was left behind.
    EXPECT_EQ(files.count("ombix-app.exe.new") + files.count("ombix-app-cli.exe.new"), 0u);
  }
  // A missing plan and one without files give the same error, before any file operation.
  FakeFS fs;
  EXPECT_EQ(Apply(fs, nullptr).error().Text(), "nothing to apply");
  Plan empty;
  EXPECT_EQ(Apply(fs, &empty).error().Text(), "nothing to apply");
}

TEST(Apply, StuckPreviousMovedAsideAndClearedAtNextStart) {
  FakeFS fs = withA();
  fs.Put(kApp + ".previous", "Z-app");
  fs.SetRunning(kApp + ".previous", true);
  fs.Put(kCli + ".failed", "X");
  // It ends in ".new" but belongs to none of the program names, so Cleanup has to leave it.
  fs.Put("/p/notes.txt.new", "not ours");
  Plan plan = realPlanB();
  auto done = Apply(fs, &plan);
  ASSERT_TRUE(done) << done.error().Text();
  std::string old;
  for (const auto& [name, data] : fs.Files(kDir)) {
    if (name.rfind("ombix-app.exe.previous.old-", 0) == 0) {
      old = name;
      EXPECT_EQ(data, "Z-app");
      // The prefix is 27 characters long: 13 for the program name, 9 for ".previous" and 5 for
      // ".old-". What follows is a time in nanoseconds; a count in microseconds would be about a
      // thousand times too small to pass.
      EXPECT_GT(std::stoll(name.substr(27)), 1700000000000000000);
    }
  }
  ASSERT_FALSE(old.empty());
  // Still running at the next start: left for a later one.
  std::vector<std::string> names = AllBinaries();
  // This name is in AllBinaries already. Given twice, it must not make Cleanup report the same
  // path twice.
  names.push_back("ombix-app.exe");
  // The file moved aside matches too, but its removal fails while it runs, and Cleanup lists just
  // what it really removed.
  EXPECT_EQ(Cleanup(fs, kDir, names), std::vector<std::string>{kCli + ".failed"});
  fs.SetRunning("/p/" + old, false);
  EXPECT_EQ(Cleanup(fs, kDir, names), std::vector<std::string>{"/p/" + old});
  auto files = fs.Files(kDir);
  EXPECT_EQ(files.count("ombix-app.exe.previous"), 1u);
  EXPECT_EQ(files.count("notes.txt.new"), 1u);
}

TEST(Rollback, WithoutPreviousCopies) {
  FakeFS fs = withA();
  fs.Put("/p/zorbel.exe", "new");
  fs.Put(kCli + ".failed", "older failure");
  // The put-back order for three files is 0, 2, 1: the running program, then the command-line
  // twin, then zorbel.exe.
  std::vector<Swapped> swapped = {{kApp, true}, {"/p/zorbel.exe", false}, {kCli, true}};
  // Only the first had no previous file left: it is reported, the others
  // are still taken back.
  fs.Put(kCli + ".previous", "A0-cli");
  auto r = Rollback(fs, swapped);
  ASSERT_FALSE(r);
  // A single failed step gives its text alone; several would be joined by line breaks.
  EXPECT_EQ(r.error().Text(), "ombix-app.exe has no previous version to go back to");
  auto files = fs.Files(kDir);
  EXPECT_EQ(files["ombix-app.exe"], "A-app");
  EXPECT_EQ(files.count("zorbel.exe"), 0u);
  // Nothing stood here before the swap, so going back means that the name is gone and the new file
  // is kept as ".failed".
  EXPECT_EQ(files["zorbel.exe.failed"], "new");
  EXPECT_EQ(files["ombix-app-cli.exe"], "A0-cli");
  // The older ".failed" file was cleared first, so the name now holds the file that was just taken
  // back.
  EXPECT_EQ(files["ombix-app-cli.exe.failed"], "A-cli");
}

TEST(Cleanup, NamesWithPatternCharactersOnDisk) {
  TempDir tmp;
#if defined(_WIN32)
  // "*" and "?" cannot stand in a name on Windows.
  std::string dir = tmp / "Ombix [1]";
  std::string other = tmp / "Ombix 1";  // what "[1]" would match as a pattern
#else
  std::string dir = tmp / "Ombix [1]*?";
  std::string other = tmp / "Ombix 1x";  // what "[1]*?" would match as a pattern
#endif
  ASSERT_TRUE(base::MakePrivateDirs(dir));
  ASSERT_TRUE(base::MakePrivateDirs(other));
  // Read as a pattern, "a[1].exe" would match a1.exe and miss the file really called that. Cleanup
  // compares plain text, so "a1.exe.new" has to stay. The ".old-5" name counts because ".old-" may
  // stand anywhere after the program name.
  for (const char* n : {"a[1].exe.new", "a[1].exe.failed", "a[1].exe.previous", "a[1].exe.previous.old-5",
                        "a1.exe.new", "a[1].exe"}) {
    ASSERT_TRUE(base::WritePrivate(base::JoinPath(dir, n), "x"));
  }
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(other, "a[1].exe.new"), "x"));
  OSFS fs;
  auto removed = Cleanup(fs, dir, {"a[1].exe"});
  // A folder listing has no promised order, so the paths are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{base::JoinPath(dir, "a[1].exe.failed"),
                                               base::JoinPath(dir, "a[1].exe.new"),
                                               base::JoinPath(dir, "a[1].exe.previous.old-5")}));
  EXPECT_TRUE(base::FileExists(base::JoinPath(dir, "a[1].exe.previous")));
  EXPECT_TRUE(base::FileExists(base::JoinPath(dir, "a1.exe.new")));
  EXPECT_TRUE(base::FileExists(base::JoinPath(other, "a[1].exe.new")));
}


// The program in a user profile named in Persian: the zip read, the swap on
// disk, its roll-back and the clean-up after it all reach the files under
// that very name.
TEST(Apply, OnDiskUnderAFolderBeyondASCII) {
  TempDir tmp;
  // The escapes give the name as UTF-8 bytes, whatever the encoding of the source. The slash also
  // ends the last escape: a hex digit in its place would be read as part of it.
  std::string dir = tmp / "\xd8\xb9\xd9\x84\xdb\x8c/Ombix";
  ASSERT_TRUE(base::MakePrivateDirs(dir));
  std::string app = base::JoinPath(dir, "ombix-app.exe");
  std::string cli = base::JoinPath(dir, "ombix-app-cli.exe");
  ASSERT_TRUE(base::WritePrivate(app, "A-app"));
  ASSERT_TRUE(base::WritePrivate(cli, "A-cli"));
  std::string zip = base::JoinPath(dir, "release.zip");
  ASSERT_TRUE(ombix::testing::WriteZip(
      zip, {ZipItem::File("ombix-app.exe", "B-app"), ZipItem::File("ombix-app-cli.exe", "B-cli")}));
  auto plan = PlanFromZip(zip, "2", app, "windows");
  ASSERT_TRUE(plan) << plan.error().Text();
  // The zip lies in the program folder itself and would otherwise turn up in the listing at the
  // end.
  ASSERT_TRUE(base::RemoveFile(zip));
  OSFS fs;
  auto done = Apply(fs, &*plan);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*base::ReadFile(app), "B-app");
  EXPECT_EQ(*base::ReadFile(cli), "B-cli");
  EXPECT_EQ(*base::ReadFile(app + ".previous"), "A-app");
  ASSERT_TRUE(Rollback(fs, *done));
  EXPECT_EQ(*base::ReadFile(app), "A-app");
  EXPECT_EQ(*base::ReadFile(cli), "A-cli");
  auto removed = Cleanup(fs, dir, {"ombix-app.exe", "ombix-app-cli.exe"});
  std::sort(removed.begin(), removed.end());
  // The twin sorts first because "-" comes before "." in ASCII.
  EXPECT_EQ(removed, (std::vector<std::string>{cli + ".failed", app + ".failed"}));
  auto names = fs.List(dir);
  ASSERT_TRUE(names) << names.error().Text();
  std::sort(names->begin(), names->end());
  // After a swap, a roll-back and a clean-up, the folder holds the two programs and their
  // ".previous" copies, and nothing else.
  EXPECT_EQ(*names, (std::vector<std::string>{"ombix-app-cli.exe", "ombix-app-cli.exe.previous", "ombix-app.exe",
                                              "ombix-app.exe.previous"}));
}

}  // namespace
}  // namespace ombix::selfupdate
