/*
 * Runs the path cleaner, the single-file delta and the whole-pack build on inputs made with the
 * testing helpers. The file delta tests call ApplyFile on in-memory adapters, while the pack tests
 * share a fixture that makes a temporary old tree, hands a zip to Apply and then looks at the new
 * folder. Refusals are tables of a name, an input and the expected error text, so rewording a
 * library message means changing its row here too. The fixture sets the umask of the whole
 * process, so its tests must not run beside others in one process.
 */
#include "kxdelta/kxdelta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <random>

#include "base/files.h"
#include "kxproducer.h"
#include "zipwriter.h"

namespace ombix::kxdelta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DocJSON;
using testing::FileDeltaFromOps;
using testing::KxEntry;
using testing::KxHeader;
using testing::KxOps;
using testing::MakeZip;
using testing::Sha256Hex;
using testing::Sha256Raw;
using testing::ZipItem;
using testing::ZlibCompress;

constexpr std::int64_t kGiB = 1073741824;

// The delta is held by the reader, as a stream would hold its bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)), r_(s_) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

 private:
  // Must stay declared before r_: members are initialised in declaration order, and r_ takes a
  // view of this string, not of the constructor's argument.
  std::string s_;
  MemoryReader r_;
};

using StringReaderAt = MemoryReaderAt;

class StringWriter : public Writer {
 public:
  base::Status Write(const char* p, std::size_t n) override {
    out.append(p, n);
    return base::Ok();
  }
  std::string out;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// keep the pieces unlike each other, and random bytes hardly compress, which the size check on the
// produced delta relies on.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Passes the true size of old, so the check of the given size always agrees here. A test that
// needs a wrong size calls ApplyFile itself.
base::Result<std::string> applyToString(std::string_view old, const std::string& delta) {
  StringReaderAt o(old);
  StringReader d(delta);
  StringWriter w;
  TRY(ApplyFile(w, o, old.size(), d));
  return w.out;
}

TEST(SafePathTest, CleansOrRefuses) {
  // Each row pairs an input with its clean form, where "" means refused. "a/../b" stays inside and
  // becomes "b", but "a/.." cleans to the folder itself and is refused, as is "a/b/../../..",
  // which climbs one level too far.
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b", "a/b"},  {"a\\b", "a/b"}, {"./a//b/", "a/b"}, {"a/../b", "b"}, {"a/..", ""},
               {"../a", ""},    {"/a", ""},      {"\\a", ""},        {"", ""},         {".", ""},
               {"c:/x", ""},    {"a:b", ""},     {"a/b/../../..", ""}};
  for (const auto& c : cases) EXPECT_EQ(SafePath(c.in), c.want) << c.in;
}

TEST(FileDeltaTest, ProducerRoundTripsEditedFiles) {
  std::string old = randomBytes(300000, 1);
  // The new file is 1000 + 777 + 100000 + 100000 + 4096 = 205873 bytes, and only the 777 are not
  // in the old one. The pieces skip, drop and repeat parts of old, so the producer must find
  // copies that go forward and back.
  std::string neu = old.substr(0, 1000) + randomBytes(777, 2) + old.substr(5000, 100000) + old.substr(200000) +
                    old.substr(0, 4096);
  std::string delta = testing::MakeFileDelta(old, neu);
  // Random data does not shrink, so a delta that carried even the 4096-byte tail whole would break
  // this bound. Passing it shows that the moved blocks became copies.
  EXPECT_LT(delta.size(), 4000u);
  EXPECT_EQ(*applyToString(old, delta), neu);
  // Empty on either side.
  EXPECT_EQ(*applyToString(old, testing::MakeFileDelta(old, "")), "");
  EXPECT_EQ(*applyToString("", testing::MakeFileDelta("", "abc")), "abc");
}

TEST(FileDeltaTest, RefusalsWrapDoesNotFit) {
  const std::string old = "0123456789", neu = "0123456789ab";
  auto delta = [&](const KxOps& ops) { return FileDeltaFromOps(old, neu, ops); };
  auto header = KxHeader(old.size(), neu.size(), Sha256Raw(old), Sha256Raw(neu));
  // Operation byte 1 (a copy) followed by a number of eleven bytes: ten 0x80 that each say another
  // byte follows, then the last one. An unsigned 64-bit number needs at most ten, and the row
  // expects the same refusal as for a copy out of range.
  std::string elevenByteVarint = std::string("\x01", 1) + std::string(10, '\x80') + std::string("\x01", 1);
  // The old file has 10 bytes and the new one 12, which sets the edges below. Copy(10, 1) starts
  // at the old end and wants one byte more, Copy(0, 10) then Copy(0, 3) would make 13 bytes, and
  // Add("abc") after ten copied bytes also reaches 13. Rows that stay within the sizes but give
  // wrong bytes fail only at the final hash.
  struct {
    const char* name;
    std::string delta;
    // Given apart from the data so that a row can claim 2^40 + 1 old bytes without holding them.
    // It matches that row's header, so the size limit is what refuses it and not a difference
    // between the two sizes.
    std::uint64_t oldSize;
    std::string text;  // "" for the sentinel's own text
  } cases[] = {
      {"83 bytes", delta(KxOps().Copy(0, 10).Add("ab").End()).substr(0, 83), 10, "not a kx file delta"},
      {"magic", "KXD2" + delta(KxOps().End()).substr(4), 10, "not a kx file delta"},
      {"old size above 2^40", KxHeader((1ull << 40) + 1, 1, "", "") + std::string(64, '\0'), (1ull << 40) + 1, ""},
      {"new size above 2^40", KxHeader(10, (1ull << 40) + 1, Sha256Raw(old), "") + std::string(32, '\0'), 10, ""},
      {"given old size", delta(KxOps().End()), 9, "the old file is 9 bytes, the delta was made for 10"},
      {"old hash", KxHeader(10, 12, Sha256Raw("x"), Sha256Raw(neu)) + ZlibCompress("\0"), 10,
       "the old file is not the one the delta was made for"},
      {"stream header", header + "not zlib at all", 10, "the delta is damaged"},
      {"no stream", header, 10, "the delta is damaged"},
      {"no end", delta(KxOps().Copy(0, 10).Add("ab")), 10, "the delta ends early"},
      {"cut stream", delta(KxOps().Copy(0, 10).Add("ab").End()).substr(0, kHeaderSize + 6), 10,
       "the delta ends early"},
      {"copy past old", delta(KxOps().Copy(10, 1)), 10, "a copy runs outside the files"},
      {"copy past new", delta(KxOps().Copy(0, 10).Copy(0, 3)), 10, "a copy runs outside the files"},
      {"eleven-byte varint", delta(KxOps().Raw(elevenByteVarint)), 10, "a copy runs outside the files"},
      {"add past new", delta(KxOps().Copy(0, 10).Add("abc")), 10, "an addition runs past the new file"},
      {"add cut short", delta(KxOps().Copy(0, 10).Raw(std::string("\x02\x02", 2) + "a")), 10,
       "the delta ends early"},
      {"one byte missing", delta(KxOps().Copy(0, 10).Add("a").End()), 10, "the result is not the new file"},
      {"wrong bytes", delta(KxOps().Copy(0, 10).Add("ax").End()), 10, "the result is not the new file"},
      {"unknown op", delta(KxOps().Raw("\x07")), 10, "an operation this version does not know"},
  };
  // Besides the text, each error must wrap ErrDoesNotFit, because callers choose the full download
  // by that error and not by its words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReaderAt o(old);
    StringReader d(c.delta);
    StringWriter w;
    auto st = ApplyFile(w, o, c.oldSize, d);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrDoesNotFit));
    if (c.text.empty()) {
      EXPECT_EQ(st.error().Text(), ErrDoesNotFit.Text());
    } else {
      EXPECT_EQ(st.error().Text(), c.text + ": " + ErrDoesNotFit.Text());
    }
  }
}

TEST(FileDeltaTest, EdgesThatPass) {
  const std::string old = "0123456789";
  // A copy of length 0 at the old size is no step outside; bytes after the
  // end operation are never read.
  std::string neu = "0123456789ab";
  auto d = FileDeltaFromOps(old, neu, KxOps().Copy(0, 10).Copy(10, 0).Add("ab").End().Raw("\x09garbage"));
  EXPECT_EQ(*applyToString(old, d), neu);
  // An addition larger than the operation buffer crosses its refills.
  std::string big = randomBytes(3 * kOpBuffer + 17, 3);
  // The addition is 3 * 1048576 + 17 = 3145745 bytes, so it cannot fit one buffer and its last
  // piece is a short one. Nothing is copied from old, which shows that a delta may ignore the old
  // file's content.
  EXPECT_EQ(*applyToString(old, FileDeltaFromOps(old, big, KxOps().Add(big).End())), big);
}

// Packs against a small old folder; refused packs write nothing.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("ombix-kxdelta-");
    old_ = dir_ + "/old";
    // Only named here, not created: Apply must make it, and the description tests take its absence
    // as proof that nothing was written.
    neu_ = dir_ + "/new";
    fs::create_directories(old_ + "/bin");
    putOld("readme", "hello, old world\n");
    putOld("bin/tool", randomBytes(50000, 7));
#if !defined(_WIN32)
    ::umask(077);  // the tree's modes must not depend on it
#endif
  }
  // The umask belongs to the process, so it is set to the usual 022 for whatever runs next. It is
  // not put back to the value from before SetUp.
  void TearDown() override {
#if !defined(_WIN32)
    ::umask(022);
#endif
    fs::remove_all(dir_);
  }
  // Has to return void because ASSERT_TRUE leaves a failing function with a bare return. It ends
  // only this helper, so SetUp would carry on after a failure.
  void putOld(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(base::WritePrivate(old_ + "/" + rel, data).has_value());
  }
  std::string oldData(const std::string& rel) { return *base::ReadFile(old_ + "/" + rel); }
  // A zip that cannot be opened gives its error the same way as a failed Apply, so callers see one
  // kind of result. The default limits are far above what these packs need; tests of the limits
  // pass their own.
  base::Result<Doc> apply(const std::string& zip, std::size_t mostFiles = 20000, std::int64_t mostBytes = kGiB) {
    auto z = base::ZipReader::FromBytes(zip);
    if (!z.has_value()) return z.error();
    return Apply(old_, *z, neu_, mostFiles, mostBytes);
  }
#if !defined(_WIN32)
  // Uses lstat so that a link put in place of a file would show its own mode and not its target's.
  // The mask keeps the nine permission bits and drops the file type.
  static int mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
#endif
  std::string dir_, old_, neu_;
};

TEST_F(PackTest, BuildsTheNewTreeWithItsModes) {
  testing::Tree oldTree{{"readme", oldData("readme")}, {"bin/tool", oldData("bin/tool"), true}};
  std::string tool = oldData("bin/tool");
  // Replaces five bytes at offset 100 and leaves the length at 50000, so nearly all of the tool
  // can be copied from its old form and a patch is worth making.
  tool.replace(100, 5, "EDIT!");
  testing::Tree newTree{{"readme", oldData("readme")},
                        {"bin/tool", tool, true},
                        {"lib/deep/data.bin", randomBytes(3000, 9)},
                        {"empty", ""}};
  std::string pack = testing::MakePack(oldTree, newTree);
  auto z = base::ZipReader::FromBytes(pack);
  ASSERT_TRUE(z.has_value());
  // Guards the test itself: if the producer chose to carry the tool whole, the checks below would
  // no longer exercise a patch inside a pack.
  ASSERT_NE(z->Find("patch/bin/tool"), nullptr);  // the case this test is about
  auto d = Apply(old_, *z, neu_, 20000, kGiB);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->From, "1.0");
  EXPECT_EQ(d->To, "1.1");
  ASSERT_EQ(d->Files.size(), 4u);
  EXPECT_EQ(d->Files[0].Op, "keep");
  EXPECT_EQ(d->Files[1].Op, "patch");
  EXPECT_EQ(d->Files[2].Op, "new");
  for (const auto& f : newTree) EXPECT_EQ(*base::ReadFile(neu_ + "/" + f.path), f.data) << f.path;
#if !defined(_WIN32)
  // Windows has no modes: the tree takes its folder's access list.
  EXPECT_EQ(mode(neu_ + "/bin/tool"), 0755);
  // With the fixture's umask of 077, a mode set only at creation would come out as 0600 here and
  // 0700 for the folder, so these values prove that the mode is set again afterwards.
  EXPECT_EQ(mode(neu_ + "/readme"), 0644);
  EXPECT_EQ(mode(neu_ + "/lib/deep"), 0755);
#endif
  // Every file is created new: applying again into the same folder fails.
  auto again = base::ZipReader::FromBytes(pack);
  EXPECT_FALSE(Apply(old_, *again, neu_, 20000, kGiB).has_value());
}

TEST_F(PackTest, UpperCaseHashMatches) {
  std::string data = "fresh";
  std::string sha = Sha256Hex(data);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The listed hash is then upper case, and Apply must still match it to the computed
  // one.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto d = apply(MakeZip({ZipItem::File("delta.json", DocJSON({{"f", 5, sha, false, "new"}})),
                          ZipItem::File("new/f", data)}));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(*base::ReadFile(neu_ + "/f"), data);
}

TEST_F(PackTest, DescriptionRefusalsWriteNothing) {
  const std::string sha = Sha256Hex("x");
  // Puts the description in front of the given entries, so a row names only the files it lists and
  // the content it carries.
  auto pack = [&](std::vector<KxEntry> files, std::vector<ZipItem> more = {}) {
    more.insert(more.begin(), ZipItem::File("delta.json", DocJSON(files)));
    return MakeZip(more);
  };
  // The hash of "x" merely has the right length. No old file "a" or "b" exists, which does not
  // matter because these packs must be refused before the old folder is looked at.
  auto keep = [&](std::string p, std::int64_t size = 1) { return KxEntry{std::move(p), size, sha, false, "keep"}; };
  ZipItem bigDoc = ZipItem::File("delta.json", std::string(kDocLimit + 1, ' '));
  std::vector<KxEntry> three{keep("a"), keep("b"), keep("c")};
  struct {
    const char* name;
    std::string zip;
    std::string text;
  } cases[] = {
      {"no delta.json", MakeZip({ZipItem::File("new/a", "x")}), "the delta has no delta.json"},
      {"delta.json too large", MakeZip({bigDoc}), "the delta has no delta.json"},
      {"not JSON", MakeZip({ZipItem::File("delta.json", "{nope")}), "delta.json: "},
      {"files not a list", MakeZip({ZipItem::File("delta.json", R"({"format":"kx-delta-1","files":{}})")}),
       "delta.json: files is not a list"},
      {"format", MakeZip({ZipItem::File("delta.json", DocJSON({keep("a")}, "1", "2", "kx-delta-2"))}),
       "a delta format this version does not know: \"kx-delta-2\""},
      {"no files", pack({}), "the delta lists no files, or too many"},
      {"too many files", pack(three), "the delta lists no files, or too many"},
      {"dot element", pack({keep("./a")}), "the delta lists a bad file: \"./a\""},
      {"trailing slash", pack({keep("a/")}), "the delta lists a bad file: \"a/\""},
      {"backslash", pack({keep("a\\b")}), "the delta lists a bad file: \"a\\\\b\""},
      {"drive", pack({keep("c:/a")}), "the delta lists a bad file: \"c:/a\""},
      {"parent", pack({keep("../a")}), "the delta lists a bad file: \"../a\""},
      {"twice", pack({keep("a"), keep("a")}), "the delta lists a bad file: \"a\""},
      {"negative size", pack({keep("a", -1)}), "the delta lists a bad file: \"a\""},
      {"short hash", pack({KxEntry{"a", 1, sha.substr(1), false, "keep"}}), "the delta lists a bad file: \"a\""},
      {"one byte too large", pack({keep("a", 600), keep("b", 401)}), "the delta makes too large a folder"},
      {"unknown op", pack({KxEntry{"a", 1, sha, false, "move"}}),
       "an operation this version does not know: \"move\""},
      {"lacks new", pack({KxEntry{"a", 1, sha, false, "new"}}, {ZipItem::File("patch/a", "x")}),
       "the delta lacks new/a"},
      {"lacks patch", pack({KxEntry{"a", 1, sha, false, "patch"}}, {ZipItem::File("new/a", "x")}),
       "the delta lacks patch/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are 2 files and 1000 bytes, so the row with three files is one over, and 600 +
    // 401 = 1001 is one byte over.
    auto d = apply(c.zip, 2, 1000);
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().Text(), StartsWith(c.text));
    // A text that ends in a space is only the start of the message, since the JSON parser's own
    // words follow. All other texts must match to the last character.
    if (c.text.back() != ' ') {
      EXPECT_EQ(d.error().Text(), c.text);
    }
    EXPECT_FALSE(fs::exists(neu_));
  }
}

TEST_F(PackTest, FilesThatDoNotFit) {
  std::string readme = oldData("readme");
  std::string tool = oldData("bin/tool");
  fs::create_directory(old_ + "/folder");
  // Links want rights on Windows that a test may not have.
  std::error_code noLink;
  fs::create_symlink(old_ + "/readme", old_ + "/link", noLink);
  // Size and hash are computed from data, so the entry itself is consistent. What fails is then
  // the old file, not the description.
  auto keep = [&](std::string p, const std::string& data) {
    return KxEntry{std::move(p), static_cast<std::int64_t>(data.size()), Sha256Hex(data), false, "keep"};
  };
  auto one = [&](KxEntry e, std::vector<ZipItem> more = {}) {
    more.insert(more.begin(), ZipItem::File("delta.json", DocJSON({std::move(e)})));
    return MakeZip(more);
  };
  std::string mib(1 << 20, 'm');
  // The order matters, because the check after the loop picks a row by its index. The readme is 17
  // bytes long, which is the size the last row's message quotes.
  struct {
    const char* name;
    std::string zip;
    std::string text;
  } cases[] = {
      {"old is a folder", one(keep("folder", "")), "folder: the old pack's file is missing or not a plain file"},
      {"old is a link", one(keep("link", readme)), "link: the old pack's file is missing or not a plain file"},
      {"old missing", one(keep("gone", "x")), "gone: the old pack's file is missing or not a plain file"},
      {"old larger than listed", one(keep("readme", readme.substr(0, 5))),
       "readme is not the file the delta describes"},
      {"other hash", one(KxEntry{"readme", static_cast<std::int64_t>(readme.size()), Sha256Hex("x"), false, "keep"}),
       "readme is not the file the delta describes"},
      {"new of another size", one(KxEntry{"n", 3, Sha256Hex("abc"), false, "new"}, {ZipItem::File("new/n", "abcd")}),
       "n: new/n holds 4 bytes, the delta lists 3"},
      {"patch that promises more than listed",
       one(KxEntry{"bin/tool", 0, Sha256Hex(""), false, "patch"},
           {ZipItem::File("patch/bin/tool", FileDeltaFromOps(tool, mib, KxOps().Add(mib).End()))}),
       "bin/tool: the patch makes 1048576 bytes, the delta lists 0"},
      {"patch against another old file",
       one(KxEntry{"readme", 3, Sha256Hex("abc"), false, "patch"},
           {ZipItem::File("patch/readme", FileDeltaFromOps(tool, "abc", KxOps().Add("abc").End()))}),
       "readme: the old file is 17 bytes, the delta was made for 50000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the link the row would fail as a missing file with the same text and prove nothing
    // about links, so it is skipped.
    if (noLink && std::string_view(c.name) == "old is a link") continue;
    // Several rows build the same path, and files are created only where none exists, so leftovers
    // from the row before would cause a different error.
    fs::remove_all(neu_);
    auto d = apply(c.zip);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrDoesNotFit)) << d.error().Text();
    EXPECT_EQ(d.error().Text(), c.text + ": " + ErrDoesNotFit.Text());
  }
  // The 0-byte patch that promised 1 MiB left an empty file.
  fs::remove_all(neu_);
  // Index 6 is the row whose patch promises 1048576 bytes while 0 are listed; adding a row before
  // it shifts this number.
  ASSERT_FALSE(apply(cases[6].zip).has_value());
  // The file is created before its patch is opened, so it exists after the refusal, and size 0
  // shows that no operation's output reached it.
  EXPECT_EQ(fs::file_size(neu_ + "/bin/tool"), 0u);
}

TEST_F(PackTest, PatchOutputStaysWithinTheListedSize) {
  // A header that agrees with the listed size but operations that write on:
  // the file delta's own bound stops them at the listed size.
  std::string tool = oldData("bin/tool");
  std::string fake(10, 'f');
  std::string delta = KxHeader(tool.size(), 10, Sha256Raw(tool), Sha256Raw(fake)) +
                      ZlibCompress(KxOps().Add(fake).Add(std::string(1 << 20, 'z')).End().Bytes());
  auto d = apply(MakeZip({ZipItem::File("delta.json", DocJSON({{"bin/tool", 10, Sha256Hex(fake), false, "patch"}})),
                          ZipItem::File("patch/bin/tool", delta)}));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrDoesNotFit));
  // An upper bound and not an exact size: accepted bytes may still sit in the writer's buffer, and
  // Apply does not flush after a failure.
  EXPECT_LE(fs::file_size(neu_ + "/bin/tool"), 10u);
}

}  // namespace
}  // namespace ombix::kxdelta
