/*
 * Checks ZipReader against archives that MakeZip builds in memory, so a test can set an item's
 * mode, checksum or declared size by hand. Most readers come from FromBytes; the last test also
 * opens real files in a temporary folder. Entries are reached through Entries() or Find() and read
 * back whole with ReadAll under a limit, or in pieces with OpenEntry and Read. Refusals are
 * checked only as results without a value, whatever error they carry.
 */
#include "base/zip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "zipwriter.h"

namespace ombix::base {
namespace {

using testing::MakeZip;
using testing::ZipItem;

TEST(ZipTest, EntriesInOrderWithKindModeAndSizes) {
  ZipItem dos = ZipItem::Make("dos.txt", "plain", 0);
  // Octal 0010644 is the fifo type 0010000 plus the permissions 0644. The type must turn into
  // kOther and drop out of the mode, which leaves 0644 in the table below.
  ZipItem odd = ZipItem::Make("fifo", "", 0010644, false);
  std::string bytes = MakeZip({ZipItem::Folder("bin/"), ZipItem::File("bin/tool", std::string(5000, 'x'), true),
                               ZipItem::File("readme", "hello"), ZipItem::Link("bin/ln", "tool"), dos, odd});
  auto z = ZipReader::FromBytes(bytes);
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  const auto& es = z->Entries();
  ASSERT_EQ(es.size(), 6u);
  struct Want {
    const char* name;
    ZipKind kind;
    std::uint32_t mode;
    std::uint64_t size;
  } want[] = {{"bin/", ZipKind::kFolder, 0755, 0},   {"bin/tool", ZipKind::kFile, 0755, 5000},
              {"readme", ZipKind::kFile, 0644, 5},   {"bin/ln", ZipKind::kLink, 0777, 4},
              {"dos.txt", ZipKind::kFile, 0, 5},     {"fifo", ZipKind::kOther, 0644, 0}};
  for (std::size_t i = 0; i < es.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(es[i].index, i);
    EXPECT_EQ(es[i].name, want[i].name);
    EXPECT_EQ(es[i].kind, want[i].kind);
    EXPECT_EQ(es[i].mode, want[i].mode);
    EXPECT_EQ(es[i].size, want[i].size);
  }
  EXPECT_TRUE(es[1].Executable());
  EXPECT_FALSE(es[2].Executable());
  EXPECT_LT(es[1].compressedSize, 5000u);  // deflated
  EXPECT_EQ(*z->ReadAll(es[1], 5000), std::string(5000, 'x'));
}

TEST(ZipTest, LaterEntryOfANameWins) {
  auto z = ZipReader::FromBytes(MakeZip({ZipItem::File("a", "first"), ZipItem::File("b", "other"),
                                         ZipItem::File("a", "second")}));
  ASSERT_TRUE(z.has_value());
  const ZipEntry* a = z->Find("a");
  ASSERT_NE(a, nullptr);
  // Counted over the whole archive: the two entries named "a" have the indexes 0 and 2, so 2 shows
  // that the later one was found.
  EXPECT_EQ(a->index, 2u);
  EXPECT_EQ(*z->ReadAll(*a, 100), "second");
  EXPECT_EQ(z->Find("c"), nullptr);
}

TEST(ZipTest, DamagedContentFailsTheRead) {
  for (bool deflate : {true, false}) {
    ZipItem bad = ZipItem::File("f", std::string(100000, 'q'));
    bad.deflate = deflate;
    // Set in place of the content's own checksum. A mismatch is known only once all 100000 bytes
    // are through, so OpenEntry still succeeds and the error has to come out of the Read loop.
    bad.crc = 0x12345678;
    auto z = ZipReader::FromBytes(MakeZip({bad}));
    ASSERT_TRUE(z.has_value());
    auto r = z->OpenEntry(z->Entries()[0]);
    ASSERT_TRUE(r.has_value());
    char buf[4096];
    bool failed = false;
    for (;;) {
      auto n = r->Read(buf, sizeof buf);
      if (!n.has_value()) {
        failed = true;
        break;
      }
      // Zero bytes mean the end of the content; getting there without an error leaves failed
      // false, which fails the test.
      if (*n == 0) break;
    }
    EXPECT_TRUE(failed) << "deflate " << deflate;
    // The limit is twice the content's size, so it cannot be what makes this read fail.
    EXPECT_FALSE(z->ReadAll(z->Entries()[0], 200000).has_value());
  }
}

TEST(ZipTest, ReadAllKeepsToItsLimit) {
  ZipItem liar = ZipItem::File("liar", std::string(1000, 'z'));
  liar.declaredSize = 10;
  auto z = ZipReader::FromBytes(MakeZip({ZipItem::File("big", std::string(1000, 'y')), liar}));
  ASSERT_TRUE(z.has_value());
  // The limit is inclusive: 1000 bytes are refused at 999 and pass at 1000.
  EXPECT_FALSE(z->ReadAll(z->Entries()[0], 999).has_value());
  EXPECT_TRUE(z->ReadAll(z->Entries()[0], 1000).has_value());
  // A declared size below the content does not let more than the limit through.
  EXPECT_FALSE(z->ReadAll(z->Entries()[1], 100).has_value());
}

TEST(ZipTest, OpensFilesAndRefusesWhatIsNoZip) {
  auto dir = *MakeTempDir("ombix-zip-");
  std::string good = JoinPath(dir, "good.zip"), bad = JoinPath(dir, "bad.zip");
  ASSERT_TRUE(WritePrivate(good, MakeZip({ZipItem::File("x", "y")})).has_value());
  // These four bytes are the signature of a zip's local file header, so a look at the start alone
  // would take this file for an archive.
  ASSERT_TRUE(WritePrivate(bad, "PK\x03\x04 this is not an archive").has_value());
  {
    // Closed before the folder goes: Windows removes no open file.
    auto z = ZipReader::Open(good);
    ASSERT_TRUE(z.has_value()) << z.error().Text();
    EXPECT_EQ(*z->ReadAll(*z->Find("x"), 1), "y");
  }
  EXPECT_FALSE(ZipReader::Open(bad).has_value());
  EXPECT_FALSE(ZipReader::Open(JoinPath(dir, "missing.zip")).has_value());
  EXPECT_FALSE(ZipReader::FromBytes("").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::base
