/*
 * Drives the preferences through real files in a throwaway folder and compares the exact bytes
 * left on disk, not just the values returned. The fixture gives each test a root of its own and
 * names a state folder in it that does not exist yet, so the first Update or the test itself has
 * to make it. Tests of damage first install a Told, which collects what the damage hook hears, and
 * then write bad bytes straight to the file. Concurrency is tried twice: with two processes that
 * update one file, and with threads that ask for the first device identifier together.
 */
#include "prefs/prefs.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support.h"

namespace ombix::prefs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SetUp leaves dir_ unmade on purpose of the tests: several of them check what happens when the
// state folder is missing.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-prefs-");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
    dir_ = root_ + "/state";
    file_ = dir_ + "/helper.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_, dir_, file_;
};

#if !defined(_WIN32)
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
  // unwanted special bit fails the comparison with 0700 or 0600 too.
  return st.st_mode & 07777;
}
#endif

// A missing file is no error: Load gives default preferences, and it is Update that creates both
// the folder and the file.
TEST_F(PrefsTest, NoFileReadsEmptyAndUpdateMakesIt) {
  auto p = Load(dir_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, Prefs{});

  auto written = Update(dir_, [](Prefs& q) { q.Email = "a@example.com"; });
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->Email, "a@example.com");
  EXPECT_EQ(*base::ReadFile(file_), "{\n  \"email\": \"a@example.com\"\n}\n");
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
#endif
  // Counts the folder's entries; the one expected is helper.json, so a leftover temporary file
  // would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary file stays behind";
}

TEST_F(PrefsTest, TheFileKeepsItsKeyOrderAndIndentation) {
  Prefs p;
  p.Channel = "beta";
  p.KxFirstDone = true;
  p.CodingFirstDone = true;
  // 1767225600 seconds is midnight UTC at the start of 2026, and the added 250 ms must come out as
  // ".25", without the trailing zero.
  p.CodingRefreshed = base::WallClock::time_point(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));
  p.RenameFailed = "0.9.20";
  p.LegacyBridge = true;
  p.SignedOut = true;
  p.Addons = {{"sketchup", "SketchUp 2024", "installed", ""}, {"rhino", "Rhino 8", "failed", "a <b> & c"}};
  p.AddonsPending = true;
  p.AddonsVersion = "0.9.21";
  p.AutoUpdate = "off";
  p.Autostart = "on";
  p.Name = "Ada";
  p.Email = "ada@example.com";
  p.RelayURL = "wss://relay.example";
  p.Origin = "https://site.example";
  p.DeviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string want = R"({
  "deviceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "origin": "https://site.example",
  "relayUrl": "wss://relay.example",
  "email": "ada@example.com",
  "name": "Ada",
  "autostart": "on",
  "autoUpdate": "off",
  "addonsVersion": "0.9.21",
  "addonsPending": true,
  "addons": [
    {
      "app": "sketchup",
      "label": "SketchUp 2024",
      "status": "installed",
      "message": ""
    },
    {
      "app": "rhino",
      "label": "Rhino 8",
      "status": "failed",
      "message": "a \u003cb\u003e \u0026 c"
    }
  ],
  "signedOut": true,
  "legacyBridge": true,
  "renameFailed": "0.9.20",
  "codingRefreshed": "2026-01-01T00:00:00.25Z",
  "codingFirstDone": true,
  "kxFirstDone": true,
  "channel": "beta"
}
)";
  // Both directions are compared with the literal text. A round trip alone would miss a mistake
  // that Encode and Decode share, such as the same misspelt key.
  EXPECT_EQ(Encode(p), want);
  auto back = Decode(want);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(Encode(Prefs{}), "{}\n");
}

// Clearing a field is how a key is deleted: the second Update empties a string, a flag, a list and
// an optional time, and each key must vanish instead of staying as "", false, [] or null.
TEST_F(PrefsTest, EmptyValuesLeaveTheFile) {
  ASSERT_TRUE(Update(dir_, [](Prefs& p) {
                p.Email = "a@example.com";
                p.SignedOut = true;
                p.Addons = {{"revit", "Revit 2025", "ok", ""}};
                p.CodingRefreshed = base::WallClock::now();
              }).has_value());
  ASSERT_TRUE(Update(dir_, [](Prefs& p) {
                p.Email.clear();
                p.SignedOut = false;
                p.Addons.clear();
                p.CodingRefreshed.reset();
                p.Name = "kept";
              }).has_value());
  EXPECT_EQ(*base::ReadFile(file_), "{\n  \"name\": \"kept\"\n}\n");
}

TEST_F(PrefsTest, ReadingMatchesKeysWithoutCaseAndIgnoresStrangers) {
  // "EMAIL" and "email" land in the same field and the later one wins. The null origin reads as
  // empty, whereas a value of a wrong type, such as a number for a text, makes the file damaged.
  auto p = Decode(R"({"EMAIL":"first","email":"last","SignedOut":true,"unknown":{"x":[1,2]},"origin":null})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Email, "last");
  EXPECT_TRUE(p->SignedOut);
  EXPECT_EQ(p->Origin, "");
  // 10:00 at +02:00 is 08:00 UTC, which is 1772352000 seconds.
  EXPECT_EQ(Decode(R"({"codingRefreshed":"2026-03-01T10:00:00+02:00"})")->CodingRefreshed,
            base::WallClock::time_point(std::chrono::seconds(1772352000)));
  // A negative offset is added: 23:59:59.5 at -00:30 is 00:29:59.5 UTC on 1 January 1970, so
  // 1799.5 seconds after the epoch, although the written date lies before it.
  EXPECT_EQ(Decode(R"({"codingRefreshed":"1969-12-31T23:59:59.5-00:30"})")->CodingRefreshed,
            base::WallClock::time_point(std::chrono::milliseconds(1799500)));
  // 2024 is a leap year, so 29 February is accepted here, while 30 February counts as damage in a
  // later test.
  EXPECT_EQ(Decode(R"({"codingRefreshed":"2024-02-29T00:00:00Z"})")->CodingRefreshed,
            base::WallClock::time_point(std::chrono::seconds(1709164800)));
}

// What the damage hook heard, for one test.
struct Told {
  Told() {
    // The hook captures this, so the object must stay where it is while installed, and the
    // destructor takes the hook out before mu and lines are gone.
    OnDamaged([this](const std::string& dir, const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(dir + " | " + line);
    });
  }
  ~Told() { OnDamaged(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu);
    // Hands over the lines and leaves the list empty, so each call reports just what was heard
    // since the call before.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The inputs cover text that is not JSON, a top level that is no object, wrong value types, and
// times that are malformed or refused. The last one has a good "email" before a bad "name"; the
// check that Email is empty shows that nothing read before the fault leaks into the change.
TEST_F(PrefsTest, ADamagedFileReadsEmptyAndTheNextUpdateHoldsOnlyItsChange) {
  Told told;
  for (std::string bad : {"not json", "[1]", "{\"email\": 3}", "{\"signedOut\": \"yes\"}", "{\"addons\": [1]}",
                          "{\"codingRefreshed\": \"yesterday\"}", "{\"codingRefreshed\": \"1013-01-01T00:00:00Z\"}",
                          "{\"codingRefreshed\": \"2026-03-01T1:00:00+2:0\"}", "{\"codingRefreshed\": \"2026-02-30T10:00:00Z\"}", "{\"email\": \"a\", \"name\": 2}"}) {
    ASSERT_TRUE(base::MakePrivateDirs(dir_).has_value());
    ASSERT_TRUE(base::WritePrivate(file_, bad).has_value());
    auto p = Load(dir_);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_THAT(p.error().Text(), HasSubstr("helper.json is damaged: ")) << bad;

    auto written = Update(dir_, [](Prefs& q) { q.Channel = "beta"; });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->Email, "");
    EXPECT_EQ(*base::ReadFile(file_), "{\n  \"channel\": \"beta\"\n}\n") << bad;
    // The damaged bytes moved aside first (replacing the older copy), and
    // the hook heard of it once.
    EXPECT_EQ(base::ReadFile(dir_ + "/helper.json.damaged").value_or(""), bad);
    // Load has met the same damaged file by now, yet one line is expected: reading reports its
    // error to the caller, and the hook hears of the move alone.
    auto lines = told.take();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_THAT(lines[0], ::testing::StartsWith(dir_ + " | helper.json is damaged: ")) << bad;
    EXPECT_THAT(lines[0], ::testing::EndsWith("; moved it to helper.json.damaged")) << bad;
  }
  // A sound file is changed in place: nothing moves, nobody is told.
  ASSERT_TRUE(Update(dir_, [](Prefs& q) { q.Name = "n"; }).has_value());
  EXPECT_TRUE(told.take().empty());
  // The copy still holds the last bad input of the loop, which shows that the update of a sound
  // file left it alone.
  EXPECT_EQ(base::ReadFile(dir_ + "/helper.json.damaged").value_or(""), "{\"email\": \"a\", \"name\": 2}");
  EXPECT_EQ(Load(dir_)->Channel, "beta");
}

// The text breaks off inside the email string, so it cannot be decoded, but the identifier before
// the break is complete and must survive in the copy.
TEST_F(PrefsTest, TheDeviceIDOfADamagedFileCanBeReadFromTheCopy) {
  Told told;
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string cut = "{\n  \"deviceId\": \"" + id + "\",\n  \"email\": \"ana@exa";  // a write cut short
  ASSERT_TRUE(base::MakePrivateDirs(dir_).has_value());
  ASSERT_TRUE(base::WritePrivate(file_, cut).has_value());
  auto fresh = DeviceID(dir_);
  ASSERT_TRUE(fresh.has_value());
  // DeviceID does not salvage the old identifier: the damaged file counts as empty, so a new one
  // is made.
  EXPECT_NE(*fresh, id);
  EXPECT_EQ(told.take().size(), 1u);
  // The match results point into the searched string, so copy has to be a named variable that
  // outlives m.
  std::string copy = base::ReadFile(dir_ + "/helper.json.damaged").value_or("");
  EXPECT_EQ(copy, cut);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(copy, m, std::regex("\"deviceId\": \"([0-9a-f-]{36})\"")));
  EXPECT_EQ(m[1], id);
}

TEST_F(PrefsTest, ADamagedFileThatCannotMoveAsideIsNotReplaced) {
  Told told;
  // A folder with something in it stands at the copy's name, and a file cannot be renamed over
  // that. This call also makes dir_, which the next write needs.
  ASSERT_TRUE(base::MakePrivateDirs(dir_ + "/helper.json.damaged/full").has_value());
  ASSERT_TRUE(base::WritePrivate(file_, "not json").has_value());
  auto r = Update(dir_, [](Prefs& q) { q.Name = "n"; });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("could not move the damaged helper.json aside"));
  // Had the change been written anyway, the damaged bytes would have been lost without a copy.
  EXPECT_EQ(*base::ReadFile(file_), "not json");
  EXPECT_TRUE(told.take().empty());
}

// The test below expects the final marks "a-999" and "b-999", so changing this number means
// changing those too.
constexpr int kWrites = 1000;

// A process that updates the preferences in the folder args[0] kWrites
// times: copy 0 as "a", copy 1 as "b".
const bool writerRegistered =
    ombix::testing::RegisterProcessBody("prefs-writer", [](int i, const std::vector<std::string>& args) {
      char who = i == 0 ? 'a' : 'b';
      for (int n = 0; n < kWrites; ++n) {
        std::string mark = fmt::format("{}-{}", who, n);
        // Each writer sets the shared Origin and its own field to the same mark within one change,
        // so a file holding one without the other would show half a change.
        auto w = Update(args.at(0), [&](Prefs& q) {
          q.Origin = mark;  // both write this one
          (who == 'a' ? q.Email : q.Name) = mark;
        });
        if (!w.has_value()) return false;
      }
      return true;
    });

// Two processes (a command and the running helper) change the file at once,
// 1,000 times each: every read in between finds a whole file, and the last
// write's change is in the file at the end.
TEST_F(PrefsTest, TwoProcessesUpdatingAtOnceKeepTheFileWhole) {
  // Neither writer touches DeviceID. It lasts to the end only if each update started from a whole
  // file and carried over what it read.
  ASSERT_TRUE(Update(dir_, [](Prefs& q) { q.DeviceID = "d"; }).has_value());
  int reads = 0, torn = 0;
  auto statuses = ombix::testing::InProcesses(
      2, "prefs-writer", {dir_},
      [&] {
        auto text = base::ReadFile(file_);
        ++reads;
        if (!text.has_value() || !Decode(*text).has_value()) ++torn;
      });
  EXPECT_THAT(statuses, ElementsAre(0, 0)) << "a writer's update failed";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // A moved copy would mean that a writer had read a partial file and taken it for a damaged one.
  EXPECT_FALSE(base::FileExists(dir_ + "/helper.json.damaged"));
  auto last = Load(dir_);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->Origin == "a-999" || last->Origin == "b-999") << last->Origin;
  // Origin tells who wrote last, and that writer's own field must carry the same mark: with Origin
  // "b-999", Name must be "b-999". The other field is not checked, because the last write may have
  // put back an older value of it.
  EXPECT_EQ(last->Origin[0] == 'a' ? last->Email : last->Name, last->Origin);
  EXPECT_EQ(last->DeviceID, "d");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"helper.json"}) << "no temporary file stays behind";
}

TEST_F(PrefsTest, AFileThatCannotBeReadIsNeverReplacedByTheChangeAlone) {
  // A folder in the file's place: it exists, and reading it fails.
  ASSERT_TRUE(base::MakePrivateDirs(file_ + "/inside").has_value());
  EXPECT_FALSE(Load(dir_).has_value());
  // Shows that the change is not even run when the file cannot be read, so a caller's lambda must
  // not count on having been called.
  bool changed = false;
  auto r = Update(dir_, [&](Prefs&) { changed = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("damaged")));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(std::filesystem::is_directory(file_ + "/inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "only the folder in the file's place";
}

TEST_F(PrefsTest, AFolderThatCannotBeMadeWritesNothing) {
  // A plain file takes the place of the parent folder, so no state folder can be made beneath it.
  ASSERT_TRUE(base::WritePrivate(root_ + "/blocker", "x").has_value());
  auto r = Update(root_ + "/blocker/state", [](Prefs& p) { p.Name = "n"; });
  EXPECT_FALSE(r.has_value());
}

TEST_F(PrefsTest, FirstDeviceIDCallsAtOnceAgreeOnOneIdentifier) {
  std::vector<std::string> ids(12);
  {
    // The threads join when this block ends, so the identifiers are complete before they are
    // compared. The vector already has its full size, and each thread writes to its own element.
    std::vector<std::jthread> ts;
    for (auto& id : ids) ts.emplace_back([&] { id = DeviceID(dir_).value_or("failed"); });
  }
  std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), 1u);
  // Comparing with the stored value also catches the case where all calls failed, since twelve
  // times "failed" would be one distinct text as well.
  EXPECT_EQ(Load(dir_)->DeviceID, ids[0]);
  EXPECT_EQ(*DeviceID(dir_), ids[0]);
}

TEST_F(PrefsTest, NewUUIDIsVersionFourInCanonicalForm) {
  // The fixed 4 is the version digit. The digit that opens the fourth group carries the variant in
  // its top two bits, binary 10, which leaves 8, 9, a or b.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = *NewUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace ombix::prefs
