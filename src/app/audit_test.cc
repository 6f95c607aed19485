/*
 * Checks the audit log's line format, its rotation by size, its behaviour under concurrent appends
 * and its silence when the file cannot be opened. The tests that write use a temporary folder of
 * their own and, except for the concurrent one, a fake clock, so times and line lengths are exact.
 * Results are read back from disk, through AuditLines or by file size.
 */
#include "app/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_testutil.h"
#include "support.h"
#include "base/files.h"
#include "base/rfc3339.h"
#include "base/json.h"

namespace ombix::app {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Declared first in a test, so the folder is removed after the log that points into it is gone.
struct Dir {
  Dir() : path(base::MakeTempDir("audit").value()) {}
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(AuditLine, SevenMembersInOrderWithWholeMillisecondsAndUTCSeconds) {
  // The 999 ms must be dropped, not rounded up to 08:15:01.
  const auto ts = base::WallClock::time_point(std::chrono::seconds(1769847300) + 999ms);  // 2026-01-31T08:15:00.999Z
  EXPECT_EQ(AuditLine("platform", "sketchup", "create_wall", false, "timeout", 1234, ts),
            R"({"app":"sketchup","code":"timeout","ms":1234,"ok":false,"source":"platform","tool":"create_wall","ts":"2026-01-31T08:15:00Z"})");
  // Empty members are written as empty strings, not left out.
  EXPECT_EQ(AuditLine("materials", "", "", true, "", 0, ts),
            R"({"app":"","code":"","ms":0,"ok":true,"source":"materials","tool":"","ts":"2026-01-31T08:15:00Z"})");
}

TEST(AuditLog, MillisecondsAreCutTowardZeroOnTheClock) {
  Dir d;
  base::FakeClock clock;
  AuditLog log(d.path, clock);
  const auto start = clock.Steady();
  // 1999.999 ms, which rounding would turn into 2000; the log must say 1999.
  clock.Advance(1999999us);
  log.Append("harness", "rhino", "undo", true, "", start);
  auto lines = testing::AuditLines(d.path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ms"], 1999);
  EXPECT_EQ(lines[0]["ts"], base::FormatRFC3339Seconds(clock.Now()));
  if (auto mode = ombix::testing::PosixMode(log.Path())) {
    EXPECT_EQ(*mode, 0600u);
  }
}

// The log is moved aside at 4 MiB exactly, not a byte earlier.
TEST(AuditLog, MovedAsideAtExactlyFourMebibytes) {
  // 4194303 bytes must stay in place and 4194304 must move.
  for (std::uint64_t size : {kAuditRotateBytes - 1, kAuditRotateBytes}) {
    SCOPED_TRACE(size);
    Dir d;
    base::FakeClock clock;
    AuditLog log(d.path, clock);
    {
      std::ofstream out(log.Path(), std::ios::binary);
      out << std::string(size, 'x');
    }
    log.Append("platform", "sketchup", "create_wall", true, "", clock.Steady());
    const bool rotated = size >= kAuditRotateBytes;
    EXPECT_EQ(base::FileExists(log.Path() + ".1"), rotated);
    // The extra 1 is the line feed. The expected line has 0 ms because the fake clock does not
    // advance between start and the append. Without a move the new line adds to the old size.
    EXPECT_EQ(std::filesystem::file_size(log.Path()),
              rotated ? AuditLine("platform", "sketchup", "create_wall", true, "", 0, clock.Now()).size() + 1
                      : size + AuditLine("platform", "sketchup", "create_wall", true, "", 0, clock.Now()).size() + 1);
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(log.Path() + ".1"), size);
    }
  }
}

TEST(AuditLog, AnOlderMovedAsideLogIsReplaced) {
  Dir d;
  base::FakeClock clock;
  AuditLog log(d.path, clock);
  { std::ofstream(log.Path() + ".1") << "old"; }
  { std::ofstream(log.Path(), std::ios::binary) << std::string(kAuditRotateBytes, 'y'); }
  log.Append("platform", "rhino", "undo", true, "", clock.Steady());
  // The full log's size, not the 3 bytes of "old", shows that the move replaced the earlier file.
  EXPECT_EQ(std::filesystem::file_size(log.Path() + ".1"), kAuditRotateBytes);
}

TEST(AuditLog, LinesNeverInterleaveWhenSixteenTasksAppend) {
  Dir d;
  AuditLog log(d.path, base::Clock::Real());
  constexpr int kTasks = 16, kEach = 200;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        // The padding grows from 0 to 750 characters by task, so that lines differ in length and a
        // torn write would show. All 3200 lines come to about 1.6 million bytes, below the
        // rotation size; much larger numbers here would move lines aside and break the count.
        const std::string app = "app-" + std::to_string(t) + std::string(static_cast<std::size_t>(t) * 50, 'a');
        for (int i = 0; i < kEach; ++i) log.Append("platform", app, "create_wall", i % 2 == 0, "", base::SteadyClock::now());
      });
    }
  }
  // The inner scope has ended, which joined the tasks, so all appends are done before the log is
  // read.
  auto lines = testing::AuditLines(d.path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * kEach));
  std::map<std::string, int> per;
  for (const auto& l : lines) {
    // A line that did not parse arrives as a string and fails here with its text.
    ASSERT_TRUE(l.is_object()) << l.dump();
    EXPECT_EQ(l.size(), 7u);
    per[l["app"].get<std::string>()]++;
  }
  EXPECT_EQ(per.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [app, n] : per) EXPECT_EQ(n, kEach) << app;
}

// A log that cannot be opened loses the line and nothing else happens.
TEST(AuditLog, ALogThatCannotBeOpenedIsSkipped) {
  Dir d;
  base::FakeClock clock;
  AuditLog log(d.path, clock);
  // A folder in the log's place makes opening it for writing fail.
  std::filesystem::create_directory(log.Path());
  log.Append("platform", "rhino", "undo", true, "", clock.Steady());
  EXPECT_TRUE(std::filesystem::is_directory(log.Path()));
  // The log creates its file but not missing parent folders.
  AuditLog nowhere(d.path + "/missing/folder", clock);
  nowhere.Append("platform", "rhino", "undo", true, "", clock.Steady());
  EXPECT_FALSE(base::FileExists(d.path + "/missing"));
}

}  // namespace
}  // namespace ombix::app
