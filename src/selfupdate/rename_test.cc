/*
 * Checks the names, the decision and the file work of the rename without touching a real disk. The
 * first two tests are tables over functions that use no files. The others share a fixture with a
 * FakeFS holding the folder /p; they put files there, call CopyAs, CopyTwin or RemoveOld and
 * compare what Files lists afterwards. FakeFS calls its Before hook with the name and path of an
 * operation, and an error from the hook makes that operation fail, which is how single steps are
 * broken.
 */
#include "selfupdate/rename.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfupdate/fakefs_testutil.h"

namespace ombix::selfupdate {
namespace {

using testing::FakeFS;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using enum RenameOutcome;

TEST(NewName, OlderNamesOnlyWhateverTheirCase) {
  // The last rows guard the whole-name match: a ".previous" suffix makes another name, and an
  // older name counts only as the last element, not as a folder.
  struct {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/opt/Ombix/Ombix-Arvel.EXE", "ombix-app.exe"},
      {"zorbel.exe", "ombix-app.exe"},
      {"/x/ombix-arvel-cli.exe", "ombix-app-cli.exe"},
      {"/x/ZORBEL-CLI.exe", "ombix-app-cli.exe"},
      {"/x/ombix-arvel", "ombix-app"},
      {"/x/zorbel", "ombix-app"},
      {"/x/ombix-app.exe", std::nullopt},
      {"/x/ombix-arvel.exe.previous", std::nullopt},
      {"/zorbel.exe/other.exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NewName(c.path), c.want) << c.path;
}

TEST(DecideRename, FirstMatchingRuleWins) {
  // Rows that show precedence also set the flags of later rules: Ombix-Arvel.exe has underAgent
  // and failedBefore both true and still expects kKeep. The zorbel.exe row sets renamedStart and
  // expects kMove, since that flag is looked at only for a program already under the current name.
  struct Case {
    const char* exe;
    bool writable, notProving, trial;
    const char* supervisor;
    bool underAgent, failedBefore, renamedStart;
    RenameOutcome outcome;
    const char* reason;
  } cases[] = {
      // A trial start keeps every name, even when nothing else would.
      {"/p/ombix-arvel.exe", false, false, true, "login item", true, true, true, kKeep,
       "a trial start under the login item"},
      {"/p/ombix-app.exe", true, true, true, "", false, false, false, kKeep, "a trial start under the its supervisor"},
      {"/p/ombix-arvel.exe", false, false, false, "login item", false, false, false, kKeep,
       "an update of this version is still proving itself"},
      {"/p/ombix-arvel.exe", false, true, false, "login item", false, false, false, kKeep,
       "the helper's folder cannot be written to"},
      {"/p/zorbel-cli.exe", true, true, false, "login item", false, false, false, kKeep,
       "the command-line twin keeps its name (a harness may be registered with it)"},
      {"/p/Ombix-Arvel.exe", true, true, false, "login item", true, true, false, kKeep,
       "the rename failed here before; it is not tried again by itself"},
      {"/p/ombix-arvel.exe", true, true, false, "login item", true, false, false, kCopyOnly, ""},
      {"/p/zorbel.exe", true, true, false, "login item", false, false, true, kMove, ""},
      {"/p/zorbel", true, true, false, "login item", false, false, false, kMove, ""},
      {"/p/my-helper.exe", true, true, false, "login item", false, false, false, kKeep,
       "a helper renamed by the person keeps its name"},
      {"/p/ombix-app-cli.exe", true, true, false, "login item", false, false, false, kKeep,
       "a helper renamed by the person keeps its name"},
      {"/p/OMBIX-APP.EXE", true, true, false, "login item", false, false, true, kKeep, "the old names go at a later start"},
      {"/p/ombix-app.exe", true, true, false, "login item", true, true, false, kRemoveOld, ""},
      {"/p/ombix-app", true, true, false, "login item", false, false, false, kRemoveOld, ""},
  };
  for (const auto& c : cases) {
    RenameDecision d =
        DecideRename(c.exe, c.writable, c.notProving, c.trial, c.supervisor, c.underAgent, c.failedBefore, c.renamedStart);
    EXPECT_EQ(d.Outcome, c.outcome) << c.exe << " " << c.reason;
    EXPECT_EQ(d.Reason, c.reason) << c.exe;
  }
}

class RenameFiles : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so no files carry over.
  void SetUp() override { fs.AddDir("/p"); }
  FakeFS fs;
};

TEST_F(RenameFiles, TheCopyGoesThroughItsNewFileAndSurvivesAPowerCut) {
  fs.Put("/p/ombix-arvel.exe", "program A");
  // A leftover of an interrupted copy; its text must not end up in the target.
  fs.Put("/p/ombix-app.exe.new", "half a copy from before");
  auto copy = CopyAs(fs, "/p/ombix-arvel.exe", "ombix-app.exe");
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(*copy, "/p/ombix-app.exe");
  // Comparing the whole folder also shows that the .new file is gone and that the source stays.
  EXPECT_EQ(fs.Files("/p"), (std::map<std::string, std::string>{{"ombix-app.exe", "program A"},
                                                                 {"ombix-arvel.exe", "program A"}}));
  // The power goes right after: the copy is on disk, since the login item
  // is pointed at it next.
  fs.Cut();
  // The check reads the FakeFS that Durable gives, not fs itself: a renamed file whose folder was
  // never flushed is the loss it looks for.
  FakeFS after = fs.Durable();
  EXPECT_EQ(after.Files("/p").count("ombix-app.exe"), 1u);

  // A target that holds the bytes already is left as it is.
  FakeFS again;
  again.AddDir("/p");
  again.Put("/p/ombix-arvel.exe", "program A");
  again.Put("/p/ombix-app.exe", "program A");
  std::vector<std::string> seen;
  again.Before = [&](const std::string& op, const std::string&) -> base::Status {
    seen.push_back(op);
    return base::Ok();
  };
  ASSERT_TRUE(CopyAs(again, "/p/ombix-arvel.exe", "ombix-app.exe").has_value());
  // Reads are expected, since copyBytes compares the target first; a write or rename would mean
  // that this shortcut was missed.
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::AnyOf("write", "rename"))));
}

TEST_F(RenameFiles, EachFailingStepSaysWhichAndLeavesNoNewFile) {
  fs.Put("/p/ombix-arvel.exe", "program A");
  fs.Put("/p/ombix-app.exe", "an older program");
  // The sync row must stay last. It fails after the rename, so the target then holds "program A";
  // a later row would find equal bytes, return early and never reach its failing step. The read
  // row expects the mismatch text, since copyBytes treats a failed read-back like differing bytes.
  struct {
    const char* op;
    const char* path;
    const char* want;
  } cases[] = {
      {"write", "/p/ombix-app.exe.new", "could not write ombix-app.exe: no room"},
      {"read", "/p/ombix-app.exe.new", "the copy ombix-app.exe does not match the running helper"},
      {"rename", "/p/ombix-app.exe.new", "could not put ombix-app.exe in place: no room"},
      {"sync", "/p", "could not flush the folder of ombix-app.exe: no room"},
  };
  for (const auto& c : cases) {
    // Breaks one operation on one path only, so that reading the source and removing the .new file
    // still work.
    fs.Before = [&](const std::string& op, const std::string& path) -> base::Status {
      if (op == c.op && path == c.path) return base::Error("no room");
      return base::Ok();
    };
    auto copy = CopyAs(fs, "/p/ombix-arvel.exe", "ombix-app.exe");
    ASSERT_FALSE(copy.has_value()) << c.op;
    EXPECT_EQ(copy.error().Text(), c.want);
    fs.Before = nullptr;
    EXPECT_EQ(fs.Files("/p").count("ombix-app.exe.new"), 0u) << c.op;
    // A write, read-back or rename that fails must leave the old target; by the time the sync
    // fails it has been replaced.
    if (std::string(c.op) != "sync") {
      EXPECT_EQ(fs.Files("/p")["ombix-app.exe"], "an older program") << c.op;
    }
  }
  auto missing = CopyAs(fs, "/p/zorbel.exe", "ombix-app.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("could not read the running helper: "));
}

TEST_F(RenameFiles, TheTwinIsCopiedFromTheFirstOlderOneAndTheOlderOnesStay) {
  fs.Put("/p/ombix-arvel-cli.exe", "twin A");
  fs.Put("/p/zorbel-cli.exe", "twin Z");
  ASSERT_TRUE(CopyTwin(fs, "/p"));
  EXPECT_EQ(fs.Files("/p"), (std::map<std::string, std::string>{{"ombix-app-cli.exe", "twin A"},
                                                                 {"ombix-arvel-cli.exe", "twin A"},
                                                                 {"zorbel-cli.exe", "twin Z"}}));
  // One under the current name stays as it is.
  fs.Put("/p/ombix-app-cli.exe", "newer twin");
  ASSERT_TRUE(CopyTwin(fs, "/p"));
  EXPECT_EQ(fs.Files("/p")["ombix-app-cli.exe"], "newer twin");

  // With the first older name missing, the second is taken.
  FakeFS zorbelOnly;
  zorbelOnly.AddDir("/q");
  zorbelOnly.Put("/q/zorbel-cli.exe", "twin Z");
  ASSERT_TRUE(CopyTwin(zorbelOnly, "/q"));
  EXPECT_EQ(zorbelOnly.Files("/q")["ombix-app-cli.exe"], "twin Z");
  FakeFS none;
  none.AddDir("/r");
  ASSERT_TRUE(CopyTwin(none, "/r"));
  EXPECT_TRUE(none.Files("/r").empty());
  // A twin that cannot be read is the error.
  ASSERT_TRUE(zorbelOnly.Remove("/q/ombix-app-cli.exe"));
  // The copy was removed first: with it there, CopyTwin would return before reading anything.
  zorbelOnly.Before = [](const std::string& op, const std::string& path) -> base::Status {
    if (op == "read" && path == "/q/zorbel-cli.exe") return base::Error("read zorbel-cli.exe: denied");
    return base::Ok();
  };
  base::Status st = CopyTwin(zorbelOnly, "/q");
  ASSERT_FALSE(st);
  // The text comes through unchanged; CopyTwin puts no words of its own before a read error, as
  // CopyAs does.
  EXPECT_EQ(st.error().Text(), "read zorbel-cli.exe: denied");
}

TEST_F(RenameFiles, RemoveOldTakesTheWindowedProgramsWithTheirLeftoversOnly) {
  // Eleven names: seven belong to the older windowed programs and must go; the two older twins and
  // the two current files must stay.
  for (const char* name : {"ombix-arvel.exe", "ombix-arvel.exe.previous", "ombix-arvel.exe.new", "ombix-arvel.exe.failed",
                           "ombix-arvel.exe.old-1767225600000000000", "zorbel.exe", "zorbel.exe.previous",
                           "ombix-arvel-cli.exe", "zorbel-cli.exe", "ombix-app.exe", "ombix-app.exe.previous"}) {
    fs.Put(std::string("/p/") + name, name);
  }
  std::vector<std::string> removed = RemoveOld(fs, "/p", "windows", false);
  EXPECT_THAT(removed, UnorderedElementsAre("/p/ombix-arvel.exe", "/p/ombix-arvel.exe.previous", "/p/ombix-arvel.exe.new",
                                            "/p/ombix-arvel.exe.failed", "/p/ombix-arvel.exe.old-1767225600000000000",
                                            "/p/zorbel.exe", "/p/zorbel.exe.previous"));
  std::vector<std::string> left;
  for (const auto& [name, bytes] : fs.Files("/p")) left.push_back(name);
  // Files lists by name in sorted order, so ElementsAre can be exact, while the order of removal
  // above is left open.
  EXPECT_THAT(left, ElementsAre("ombix-app.exe", "ombix-app.exe.previous", "ombix-arvel-cli.exe", "zorbel-cli.exe"));

  // A folder under an older name is not a program file.
  fs.AddDir("/p/zorbel.exe");
  // Stat finds the folder, but it is not Regular, so it is neither removed nor reported.
  EXPECT_TRUE(RemoveOld(fs, "/p", "windows", false).empty());
}

}  // namespace
}  // namespace ombix::selfupdate
