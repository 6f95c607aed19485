/*
 * Tests how Bridge talks to a listener through files in a temporary folder: a call becomes
 * inbox/<id>.json, its answer comes back as outbox/<id>.json, and alive.txt is the heartbeat that
 * tells whether a listener runs and what it can do. The Exchange fixture gives each test its own
 * folders, and where a test needs an answer a thread plays the AutoCAD side. The tests pin exact
 * error codes and messages, because these tell the caller whether a call may have run. The last
 * ones follow an export from its staged file in the IPC folder to its final path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "autocad/bridge.h"
#include "base/files.h"
#include "support.h"

namespace ombix::autocad {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The bridge with its folder-side methods in reach.
class Probe : public Bridge {
 public:
  using Bridge::appVersion;
  using Bridge::exchange;
  using Bridge::finishExport;
  using Bridge::lispJSON;
  using Bridge::listenerTool;
  using Bridge::listenerTools;
  using Bridge::move;
  using Bridge::now;
  using Bridge::prepareExport;
  using Bridge::staleListener;
  using Bridge::sweep;
};

// On a mismatch this records a failure and hands back an empty static opError, so a test can go on
// to read code or message without dereferencing null.
const opError& opOf(const base::Error& e) {
  const opError* op = base::As<opError>(e);
  if (!op) ADD_FAILURE() << "not an opError: " << e.Text();
  static const opError none;
  return op ? *op : none;
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("autocad-exchange");
    ASSERT_TRUE(d);
    dir_ = *d;
    b_.IPCDir = dir_ + "/ipc";
    // Only named here, not created: one test checks that prepareExport makes the folder, and
    // another puts a plain file in its place.
    b_.ExportDir = dir_ + "/exports";
    fs::create_directories(b_.IPCDir);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeAlive(const std::string& text) { ASSERT_TRUE(base::WritePrivate(b_.IPCDir + "/alive.txt", text)); }
  std::string inbox(const std::string& id) const { return b_.IPCDir + "/inbox/" + id + ".json"; }
  std::string outbox(const std::string& id) const { return b_.IPCDir + "/outbox/" + id + ".json"; }
  // The id is the one part that varies, since the request and answer file names are built from it.
  static json::Value body(const std::string& id) {
    return json::Value{{"v", 1}, {"id", id}, {"tool", "create_layer"}, {"args", {{"name", "A"}}},
                       {"confirmed", false}, {"exportDir", ""}};
  }
  // A negative duration gives a deadline that has already passed.
  static base::WallClock::time_point in(base::Duration d) { return base::WallClock::now() + d; }

  // Plays the listener for one request: waits for it, takes it (deletes it)
  // and, unless answer is empty, writes the answer through a .tmp file.
  std::jthread listener(const std::string& id, std::string answer, base::Duration delay = 0ms) {
    // The thread uses the fixture's members, so it must end before the fixture does; jthread joins
    // in its destructor even when a test returns early from a failed ASSERT.
    return std::jthread([this, id, answer, delay] {
      // The limit keeps a request that never appears from hanging the join.
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!fs::exists(inbox(id)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      // Read before the file is removed, as nothing else keeps the request. A test must join the
      // thread before it looks at requestSeen_.
      requestSeen_ = base::ReadFile(inbox(id)).value_or("");
      fs::remove(inbox(id));
      std::this_thread::sleep_for(delay);
      if (!answer.empty()) {
        ASSERT_TRUE(base::WriteVia(b_.IPCDir + "/outbox/" + id + ".tmp", outbox(id), answer, 0600));
      }
    });
  }

  std::string dir_;
  Probe b_;
  std::string requestSeen_;
};

TEST_F(Exchange, TheHeartbeatIsAliveForLessThanFiveSeconds) {
  EXPECT_FALSE(b_.Alive()) << "no alive.txt";
  writeAlive("1\nR24.3\n\n0.9.0\n");
  // Ages count from the file's own modification time rather than from the moment of the call, so a
  // slow write cannot shift the 5 second limit.
  auto written = std::chrono::file_clock::to_sys(fs::last_write_time(b_.IPCDir + "/alive.txt"));
  // The limit is exclusive: 4900 ms is alive and 5000 ms is not. At -3 s the file is newer than
  // the clock, which still counts as alive.
  const std::pair<base::Duration, bool> ages[] = {{4900ms, true}, {5000ms, false}, {6s, false}, {-3s, true}, {0s, true}};
  for (auto [age, alive] : ages) {
    // The replaced clock stands still at written + age, so no test has to sleep. The cast is
    // needed because the file clock may tick in a different unit.
    b_.now = [=] { return std::chrono::time_point_cast<base::WallClock::duration>(written + age); };
    EXPECT_EQ(b_.Alive(), alive) << std::chrono::duration_cast<std::chrono::milliseconds>(age).count() << " ms";
  }
}

TEST_F(Exchange, TheListenersAgeComesFromItsFourthLine) {
  // The border lies between 0.7.1 and 0.7.2. A missing or blank fourth line counts as old, but
  // only when the third line is complete, and CRLF line ends must not make 0.9.0 look old.
  const std::pair<const char*, bool> files[] = {
      {"45000.5\nR24.3\ntakeoff classify\n", true},    // before 0.7.2: three lines
      {"45000.5\nR24.3\ntakeoff\n0.7.1\n", true},
      {"45000.5\nR24.3\ntakeoff\n  \n", true},         // a blank fourth line says nothing
      {"45000.5\nR24.3\ntakeoff\n0.7.2\n", false},
      {"45000.5\r\nR24.3\r\ntakeoff\r\n0.9.0\r\n", false},
      {"45000.5\nR24.3\ntakeoff", false},              // never whole: not known to be old
  };
  for (auto [text, stale] : files) {
    writeAlive(text);
    EXPECT_EQ(b_.staleListener(), stale) << text;
  }
  // Without a heartbeat nothing is known about the listener, so it is not called old.
  fs::remove(b_.IPCDir + "/alive.txt");
  EXPECT_FALSE(b_.staleListener());
}

TEST_F(Exchange, TheApplicationVersionAndNewerToolsComeFromTheHeartbeat) {
  const std::string seventy(70, 'v');
  // The whole text is held to 64 bytes: "AutoCAD " takes 8, which leaves 56 of the 70 letters. A
  // version that is missing or made of invalid bytes leaves the bare name.
  const std::pair<std::string, std::string> versions[] = {
      {"1\n  R24.3 (LMS Tech) \n\n0.9.0\n", "AutoCAD R24.3 (LMS Tech)"},
      {"1\n" + seventy + "\n\n0.9.0\n", "AutoCAD " + std::string(56, 'v')},
      {"1\n\xff\xfe\n\n", "AutoCAD"},
      {"1\n", "AutoCAD"},
  };
  for (const auto& [text, want] : versions) {
    writeAlive(text);
    EXPECT_EQ(b_.appVersion(), want);
    EXPECT_LE(b_.appVersion().size(), 64u);
  }
  fs::remove(b_.IPCDir + "/alive.txt");
  EXPECT_EQ(b_.appVersion(), "AutoCAD");
  EXPECT_TRUE(b_.listenerTools().empty());

  writeAlive("1\nR24.3\ntakeoff classify\n0.9.0\n");  // AutoCAD LT
  EXPECT_THAT(b_.listenerTools(), ::testing::ElementsAre("takeoff", "classify"));
  EXPECT_EQ(b_.listenerTool("classify"), json::Value({{"supported", true}}));
  EXPECT_EQ(b_.listenerTool("create_column"),
            json::Value({{"supported", false},
                         {"note", "needs the Ombix Arvel listener 0.7.2 in AutoCAD (restart AutoCAD after the "
                                  "helper updates)"}}));
}

TEST_F(Exchange, AHeartbeatCaughtHalfWrittenIsReadAgain) {
  // The listener rewrites the file in place; the first read sees half of it.
  writeAlive("45000.5\nR24.3\ntakeoff");
  // The first text has no newline after its third line. Taken as it stands it would give one tool,
  // takeoff; the reader has to wait past the 30 ms to see all five.
  std::jthread rewrite([this] {
    std::this_thread::sleep_for(30ms);
    writeAlive("45000.5\nR24.3\ntakeoff classify create_column create_beam create_footing\n0.9.0\n");
  });
  EXPECT_EQ(b_.listenerTools().size(), 5u);
}

TEST_F(Exchange, RequestsAreASCIIWithOneMemberALine) {
  // Members come out sorted by name, so pts precedes text although it was added later. The emoji
  // lies beyond four hex digits and becomes the pair d83d de00, while <, & and > stay as they are.
  json::Value v{{"v", 1}, {"id", "r1"}, {"args", {{"text", "<caf\xc3\xa9 & \xf0\x9f\x98\x80>"}, {"pts", json::Value::array()}}},
                {"confirmed", false}};
  auto out = b_.lispJSON(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n\"args\": {\n\"pts\": [],\n\"text\": \"<caf\\u00e9 & \\ud83d\\ude00>\"\n},\n\"confirmed\": "
            "false,\n\"id\": \"r1\",\n\"v\": 1\n}");
}

TEST_F(Exchange, AnAnsweredCallGivesTheAnswerAndLeavesNoFiles) {
  // The 100 ms delay leaves a time when the request is gone and no answer exists yet; exchange
  // must keep waiting through it.
  auto l = listener("c-1", R"({"ok":true,"result":{"id":"layer-1"}})", 100ms);
  auto got = b_.exchange(body("c-1"), in(5s));
  l.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["result"]["id"], "layer-1");
  EXPECT_FALSE(fs::exists(inbox("c-1")));
  EXPECT_FALSE(fs::exists(outbox("c-1")));
  auto sent = json::Parse(requestSeen_);
  ASSERT_TRUE(sent);
  // Both sides go through the same writer, so the comparison does not depend on the line layout of
  // the request.
  EXPECT_EQ(json::Write(*sent), json::Write(body("c-1")));
  if (auto mode = ombix::testing::PosixMode(b_.IPCDir + "/inbox")) {
    EXPECT_EQ(*mode, 0700u);
  }
}

TEST_F(Exchange, AtTheDeadlineACallIsWithdrawnOrUnknown) {
  // The wait itself ends at the deadline passed to exchange, here 200 ms; Timeout only supplies
  // the number in the message.
  b_.Timeout = std::chrono::milliseconds(90900);  // the messages say whole seconds, cut down
  auto never = b_.exchange(body("c-2"), in(200ms));
  ASSERT_FALSE(never);
  EXPECT_EQ(opOf(never.error()).code, "timeout");
  // Nobody took the request, so exchange could still remove it, and outcomeUnknown can be false.
  EXPECT_EQ(opOf(never.error()).message,
            "AutoCAD did not take the call within 90 seconds; it was withdrawn and did not run");
  EXPECT_EQ(opOf(never.error()).details, json::Value({{"outcomeUnknown", false}}));
  EXPECT_FALSE(fs::exists(inbox("c-2"))) << "the request is gone";

  // An empty answer means that the listener deletes the request and stays silent. From then on the
  // call may have run, so outcomeUnknown must be true.
  auto l = listener("c-3", "");
  auto taken = b_.exchange(body("c-3"), in(300ms));
  l.join();
  ASSERT_FALSE(taken);
  EXPECT_EQ(opOf(taken.error()).message,
            "AutoCAD took the call but did not answer within 90 seconds; whether it ran is unknown, so check "
            "the drawing before running it again");
  EXPECT_EQ(opOf(taken.error()).details, json::Value({{"outcomeUnknown", true}}));

  auto late = b_.exchange(body("c-4"), in(-1ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(opOf(late.error()).message, "the batch deadline expired before the action ran");
  // The inbox exists thanks to the two calls above; is_empty would throw on a missing folder.
  EXPECT_TRUE(fs::is_empty(b_.IPCDir + "/inbox")) << "nothing was written";
}

TEST_F(Exchange, OnlyAnAnswerObjectIsTaken) {
  fs::create_directories(b_.IPCDir + "/outbox");
  // An array and a cut-off object must both be passed over, not reported as errors, until the
  // whole object arrives. This thread leaves the request in the inbox, so an answer counts even if
  // the request was not deleted.
  std::jthread answers([this] {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(inbox("c-5")) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(base::WritePrivate(outbox("c-5"), "[1]"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(base::WritePrivate(outbox("c-5"), "{\"ok\":tr"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(base::WritePrivate(outbox("c-5"), R"({"ok":true,"result":{}})"));
  });
  auto got = b_.exchange(body("c-5"), in(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ok"], true);
}

TEST_F(Exchange, AnOldAnswerUnderTheSameIdIsNotTaken) {
  fs::create_directories(b_.IPCDir + "/outbox");
  // Nobody plays the listener here, so the only answer exchange could return is this leftover. It
  // must time out instead.
  ASSERT_TRUE(base::WritePrivate(outbox("c-6"), R"({"ok":true,"result":{"stale":true}})"));
  auto got = b_.exchange(body("c-6"), in(300ms));
  ASSERT_FALSE(got) << "took the answer of an earlier call";
  EXPECT_THAT(opOf(got.error()).message, HasSubstr("did not take the call"));
}

TEST_F(Exchange, AnIdThatIsNoFileNameWritesNothing) {
  // Both entry points build file names from the id, so both have to refuse path parts, an empty
  // id, a dot and non-ASCII letters.
  for (const char* id : {"../escape", "a/b", "", "x.json", "\xc3\xa9"}) {
    auto got = b_.exchange(body(id), in(1s));
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(opOf(got.error()).code, "invalid_request") << id;
    request r;
    r.id = id;
    auto staged = b_.prepareExport(r, "dwg");
    ASSERT_FALSE(staged);
    EXPECT_EQ(opOf(staged.error()).code, "invalid_request");
  }
  // Even the inbox is absent, which shows that the id is checked before any folder is made.
  EXPECT_FALSE(fs::exists(b_.IPCDir + "/inbox"));
  EXPECT_FALSE(fs::exists(dir_ + "/escape.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/ipc/escape.json"));
}

TEST_F(Exchange, AFolderThatCannotBeUsedMakesTheAppUnavailable) {
  // A plain file under the folder's name makes its creation fail without any change to
  // permissions.
  ASSERT_TRUE(base::WritePrivate(b_.IPCDir + "/inbox", "a file where a folder must be"));
  auto got = b_.exchange(body("c-7"), in(1s));
  ASSERT_FALSE(got);
  EXPECT_EQ(opOf(got.error()).code, "app_unavailable");
  EXPECT_THAT(opOf(got.error()).message, ::testing::StartsWith("cannot use the AutoCAD folder: "));
}

TEST_F(Exchange, SweepRemovesRequestsAndAnswersOnly) {
  for (const char* f : {"inbox/a.json", "inbox/b.tmp", "outbox/c.json", "outbox/d.tmp"}) {
    fs::create_directories(fs::path(b_.IPCDir + "/" + f).parent_path());
    ASSERT_TRUE(base::WritePrivate(b_.IPCDir + "/" + f, "x"));
  }
  ASSERT_TRUE(base::WritePrivate(b_.IPCDir + "/inbox/keep.txt", "x"));
  writeAlive("1\n");
  // The result is the number of files removed. keep.txt stays for its extension and alive.txt
  // because it lies outside both folders, so a second sweep finds nothing.
  EXPECT_EQ(b_.sweep(), 4);
  EXPECT_TRUE(fs::exists(b_.IPCDir + "/inbox/keep.txt"));
  EXPECT_TRUE(fs::exists(b_.IPCDir + "/alive.txt"));
  EXPECT_EQ(b_.sweep(), 0);
}

TEST_F(Exchange, ExportsStageOnlyWhereTheListenerCannotSpellThePath) {
  request r;
  r.id = "e-1";
  r.args = {{"format", "dwg"}, {"filename", "plan"}};
  auto direct = b_.prepareExport(r, "dwg");
  ASSERT_TRUE(direct) << direct.error().Text();
  // Success with an empty optional means that no staging is needed for this plain ASCII path.
  EXPECT_FALSE(direct->has_value());
  EXPECT_TRUE(fs::is_directory(b_.ExportDir));

  // The listener cannot spell this path, so the file is staged under an ASCII name built from the
  // request id, and final keeps the real target.
  b_.ExportDir = dir_ + "/\xd8\xae\xd8\xb1\xd9\x88\xd8\xac\xdb\x8c";  // Persian letters
  auto s = b_.prepareExport(r, "dwg");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->name, "export-e-1");
  EXPECT_EQ((*s)->final, b_.ExportDir + "/plan.dwg");
  EXPECT_EQ((*s)->stage, b_.IPCDir + "/export/export-e-1.dwg");

  request out = r;
  out.args["filename"] = "../../outside";
  auto escape = b_.prepareExport(out, "dwg");
  ASSERT_FALSE(escape);
  EXPECT_EQ(opOf(escape.error()).code, "invalid_args");

  auto missing = b_.finishExport(**s, json::Value{{"format", "dwg"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(opOf(missing.error()).message, "AutoCAD did not write the file");

  fs::create_directories(b_.IPCDir + "/export");
  ASSERT_TRUE(base::WritePrivate((*s)->stage, "drawing bytes"));
  // The listener's path and size are replaced by the real ones: final, and 13 for the length of
  // "drawing bytes" instead of the reported 1.
  auto done = b_.finishExport(**s, json::Value{{"format", "dwg"}, {"path", "C:/x/export-e-1.dwg"}, {"bytes", 1}});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, json::Value({{"format", "dwg"}, {"path", b_.ExportDir + "/plan.dwg"}, {"bytes", 13}}));
  EXPECT_FALSE(fs::exists((*s)->stage));

  // Now the target exists: only a confirmed call may replace it.
  auto refused = b_.prepareExport(r, "dwg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(opOf(refused.error()).code, "confirmation_required");
  EXPECT_EQ(opOf(refused.error()).message, "plan.dwg already exists");
  EXPECT_EQ(opOf(refused.error()).details, json::Value({{"action", "overwrite"}}));
  r.confirmed = true;
  auto again = b_.prepareExport(r, "dwg");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->has_value());
  ASSERT_TRUE(base::WritePrivate((*again)->stage, "new"));
  // An empty result object is accepted too, and the move replaces the existing plan.dwg.
  ASSERT_TRUE(b_.finishExport(**again, json::Value::object()));
  EXPECT_EQ(base::ReadFile(b_.ExportDir + "/plan.dwg").value_or(""), "new");
}

TEST_F(Exchange, AnExportFolderThatCannotBeMadeFailsTheCall) {
  ASSERT_TRUE(base::WritePrivate(b_.ExportDir, "a file"));
  request r;
  r.id = "e-2";
  auto s = b_.prepareExport(r, "dxf");
  ASSERT_FALSE(s);
  EXPECT_EQ(opOf(s.error()).code, "geometry_failed");
  EXPECT_THAT(opOf(s.error()).message, ::testing::StartsWith("cannot create the export folder: "));
}

}  // namespace
}  // namespace ombix::autocad
