/*
 * Runs Download against an in-memory fetcher and a fresh folder, then checks both the result and
 * what is left on disk. serve registers a body and builds the artifact that truthfully describes
 * it; failing cases falsify one part of that. After each test the fixture also checks that no
 * stream was left open. downloadName is tested directly with a table of addresses.
 */
#include "update/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "update/errors.h"
#include "update/memory_fetcher.h"

namespace ombix::update {
namespace {

namespace fs = std::filesystem;

// Hashes with OpenSSL, so the expected value does not come from the base::Sha256 that Download
// uses. Each byte gives two digits, high half first: 0xa3 becomes "a3".
std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A missing folder gives an empty list, since the error code form of directory_iterator does not
// throw on opening. Sorting makes the order fit for comparison.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { root = *base::MakeTempDir("ombix-download-"); }
  void TearDown() override {
    EXPECT_EQ(mem.Open(), 0) << "the stream was left open";
    fs::remove_all(root);
  }
  Artifact serve(const std::string& url, const std::string& body) {
    mem.Serve(url, body);
    return Artifact{url, sha256Hex(body), static_cast<std::int64_t>(body.size()), "zip", {}};
  }
  base::Result<std::string> download(const Artifact& art, base::ContextPtr ctx = base::Context::Background()) {
    return Download(ctx, mem.AsFetcher(), dir(), art);
  }
  // Not created by SetUp, so a first download has to make both levels itself.
  std::string dir() const { return root + "/state/updates"; }

  std::string root;
  MemoryFetcher mem;
  // 1003 bytes, a length that the counts in the tests below depend on.
  const std::string body = std::string(1000, 'x') + "end";
};

TEST_F(DownloadTest, StoresAVerifiedFileUnderItsName) {
  // The slash inside the query must not affect the name, which is still b.zip.
  Artifact art = serve("https://update.example/helper/a/b.zip?x=1/c", body);
  for (char& c : art.SHA256) c = static_cast<char>(std::toupper(c));  // a manifest may write it in upper case
  auto path = download(art);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, dir() + "/b.zip");
  EXPECT_EQ(*base::ReadFile(*path), body);
  EXPECT_THAT(entries(dir()), ::testing::ElementsAre("b.zip"));
#if !defined(_WIN32)
  // Windows has no modes (the access list is the private write's matter).
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // A second download replaces the file; a trailing slash names the element before it.
  std::string next = "second version";
  // Ends in the same name as the first artifact, so the rename has to replace an existing file.
  Artifact again = serve("https://update.example/helper/b.zip/", next);
  ASSERT_TRUE(download(again).has_value());
  EXPECT_EQ(*base::ReadFile(dir() + "/b.zip"), next);
}

TEST_F(DownloadTest, MismatchLeavesNothingBehind) {
  // An earlier good file under the final name survives a failed download.
  ASSERT_TRUE(base::MakePrivateDirs(dir()).has_value());
  ASSERT_TRUE(base::WritePrivate(dir() + "/b.zip", "earlier").has_value());
  const std::string url = "https://update.example/helper/b.zip";

  const std::int64_t size = static_cast<std::int64_t>(body.size());
  std::string wrongHash = sha256Hex(body);
  // Swaps the first digit for one that is sure to differ, keeping the length and the alphabet of a
  // real hash.
  wrongHash[0] = wrongHash[0] == '0' ? '1' : '0';
  struct Case {
    std::string served;
    std::int64_t size;
    std::string sha256;
  } cases[] = {
      {body + "!", size, sha256Hex(body)},                        // one byte longer
      {body + std::string(100000, 'y'), size, sha256Hex(body)},  // far longer
      {body, size + 1, sha256Hex(body + "!")},                   // one byte short
      {body, size, wrongHash},
  };
  // With 1003 bytes promised, copying stops at 1004 however long the body is, and 1004 differs
  // from 1003. In the third case the body ends at 1003 of 1004. The last case has the right size,
  // so only the hash can refuse it.
  for (const auto& c : cases) {
    mem.Serve(url, c.served);
    Artifact art{url, c.sha256, c.size, "zip", {}};
    auto r = download(art);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrDownloadMismatch)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "the downloaded update does not match its manifest");
    // Also shows that the temporary file is gone, as its name would be listed here.
    EXPECT_THAT(entries(dir()), ::testing::ElementsAre("b.zip"));
    EXPECT_EQ(*base::ReadFile(dir() + "/b.zip"), "earlier");
  }
}

TEST_F(DownloadTest, ReadAndFetchErrorsPassThrough) {
  const std::string url = "https://update.example/helper/b.zip";
  base::Error reset("connection reset by peer");
  // The body breaks off with reset after part of it has been written, so there is a temporary file
  // to clean up.
  mem.Serve(url, body, 500, reset);
  Artifact art{url, sha256Hex(body), static_cast<std::int64_t>(body.size()), "", {}};
  auto r = download(art);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), reset));
  EXPECT_TRUE(entries(dir()).empty());

  base::Error refused("update server answered 404 Not Found");
  mem.Fail(url, refused);
  // The fetch fails before Download has made a folder or a file, and its error comes back
  // unchanged.
  EXPECT_TRUE(Is(download(art).error(), refused));

  // The context ends in the middle of the body.
  mem.Serve(url, body);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The callback cancels the parent, and the child that Download runs under ends with it. At 7
  // bytes a read, the first count above 100 is 105.
  auto progress = WithProgress(ctx, [&](std::int64_t done, std::int64_t) {
    if (done > 100) ctx->Cancel();
  });
  auto cancelled = download(art, progress);
  ASSERT_FALSE(cancelled.has_value());
  // Download does not test the context itself; the cancellation reaches it as an error from the
  // stream's next read.
  EXPECT_TRUE(Is(cancelled.error(), base::ErrCancelled));
  EXPECT_TRUE(entries(dir()).empty());
}

TEST_F(DownloadTest, FileNames) {
  // The want field is the expected name. Separators are trimmed before the dot names are checked,
  // so a trailing backslash does not hide "..", and "?b.zip" is empty once the query is cut.
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://update.example/helper/a/b.zip?x=1/c", "b.zip"},
      {"https://update.example/helper/b.zip//", "b.zip"},
      {"https://update.example/helper\\b.zip", "b.zip"},
      {"https://update.example/helper/%2e%2e", "%2e%2e"},  // taken literally: a plain name
      {"https://update.example/helper/.", nullptr},
      {"https://update.example/helper/..", nullptr},
      {"https://update.example/helper/..\\", nullptr},
      {"https://update.example/helper/a:b.zip", nullptr},
      {"https://update.example/helper/b\x01.zip", nullptr},
      {"https://update.example/helper/b\x7f.zip", nullptr},
      {"/", nullptr},
      {"\\", nullptr},
      {"", nullptr},
      {"?b.zip", nullptr},
  };
  for (const auto& c : cases) {
    auto got = downloadName(c.url);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.url << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }

  // Refused before any file or folder is made.
  Artifact art = serve("https://update.example/helper/..", body);
  auto r = download(art);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "the update has no usable file name");
  // The name is checked before MakePrivateDirs, so not even the folder appears.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DownloadTest, ProgressIsReportedOnlyWhenAsked) {
  Artifact art = serve("https://update.example/helper/b.zip", body);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  auto ctx = WithProgress(base::Context::Background(),
                          [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(download(art, ctx).has_value());
  ASSERT_FALSE(seen.empty());
  // 1003 bytes at 7 a read make 144 reports.
  EXPECT_GT(seen.size(), 10u);  // the fetcher hands out 7 bytes a read
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  // The last report comes with the final chunk, before the hash is compared, so reaching the total
  // does not yet mean that the file was accepted.
  EXPECT_EQ(seen.back(), std::make_pair(art.Size, art.Size));

  seen.clear();
  // Runs under the background context. The entry for ctx is still in the table but belongs to
  // another context, so nothing is reported.
  ASSERT_TRUE(download(art).has_value());
  EXPECT_TRUE(seen.empty());
}

TEST_F(DownloadTest, FolderProblems) {
  Artifact art = serve("https://update.example/helper/b.zip", body);
  // A folder where the file must go: the rename fails and the temporary file goes.
  ASSERT_TRUE(base::MakePrivateDirs(dir() + "/b.zip").has_value());
  auto r = download(art);
  ASSERT_FALSE(r.has_value());
  // Size and hash were fine; the error comes from the rename, the last step.
  EXPECT_FALSE(Is(r.error(), ErrDownloadMismatch));
  EXPECT_THAT(entries(dir()), ::testing::ElementsAre("b.zip"));
  EXPECT_TRUE(fs::is_directory(dir() + "/b.zip"));

  // A file where the folder must be.
  fs::remove_all(root + "/state");
  ASSERT_TRUE(base::WritePrivate(root + "/state", "x").has_value());
  // The parent of the download folder is now a plain file, so the folder cannot be made and
  // Download stops before it creates a temporary file.
  EXPECT_FALSE(download(art).has_value());
}

}  // namespace
}  // namespace ombix::update
