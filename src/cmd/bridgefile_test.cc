/*
 * Checks how the bridge file's JSON is decoded and read from a folder, and how the saved
 * preferences become the account line. The decode cases pass text straight in, while the read
 * cases take a temporary folder through three states: no file, a cut-off file, a good file. The
 * account test changes one folder step by step, so its expectations depend on the order of the
 * updates before them.
 */
#include "cmd/bridgefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/status.h"
#include "prefs/prefs.h"

namespace ombix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BridgeFile, ReadsHostPortAndTokenOnly) {
  auto f = decodeBridgeFile(
      R"({"exportDir":"","HOST":"127.0.0.1","port":47821,"token":"ab12","version":1,"models":"/m/index.json"})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Host, "127.0.0.1");
  EXPECT_EQ(f->Port, 47821);
  EXPECT_EQ(f->Token, "ab12");

  // Absent members are no error: they leave port 0 and an empty token, so a successful decode does
  // not prove that the file names a usable port.
  auto empty = decodeBridgeFile("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Port, 0);
  EXPECT_EQ(empty->Token, "");
}

TEST(BridgeFile, ContentThatDoesNotDecodeIsAnError) {
  // The list mixes text that is not a JSON object, members of the wrong type, ports that are
  // fractional or far above 65535, and a valid object followed by more text.
  for (const char* text : {"", "not json", "[1]", R"({"port":"47821"})", R"({"port":47821.5})",
                           R"({"port":1e12})", R"({"token":7})", R"({"host":true})", R"({"port":1} x)"}) {
    auto f = decodeBridgeFile(text);
    EXPECT_FALSE(f) << text;
  }
}

TEST(BridgeFile, AMissingFileSaysTheHelperIsNotRunning) {
  auto dir = base::MakeTempDir("cmd-bridge");
  ASSERT_TRUE(dir);
  auto f = readBridgeFileIn(*dir);
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Text(), StartsWith("Ombix is not running (start it first): "));
  EXPECT_TRUE(f.error().Is(base::ErrNotFound));

  // The file now exists but breaks off after "port":, so the error must not claim that the helper
  // is not running.
  ASSERT_TRUE(base::WritePrivate(*dir + "/bridge.json", R"({"port":)"));
  auto bad = readBridgeFileIn(*dir);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::Not(HasSubstr("not running")));

  ASSERT_TRUE(base::WritePrivate(*dir + "/bridge.json", R"({"host":"127.0.0.1","port":5,"token":"t"})"));
  auto good = readBridgeFileIn(*dir);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Port, 5);
  std::filesystem::remove_all(*dir);
}

TEST(AccountLine, NamesTheAccountAndTheSiteHost) {
  auto dir = base::MakeTempDir("cmd-account");
  ASSERT_TRUE(dir);
  EXPECT_EQ(accountLine(*dir), "Not signed in on this computer.");
  ASSERT_TRUE(prefs::Update(*dir, [](prefs::Prefs& p) { p.Email = "ana@example.com"; }));
  // An e-mail without a site is not enough for the signed-in line; it appears once Origin is saved
  // too.
  EXPECT_EQ(accountLine(*dir), "Not signed in on this computer.");
  ASSERT_TRUE(prefs::Update(*dir, [](prefs::Prefs& p) { p.Origin = "http://127.0.0.1:8080"; }));
  EXPECT_EQ(accountLine(*dir), "Signed in as ana@example.com on 127.0.0.1:8080.");
  // A damaged file counts as nothing saved.
  ASSERT_TRUE(base::WritePrivate(*dir + "/helper.json", "{"));
  EXPECT_EQ(accountLine(*dir), "Not signed in on this computer.");
  std::filesystem::remove_all(*dir);

  EXPECT_EQ(hostOf("https://ombix.app"), "ombix.app");
  // The user info, path, query and fragment are cut, while the port and the letter case stay.
  EXPECT_EQ(hostOf("https://u:p@Ombix.App:443/x?y#z"), "Ombix.App:443");
  EXPECT_EQ(hostOf("ombix.app"), "");
  // A URL scheme may not begin with a digit, so "1x" yields no host.
  EXPECT_EQ(hostOf("1x://a"), "");
}

}  // namespace
}  // namespace ombix::cmd
