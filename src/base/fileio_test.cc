/*
 * Exercises the file layer through its public calls, in a temporary folder that the fixture makes
 * before each test and deletes with its content afterwards. The tests mostly write through a File
 * or WritePrivate and read back by name with ReadFile, so the content reached by name is what
 * counts, not what a handle reports. Where the kind of failure matters, it is compared by cause,
 * ErrNotFound or ErrExists, and not by a system's own code.
 */
#include "base/fileio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"

namespace ombix::base {
namespace {

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("ombix-fileio-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return JoinPath(dir_, name); }
  std::string dir_;
};

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded as
// a non-fatal failure and the caller goes on with a default File.
File mustOpen(const std::string& p, unsigned flags) {
  auto f = File::Open(p, flags);
  EXPECT_TRUE(f.has_value()) << (f.has_value() ? "" : f.error().Text());
  return f.has_value() ? std::move(*f) : File();
}

// Each row must fail with the given cause and name the path in its text. Where the file exists
// beforehand, its content must survive the refused open.
TEST_F(FileIOTest, OpenSaysWhyItFailed) {
  struct Case {
    const char* name;
    const char* file;
    bool existing;
    unsigned flags;
    const Error* want;
  };
  const Case cases[] = {
      {"a missing file is not found", "missing", false, kRead, &ErrNotFound},
      {"a missing file is not found for writing", "missing", false, kWrite | kTruncate, &ErrNotFound},
      {"an exclusive creation of a taken name", "taken", true, kWrite | kCreate | kExclusive, &ErrExists},
      {"an exclusive append of a taken name", "taken", true, kAppend | kCreate | kExclusive, &ErrExists},
      {"a missing folder on the way", "no/such", false, kWrite | kCreate, &ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.file);
    if (c.existing) {
      ASSERT_TRUE(WritePrivate(p, "kept").has_value());
    }
    auto f = File::Open(p, c.flags);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(*c.want)) << f.error().Text();
    EXPECT_NE(f.error().Text().find(p), std::string::npos) << f.error().Text();
    if (c.existing) {
      EXPECT_EQ(*ReadFile(p), "kept");
    }
  }
}

TEST_F(FileIOTest, CreatesTruncatesAndSizes) {
  std::string p = path("f");
  {
    File f = mustOpen(p, kWrite | kCreate | kExclusive);
    ASSERT_TRUE(f.WriteAll("hello world").has_value());
    ASSERT_TRUE(f.Sync().has_value());
    // Asked through the handle while it is still open: 5 + 1 + 5 bytes.
    EXPECT_EQ(*f.Size(), 11u);
    ASSERT_TRUE(f.Close().has_value());
    EXPECT_FALSE(f.IsOpen());
  }
  {
    // Without kTruncate an existing file keeps what lies past the write.
    File f = mustOpen(p, kWrite | kCreate);
    // Five bytes at offset 0 replace "hello" and leave the six after them. The end of the block
    // closes the file before ReadFile opens it by name.
    ASSERT_TRUE(f.WriteAll("HELLO").has_value());
  }
  EXPECT_EQ(*ReadFile(p), "HELLO world");
  {
    File f = mustOpen(p, kWrite | kCreate | kTruncate);
    EXPECT_EQ(*f.Size(), 0u);
    ASSERT_TRUE(f.WriteAll("new").has_value());
  }
  EXPECT_EQ(*ReadFile(p), "new");
}

// Both handles are opened while the file is empty. If each wrote at a position of its own, b would
// put "two" at offset 0, over "one"; the interleaved writes show that each lands at the current
// end. The last handle repeats this on a file that already has content, without kCreate.
TEST_F(FileIOTest, AppendsFromTwoHandlesLandAtTheEnd) {
  std::string p = path("log");
  File a = mustOpen(p, kAppend | kCreate);
  File b = mustOpen(p, kAppend | kCreate);
  ASSERT_TRUE(a.WriteAll("one\n").has_value());
  ASSERT_TRUE(b.WriteAll("two\n").has_value());
  ASSERT_TRUE(a.WriteAll("three\n").has_value());
  ASSERT_TRUE(a.Close().has_value());
  ASSERT_TRUE(b.Close().has_value());
  File c = mustOpen(p, kAppend);
  ASSERT_TRUE(c.WriteAll("four\n").has_value());
  EXPECT_EQ(*ReadFile(p), "one\ntwo\nthree\nfour\n");
}

// The offset cases share one handle and jump about, so no result may depend on where the read
// before it ended.
TEST_F(FileIOTest, ReadsInOrderAndAtOffsets) {
  std::string p = path("data");
  ASSERT_TRUE(WritePrivate(p, "0123456789").has_value());
  File f = mustOpen(p, kRead);
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  };
  // Ten bytes asked at offset 8 give the two that are left. Reading at the end (10) or far past it
  // (1000) succeeds with no bytes, and so does asking for none.
  const Case cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 10, "89"}, {10, 4, ""}, {1000, 4, ""}, {3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.n, '\0');
    auto n = f.ReadAt(buf.data(), buf.size(), c.offset);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(buf.substr(0, *n), c.want);
  }
  // A second handle starts at offset 0, whatever the positioned reads did to the first.
  File g = mustOpen(p, kRead);
  std::string all;
  // Smaller than the content on purpose: ten bytes take reads of 3, 3, 3 and 1 when each is
  // filled, then one of 0 that ends the loop.
  char buf[3];
  for (;;) {
    auto n = g.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "0123456789");
}

// The handle must follow the file and not its name: the second write goes on at offset 7 after the
// rename, and the content can still be read after the removal.
TEST_F(FileIOTest, AnOpenFileMayBeRenamedAndRemoved) {
  std::string p = path("open"), q = path("moved");
  File f = mustOpen(p, kRead | kWrite | kCreate);
  ASSERT_TRUE(f.WriteAll("before ").has_value());
  auto renamed = Rename(p, q);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  ASSERT_TRUE(f.WriteAll("after").has_value());
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_EQ(*ReadFile(q), "before after");
  EXPECT_FALSE(FileExists(p));

  auto removed = RemoveFile(q);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  char buf[6];
  auto n = f.ReadAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "before");
  ASSERT_TRUE(f.Close().has_value());
  // Checked only after Close, because on Windows the name of a removed file can linger until its
  // last handle is closed.
  EXPECT_FALSE(FileExists(q));
  EXPECT_TRUE(RemoveFile(q).error().Is(ErrNotFound));
}

TEST_F(FileIOTest, RenameReplacesAFileAndMovesFolders) {
  std::string a = path("a"), b = path("b");
  ASSERT_TRUE(WritePrivate(a, "new").has_value());
  ASSERT_TRUE(WritePrivate(b, "old").has_value());
  ASSERT_TRUE(Rename(a, b).has_value());
  EXPECT_EQ(*ReadFile(b), "new");
  EXPECT_FALSE(FileExists(a));
  ASSERT_TRUE(MakePrivateDirs(path("d1/inner")).has_value());
  ASSERT_TRUE(Rename(path("d1"), path("d2")).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path("d2/inner")));
  // A folder does not take the place of a file.
  EXPECT_FALSE(Rename(path("d2"), b).has_value());
  // The refused move must leave the file's content alone.
  EXPECT_EQ(*ReadFile(b), "new");
  EXPECT_TRUE(Rename(path("none"), path("x")).error().Is(ErrNotFound));
}

TEST_F(FileIOTest, SyncsByNameAndMakesFreshFolders) {
  std::string p = path("f");
  ASSERT_TRUE(WritePrivate(p, "x").has_value());
  EXPECT_TRUE(SyncPath(p).has_value());
  EXPECT_TRUE(SyncPath(dir_).has_value());
  EXPECT_TRUE(SyncPath(path("missing")).error().Is(ErrNotFound));

  std::string one = *MakeFreshDir(dir_, ".unpack-");
  std::string two = *MakeFreshDir(dir_, ".unpack-");
  EXPECT_NE(one, two);
  for (const std::string& d : {one, two}) {
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    EXPECT_EQ(std::filesystem::path(d).parent_path(), std::filesystem::path(dir_)) << d;
    EXPECT_TRUE(std::filesystem::path(d).filename().string().starts_with(".unpack-")) << d;
  }
  // The parent has to exist already; it is not made on the way.
  EXPECT_FALSE(MakeFreshDir(path("no/such"), "x-").has_value());
}

// Checks what holds on each system: the calls succeed and the owner can still work inside. The
// exact permission bits are left to the POSIX test.
TEST_F(FileIOTest, RestrictsToTheOwner) {
  std::string p = path("f");
  ASSERT_TRUE(WritePrivate(p, "x").has_value());
  EXPECT_TRUE(RestrictToOwner(p).has_value());
  EXPECT_TRUE(RestrictToOwner(dir_).has_value());
  // What is made inside afterwards is still the owner's to use.
  ASSERT_TRUE(WritePrivate(path("g"), "y").has_value());
  EXPECT_EQ(*ReadFile(path("g")), "y");
  EXPECT_TRUE(RestrictToOwner(path("missing")).error().Is(ErrNotFound));
}

}  // namespace
}  // namespace ombix::base
