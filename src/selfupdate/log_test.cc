#include "selfupdate/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/files.h"

namespace ombix::selfupdate {
namespace {

TEST(UpdateLog, LinesAreStampedAndTheFileRollsPastHalfAMebibyte) {
  auto dir = base::MakeTempDir("selfupdate-log");
  ASSERT_TRUE(dir);
  std::string path = *dir + "/update.log";
  AppendLog(*dir, "[1.0 pid 7] moved the state folder from /x");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )"
                                                 R"(\[1\.0 pid 7\] moved the state folder from /x\n)")))
      << *text;

  // Exactly the limit is appended to; one byte more moves the file aside.
  ASSERT_TRUE(base::WritePrivate(path, std::string(kLogLimit, 'a')));
  AppendLog(*dir, "one");
  EXPECT_FALSE(base::FileExists(path + ".1"));
  EXPECT_GT(std::filesystem::file_size(path), kLogLimit);
  AppendLog(*dir, "two");
  ASSERT_TRUE(base::FileExists(path + ".1"));
  auto fresh = base::ReadFile(path);
  ASSERT_TRUE(fresh);
  EXPECT_THAT(*fresh, ::testing::EndsWith(" two\n"));
  EXPECT_LT(fresh->size(), 40u);

  // A folder that cannot hold the log costs the caller nothing.
  AppendLog(*dir + "/update.log/below", "lost");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ombix::selfupdate
