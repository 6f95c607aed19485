#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace ombix::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("ombix-files-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The names in dir_, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// Who may open what the private write and the folder maker make is the
// platform's own matter: files_posix_test.cc and files_win_test.cc.
// Paths beyond ASCII keep their UTF-8 through the standard library's path,
// whatever the system's code page.
TEST(FsPath, UTF8ComesBackAsItWent) {
  const std::string folder = "J\xC3\xBCrgen/\xCF\x83\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF";
  std::filesystem::path p = FsPath(folder + "/plan.txt");
  EXPECT_EQ(PathText(p.filename()), "plan.txt");
  EXPECT_EQ(PathText(p.parent_path().filename()), "\xCF\x83\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF");
  EXPECT_EQ(PathText(FsPath(folder)), folder);
}

TEST_F(FilesTest, PrivateWriteReplacesWhole) {
  std::string p = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WritePrivate(p, "first version", Sync::kYes).has_value());
  ASSERT_TRUE(WritePrivate(p, "second").has_value());
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, PrivateWriteLeavesAnotherWritersTemporaryFileAlone) {
  // A file under the old fixed temporary name (a writer in another process,
  // or a planted file) is neither written through nor moved into place.
  std::string p = JoinPath(dir_, "helper.json");
  ASSERT_TRUE(WritePrivate(p + ".tmp", "someone else's").has_value());
  ASSERT_TRUE(WritePrivate(p, "mine").has_value());
  EXPECT_EQ(*ReadFile(p), "mine");
  EXPECT_EQ(*ReadFile(p + ".tmp"), "someone else's");
  EXPECT_EQ(entries(), (std::vector<std::string>{"helper.json", "helper.json.tmp"}));
}

TEST_F(FilesTest, ConcurrentPrivateWritesEachReplaceTheFileWhole) {
  std::string p = JoinPath(dir_, "shared.json");
  ASSERT_TRUE(WritePrivate(p, std::string(40000, 'a')).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 150; ++i) {
        if (!WritePrivate(p, std::string(40000, c)).has_value()) ++failed;
      }
    });
  }
  // The reader leaves the file alone for a moment between reads: Windows
  // refuses to replace a file while another handle has it open, and the
  // private write waits such a moment out.
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFile(p);
      if (!text.has_value() || text->size() != 40000 || text->find_first_not_of(text->front()) != std::string::npos) {
        ++torn;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"shared.json"});
}

TEST_F(FilesTest, PrivateWriteFailsWhenTargetIsAFolder) {
  std::string p = JoinPath(dir_, "taken");
  ASSERT_TRUE(MakePrivateDirs(JoinPath(p, "inner")).has_value());
  auto st = WritePrivate(p, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});  // no temporary file stays behind
  // A folder that does not exist: nothing to create, nothing left.
  EXPECT_FALSE(WritePrivate(JoinPath(dir_, "none/x"), "x").has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, FolderMakerKeepsExistingFoldersAndRefusesAFile) {
  std::string p = JoinPath(dir_, "a/b/c");
  ASSERT_TRUE(MakePrivateDirs(p).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(p));
  ASSERT_TRUE(MakePrivateDirs(p).has_value());  // existing folders are fine
  ASSERT_TRUE(WritePrivate(JoinPath(dir_, "file"), "x").has_value());
  EXPECT_FALSE(MakePrivateDirs(JoinPath(dir_, "file/sub")).has_value());
}

TEST_F(FilesTest, ReadErrors) {
  auto missing = ReadFile(JoinPath(dir_, "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  ASSERT_TRUE(WritePrivate(JoinPath(dir_, "big"), std::string(100, 'x')).has_value());
  EXPECT_FALSE(ReadFileLimited(JoinPath(dir_, "big"), 99).has_value());
  EXPECT_TRUE(ReadFileLimited(JoinPath(dir_, "big"), 100).has_value());
}

TEST(CleanPath, TheStateFolderSpelledDifferentlyIsTheSameFolder) {
  for (const char* same : {"/a/Ombix App", "/a/Ombix App/", "/a/./Ombix App", "/a//Ombix App/.", "/a/b/../Ombix App"}) {
    EXPECT_EQ(CleanPath(same), "/a/Ombix App") << same;
  }
  EXPECT_NE(CleanPath("/a/ombix app"), CleanPath("/a/Ombix App"));
  EXPECT_EQ(CleanPath(""), ".");
}

// Dot-dot at the start of a relative path stays; above the root it goes.
TEST(CleanPath, DotDotAgainstTheElementBefore) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/..", "."},       {"a/../..", ".."},   {"../a/./b", "../a/b"}, {"/..", "/"},
      {"/../a//b/", "/a/b"}, {"..//..", "../.."}, {"a/b/../../../c", "../c"}, {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace ombix::base
