/*
 * Tests the kx command from its words down to its files, together with the helpers it leans on:
 * the folder list, the approvals and answers, the reading of the host's folder check, and the
 * probe of the running helper. The KXFiles fixture runs whole commands through kxCommandWith with
 * a table in place of the agent host; the other tests call the functions directly. Files lie in
 * temporary folders. The probe test talks to a fake helper, which it finds through a bridge file
 * as the real command does.
 */
#include "cmd/kxcommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "base/files.h"
#include "platform/environment.h"
#include "base/json.h"
#include "cmd/kxfoldercheck.h"
#include "cmd/kxstate.h"
#include "mcp/harness_testutil.h"
#include "support.h"

namespace ombix::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Holds one state folder and a pretend host for each test. dir_ is not created here: the command
// makes it, or a test that writes files first does so itself. The order of the fields matters,
// since root_ is built from tmp_ and dir_ from root_.
class KXFiles : public ::testing::Test {
 protected:

  // Runs the command with a folder check that answers from hosts_ (a folder
  // it does not know is refused) and records what it was asked.
  base::Status kx(std::vector<std::string> args) {
    // Emptied at each run, so out_ holds the text of the last command alone.
    out_.str("");
    return kxCommandWith(dir_, args, out_, [this](const std::string& folder) -> base::Result<folderCheck> {
      // Recorded before the lookup, so a test can see in which form the folder reached the check,
      // even when it is refused.
      asked_.push_back(folder);
      auto it = hosts_.find(folder);
      if (it == hosts_.end()) return folderCheck{"", "the host refuses " + folder};
      return folderCheck{it->second, ""};
    });
  }
  // A file that was never written reads as "(none)", which tells it apart from an empty list, "[]"
  // and a newline.
  std::string folders() { return base::ReadFile(dir_ + "/folders.json").value_or("(none)"); }
  // A folder as the command names it once it made it absolute: in the
  // system's own spelling (backslashes on Windows).
  static std::string native(const std::string& path) { return base::PathText(base::FsPath(path).lexically_normal()); }

  ombix::testing::TempDir tmp_;
  std::string root_ = tmp_.path(), dir_ = root_ + "/Ombix App/kx";
  std::ostringstream out_;
  std::map<std::string, std::string> hosts_;
  std::vector<std::string> asked_;
};

TEST_F(KXFiles, TheFolderListIsSortedIndentedAndReadBackInItsOrder) {
  EXPECT_EQ(foldersText({}), "[]\n");
  // The order is by byte value, not by alphabet: "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(foldersText({"/b", "/a", "/B"}), "[\n  \"/B\",\n  \"/a\",\n  \"/b\"\n]\n");

  ASSERT_TRUE(base::MakePrivateDirs(dir_));
  // Another writer's order is kept and empty entries are dropped; anything
  // but a list of texts reads as no folders.
  const std::pair<std::string, std::vector<std::string>> reads[] = {
      {R"(["/z", "", "/a"])", {"/z", "/a"}},
      {"[]", {}},
      {"not json", {}},
      {R"({"/a":1})", {}},
      {R"(["/a", 3])", {}},
  };
  for (const auto& [text, want] : reads) {
    ASSERT_TRUE(base::WritePrivate(dir_ + "/folders.json", text));
    EXPECT_EQ(readFolders(dir_), want) << text;
  }
  fs::remove(dir_ + "/folders.json");
  EXPECT_TRUE(readFolders(dir_).empty());

  // Given as q, p and stored as p, q: the writer sorts, while readFolders above keeps the order it
  // finds.
  ASSERT_TRUE(writeFolders(dir_, {"/q", "/p"}));
  EXPECT_EQ(folders(), "[\n  \"/p\",\n  \"/q\"\n]\n");
  if (auto mode = ombix::testing::PosixMode(dir_ + "/folders.json")) {
    EXPECT_EQ(*mode, 0600u);
  }
  // The list must be the only file left, with no temporary one from the write beside it.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "folders.json");
}

TEST_F(KXFiles, AddStoresTheHostsPathOnceAndRemoveMatchesCaseAndLinks) {
  std::string real = root_ + "/Projects/Tower";
  fs::create_directories(real);
  fs::create_directory_symlink(real, root_ + "/link");
  // The pretend host resolves the link itself, so the link and the real folder both lead to one
  // stored path.
  hosts_[root_ + "/link"] = real;
  hosts_[real] = real;
  hosts_[root_ + "/other"] = root_ + "/other";

  // The check gets the folder made absolute; the host's answer is stored.
  fs::path was = fs::current_path();
  // A relative folder depends on the working folder, which the whole process shares. It is put
  // back before the first assertion, so a failure there can't leave the later tests in root_.
  fs::current_path(root_);
  auto relative = kx({"folders", "add", "./x/../link/"});
  fs::current_path(was);
  ASSERT_TRUE(relative) << relative.error().Text();
  // "./x/../link/" arrives as root_/link: x does not exist and is dropped from the text alone, and
  // the link is still unresolved.
  EXPECT_EQ(asked_.back(), root_ + "/link");
  EXPECT_EQ(out_.str(), "Added. Remote sessions may now work in " + real + " (commands still wait for a yes).\n");
  ASSERT_TRUE(kx({"folders", "add", real}));
  EXPECT_EQ(out_.str(), "Already a coding folder: " + real + "\n");
  ASSERT_TRUE(kx({"folders", "add", root_ + "/other"}));
  // "Projects" stands before "other" because capitals have the lower byte values.
  EXPECT_EQ(folders(), "[\n  \"" + real + "\",\n  \"" + root_ + "/other\"\n]\n");
  ASSERT_TRUE(kx({"folders"}));
  EXPECT_EQ(out_.str(), real + "\n" + root_ + "/other\n");

  // A refusal is the error as the host wrote it; nothing is stored.
  auto refused = kx({"folders", "add", "/nowhere"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the host refuses /nowhere");

  // Removal through the link, and in other letter case.
  ASSERT_TRUE(kx({"folders", "remove", root_ + "/link"}));
  EXPECT_EQ(out_.str(), "Removed " + real + " - its sessions stop at their next step.\n");
  // The entry went with the removal through the link, so its own path is now unknown, although the
  // folder still exists on the disk.
  auto missing = kx({"folders", "remove", real});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), real + " is not one of this computer's coding folders (ombix-app kx folders list)");
  // Neither spelling of this folder exists on the disk, so no link can be resolved and only the
  // comparison without letter case can find it.
  std::string upper = root_ + "/OTHER";
  ASSERT_TRUE(kx({"folders", "remove", upper}));
  EXPECT_EQ(out_.str(), "Removed " + root_ + "/other - its sessions stop at their next step.\n");
  EXPECT_EQ(folders(), "[]\n");
  ASSERT_TRUE(kx({"folders", "list"}));
  EXPECT_EQ(out_.str(), "No coding folders yet. Add one with: ombix-app kx folders add <folder>\n");
}

TEST_F(KXFiles, RemovalFoldsCaseBeyondASCII) {
  ASSERT_TRUE(base::MakePrivateDirs(dir_));
  const std::string keep = native(root_ + "/keep");
  // These folders are never created, so case folding alone has to match them, also for letters
  // outside ASCII. The second entry shows that a removal leaves the others in place.
  ASSERT_TRUE(writeFolders(
      dir_, {native(root_ + "/home/\xc3\x89mile/\xce\xa3\xcf\x87\xce\xad\xce\xb4\xce\xb9\xce\xbf"), keep}));
  ASSERT_TRUE(kx({"folders", "remove", root_ + "/HOME/\xc3\xa9MILE/\xcf\x83\xcf\x87\xce\xad\xce\xb4\xce\xb9\xce\xbf"}));
  EXPECT_EQ(folders(), foldersText({keep}));
}

TEST_F(KXFiles, AHostAnswerThatIsNoAbsolutePathIsAnError) {
  for (const std::string& answer : {std::string(""), std::string("relative/path")}) {
    // The key has to be the absolute form that the command passes on; with another spelling the
    // host would refuse the folder and the test would see the wrong error.
    hosts_[native(root_ + "/p")] = answer;
    auto st = kx({"folders", "add", root_ + "/p"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "the remote coding host gave no path for this folder");
  }
  // The file was never written: the bad path is turned down before the list is touched.
  EXPECT_EQ(folders(), "(none)");
}

TEST(KXApprovals, QuestionsAndAnswersAreReadAsTheHostWritesThem) {
  // Key names match in any letter case ("Questions", "CALL"), unknown keys such as "extra" are
  // passed over, and a null tool is accepted. The answer for "gone", which names no question, does
  // no harm.
  auto a = parseApprovals(R"({"Questions":{
      "q1":{"CALL":"c1","tool":"bash","Command":"ls","cwd":"/w","deadline":1700000000,"extra":[1]},
      "q2":{"call":"c2","tool":null},
      "q3":{}},
    "answers":{"q2":null,"gone":true}})");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->Questions.size(), 3u);
  const question& q1 = a->Questions.at("q1");
  EXPECT_EQ(q1.Call, "c1");
  EXPECT_EQ(q1.Tool, "bash");
  EXPECT_EQ(q1.Command, "ls");
  EXPECT_EQ(q1.Cwd, "/w");
  EXPECT_EQ(q1.Deadline, 1700000000);
  // An entry in "answers", even null, answers its question.
  auto waiting = a->Waiting();
  // Of three questions q2 has its answer, which leaves q1 and q3; even the empty q3 counts as
  // waiting.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].first, "q1");
  EXPECT_EQ(waiting[1].first, "q3");

  EXPECT_TRUE(parseApprovals("{}"));
  // One value of the wrong type fails the whole text, not just its question. An empty text and an
  // unclosed object fail as well.
  for (const char* bad : {"", "[]", R"({"questions":[]})", R"({"answers":"x"})", R"({"questions":{"q":1}})",
                          R"({"questions":{"q":{"tool":3}}})", R"({"questions":{"q":{"deadline":1.5}}})",
                          R"({"questions":{"q":{"deadline":"5"}}})", R"({"questions":{})"}) {
    EXPECT_FALSE(parseApprovals(bad)) << bad;
  }
}

TEST(KXApprovals, AnAnswerIsRenamedIntoPlaceUnderSixteenHexDigits) {
  ombix::testing::TempDir tmp;
  const std::string* d = &tmp.path();
  // The quotes in this call id must come out escaped in the stored JSON and must not reach the
  // file name.
  auto first = writeAnswer(*d, "call \"1\"", true);
  auto second = writeAnswer(*d, "c2", false);
  ASSERT_TRUE(first && second);
  // Each answer gets its own name, so a second one does not overwrite the first before it is read.
  EXPECT_NE(*first, *second);
  // (GoogleTest's own regular expressions on Windows know no classes.)
  EXPECT_TRUE(std::regex_match(*first, std::regex(".*/answers/[0-9a-f]{16}\\.json"))) << *first;
  EXPECT_EQ(base::ReadFile(*first).value_or(""), R"({"allow":true,"call":"call \"1\""})");
  EXPECT_EQ(base::ReadFile(*second).value_or(""), R"({"allow":false,"call":"c2"})");
  if (auto mode = ombix::testing::PosixMode(*d + "/answers")) {
    EXPECT_EQ(*mode, 0700u);
  }
  if (auto mode = ombix::testing::PosixMode(*first)) {
    EXPECT_EQ(*mode, 0600u);
  }
  int files = 0;
  for (const auto& e : fs::directory_iterator(*d + "/answers")) {
    ++files;
    EXPECT_NE(e.path().filename().string()[0], '.');  // no half-written answer left
  }
  EXPECT_EQ(files, 2);
}

// Builds the outcome of a program that ended by itself; Signal keeps its default.
platform::Outcome exited(int code, std::string out, std::string err = "") {
  platform::Outcome o;
  o.ExitCode = code;
  o.Stdout = std::move(out);
  o.Stderr = std::move(err);
  return o;
}

TEST(KXFolderCheck, TheHostsExitAndOutputSayWhatTheFolderIs) {
  // The blank in dir and the quote in folder force both to be quoted in the suggested command,
  // while the program's path stays bare.
  const std::string dir = "/home/u/.local/Ombix App/kx", program = "/c/kx/1.0/bin/kx-host.exe", folder = "/w/it's";
  const std::string why =
      ". To see why, run: KX_HOST_STATE='/home/u/.local/Ombix App/kx' /c/kx/1.0/bin/kx-host.exe check-folder "
      "'/w/it'\\''s'";
  platform::Outcome signalled;
  signalled.Signal = 9;
  // A non-empty error means that the check itself must fail; otherwise path and refusal are
  // compared.
  struct Case {
    base::Result<platform::Outcome> run;
    std::string path, refusal, error;
  };
  // Exit 0 makes the trimmed output the path, and exit 1 makes it the refusal. With exit 1 and
  // blank output the error text is used: control characters are dropped, lines left blank are
  // skipped and the first two remain, so "third" is missing. Any other exit code, a signal or a
  // failed start is an error, whatever was printed.
  const Case cases[] = {
      {exited(0, " /w/real \n"), "/w/real", "", ""},
      {exited(0, ""), "", "", ""},  // the caller finds no path
      {exited(1, "\tnot a project folder\n"), "", "not a project folder", ""},
      {exited(1, "bidi \xe2\x80\x8f trick\x1b[2J"), "", "bidi \\u{200f} trick\\u{1b}[2J", ""},
      {exited(1, " \n", "\n  first \x1b[31mred\x1b[0m \r\n\n\x07\nsecond\nthird\n"), "", "",
       "kx-host exited 1 with no answer: first [31mred[0m / second" + why},
      {exited(1, "", " \n"), "", "", "kx-host exited 1 with no answer and no error output" + why},
      {exited(2, "/w/real"), "", "", "could not check the folder: exit status 2"},
      {signalled, "", "", "could not check the folder: signal: killed"},
      {base::Error("fork/exec: no such file"), "", "", "could not check the folder: fork/exec: no such file"},
  };
  for (const auto& c : cases) {
    auto got = checkFolderOutput(c.run, dir, program, folder);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Path, c.path);
      EXPECT_EQ(got->Refusal, c.refusal);
    }
  }
}

TEST(KXFolderCheck, ErrorLinesAreCutAndPrintable) {
  EXPECT_EQ(firstErrorLines("a\xe2\x80\x8f" "b\n\xc2\x85x"), "a\\u{200f}b / x");
  std::string flood(5000, 'e');
  EXPECT_EQ(firstErrorLines(flood + "\nmore"), std::string(300, 'e'));
  // The limit of 300 covers the joined text: 295 letters, 3 characters for " / " and the first 2
  // letters of "more".
  EXPECT_EQ(firstErrorLines(std::string(295, 'e') + "\nmore"), std::string(295, 'e') + " / mo");
}

TEST(KXFolderCheck, ShellWordsReadBackAsTheyWere) {
  // A word made only of harmless characters stays bare; any other is put in single quotes. A quote
  // inside closes the quoting, adds an escaped quote and opens it again. The empty word needs ''
  // or the shell would drop it.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/kx-1.2/bin/kx_host.exe", "/opt/kx-1.2/bin/kx_host.exe"},
      {"a+b:c@d=e,f", "a+b:c@d=e,f"},
      {"/Local/Ombix App/kx", "'/Local/Ombix App/kx'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(shellWord(in), want);
#ifndef _WIN32
    // What the shell makes of it is the value itself (Windows has no POSIX
    // shell to ask).
    std::string cmd = "printf %s " + shellWord(in);
    // The shell parses the quoted word and printf writes it back without a newline, so the output
    // must equal the input byte for byte.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string got;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(got, in) << cmd;
#endif
  }
}

// The probe asks the helper named by the bridge file of the state folder in
// use, falling back to its apps when it does not report kx status.
TEST(KXProbe, TheHelperRunsWithStatesOrUnknownOrNotAtAll) {
  ombix::testing::TempDir tmp;
  const std::string* root = &tmp.path();
  // doorProbe takes no folder: it finds the state folder through this variable, here as "Ombix
  // App" below the temporary root.
  platform::SetEnv("LOCALAPPDATA", *root);
  std::string dir = *root + "/Ombix App";
  ASSERT_TRUE(base::MakePrivateDirs(dir));

  // No bridge file exists yet, so there is no door and the defaults come back.
  helperProbe none = doorProbe();
  EXPECT_FALSE(none.Running);
  EXPECT_EQ(none.Link, "unknown");
  EXPECT_EQ(none.Host, "unknown");

  mcp::testing::FakeHelper helper("tok", mcp::testing::FakeHelper::Standard({}));
  // The port is the one the fake helper listens on, and the token must be the one it was made
  // with.
  ASSERT_TRUE(base::WritePrivate(
      dir + "/bridge.json",
      base::json::Write({{"host", "127.0.0.1"}, {"port", helper.Port()}, {"token", "tok"}})));
  helperProbe full = doorProbe();
  EXPECT_TRUE(full.Running);
  EXPECT_EQ(full.Link, "connected");
  EXPECT_EQ(full.Host, "none");

  // This helper refuses every request but "apps", so the first question of the probe fails and the
  // second one shows that it runs.
  helper.SetHandler([](const base::json::Value& msg) -> std::optional<std::string> {
    if (msg.value("op", "") == "apps") return R"({"apps":[],"ok":true})";
    return R"({"error":"unknown op","ok":false})";
  });
  helperProbe older = doorProbe();
  EXPECT_TRUE(older.Running);
  EXPECT_EQ(older.Link, "unknown");
  EXPECT_EQ(older.Host, "unknown");

  platform::UnsetEnv("LOCALAPPDATA");
}

}  // namespace
}  // namespace ombix::cmd
