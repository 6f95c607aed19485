/*
 * Pins the exact bytes of the two small JSON files kept in a state folder, and how forgiving their
 * readers are. A State or an acknowledgement is written to a temporary folder, compared as text or
 * read back as a value. Broken text is put there directly, to show that it reads as the zero State
 * or acknowledges nobody. The time format both files use is tested here too, since a bad time
 * spoils a whole record.
 */
#include "selfupdate/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace ombix::selfupdate {
namespace {

TEST(UpdateState, RoundTripAndFileForm) {
  auto dir = *base::MakeTempDir("ombix-upd-");
  State s;
  s.Status = "trial";
  s.From = "0.8.4";
  s.To = "0.9.21";
  s.Files = std::vector<Swapped>{{"/p/ombix-app.exe", true}};
  s.Applied = *base::ParseRFC3339("2026-12-01T10:20:30.5Z");
  s.Starts = 2;
  // This folder does not exist yet, so the save has to create it.
  std::string sub = base::JoinPath(dir, "state");
  ASSERT_TRUE(SaveState(sub, s).has_value());
  auto text = *base::ReadFile(base::JoinPath(sub, "update.json"));
  // PID, WasOnline, Skip and Reason were left zero or empty, so they have no key at all. Inside a
  // file entry hadPrevious stands before path, unlike in the struct.
  EXPECT_EQ(text,
            "{\n  \"status\": \"trial\",\n  \"from\": \"0.8.4\",\n  \"to\": \"0.9.21\",\n  \"files\": [\n"
            "    {\n      \"hadPrevious\": true,\n      \"path\": \"/p/ombix-app.exe\"\n    }\n  ],\n"
            "  \"applied\": \"2026-12-01T10:20:30.5Z\",\n  \"starts\": 2\n}\n");
  State back = LoadState(sub);
  EXPECT_EQ(back.Status, "trial");
  EXPECT_EQ(back.From, "0.8.4");
  ASSERT_TRUE(back.Files.has_value());
  EXPECT_TRUE((*back.Files)[0].HadPrevious);
  EXPECT_EQ(back.Applied, s.Applied);
  EXPECT_EQ(back.Starts, 2);
  std::filesystem::remove_all(dir);
}

TEST(UpdateState, TimesWithZones) {
  EXPECT_EQ(base::ParseRFC3339("2026-01-01T02:00:00+02:00"), base::ParseRFC3339("2026-01-01T00:00:00Z"));
  EXPECT_EQ(base::FormatRFC3339(*base::ParseRFC3339("2026-01-01T00:00:00.120000000Z")), "2026-01-01T00:00:00.12Z");
  // An offset needs two-digit hours and also minutes, a zone is required, and a point needs digits
  // after it. The year 3000 is well formed but still refused.
  for (const char* bad : {"2026-01-01T00:00:00+2:0", "2026-01-01T00:00:00+02", "2026-01-01T00:00:00",
                          "3000-01-01T00:00:00Z", "2026-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(UpdateState, BrokenFilesReadAsZero) {
  auto dir = *base::MakeTempDir("ombix-upd-");
  EXPECT_EQ(LoadState(dir).Status, "");
  for (const char* bad : {"{", "[]", R"({"status":5})", R"({"applied":"yesterday"})",
                          R"({"applied":"2026-01-01T00:00:00+2:0"})", R"({"applied":"9999-01-01T00:00:00Z"})"}) {
    ASSERT_TRUE(base::WritePrivate(base::JoinPath(dir, "update.json"), bad).has_value());
    EXPECT_EQ(LoadState(dir).Status, "") << bad;
  }
  // Keys match in another letter case, and the unknown x is passed over.
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(dir, "update.json"), R"({"Status":"started","TO":"1.0","x":1})").has_value());
  EXPECT_EQ(LoadState(dir).Status, "started");
  EXPECT_EQ(LoadState(dir).To, "1.0");
  std::filesystem::remove_all(dir);
}

TEST(UpdateState, EmptyFieldsLeftOutAndTheRenameAcknowledgement) {
  // These five keys are written even when empty; the zero time comes out as the epoch.
  EXPECT_EQ(EncodeState(State{}), "{\n  \"status\": \"\",\n  \"from\": \"\",\n  \"to\": \"\",\n  \"files\": null,\n"
                                  "  \"applied\": \"1970-01-01T00:00:00Z\"\n}\n");
  auto dir = *base::MakeTempDir("ombix-upd-");
  auto at = *base::ParseRFC3339("2026-12-01T10:20:30.25Z");
  EXPECT_EQ(EncodeRenameAck(41, at), R"({"pid":41,"at":"2026-12-01T10:20:30.25Z"})");
  EXPECT_FALSE(RenamedBy(dir, 41));
  ASSERT_TRUE(WriteRenameAck(dir, 41, at));
  EXPECT_TRUE(RenamedBy(dir, 41));
  EXPECT_FALSE(RenamedBy(dir, 42));
  ClearRenameAck(dir);
  EXPECT_FALSE(base::FileExists(base::JoinPath(dir, "rename.json")));
  EXPECT_FALSE(RenamedBy(dir, 41));
  // Written now; a pid written as a double still names its process.
  auto before = base::WallClock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(WriteRenameAck(dir, 7));
  EXPECT_TRUE(RenamedBy(dir, 7));
  auto written = base::json::Parse(*base::ReadFile(base::JoinPath(dir, "rename.json")));
  // The lower bound lies one second back, so a written time cut to a coarser unit still passes.
  EXPECT_GE(*base::ParseRFC3339((*written)["at"].get<std::string>()), before);
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(dir, "rename.json"), R"({"PID":7.0})").has_value());
  EXPECT_TRUE(RenamedBy(dir, 7));
  // The right digits in a string are still not a number.
  ASSERT_TRUE(base::WritePrivate(base::JoinPath(dir, "rename.json"), R"({"pid":"7"})").has_value());
  EXPECT_FALSE(RenamedBy(dir, 7));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::selfupdate
