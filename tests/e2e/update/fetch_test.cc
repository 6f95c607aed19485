// The HTTPS fetcher and the verified download against nginx over TLS on
// loopback, with a throwaway CA. Breaks and stalls come from nginx itself:
// a front location proxies to a back location that slows to a crawl after
// half the file (so the front's read time-out drops the client), or that
// never sends its head.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "site.h"
#include "support.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::UpdateSite;

constexpr std::size_t kFileSize = 4 << 20;
// 2097152, the number kBack writes out in limit_rate_after. Change both together, or the resume
// offsets checked below no longer fit.
constexpr std::size_t kHalf = kFileSize / 2;

// The first request of a file (no Range) slows to one byte a second after
// half the file; a resume (with Range) runs at full speed.
const char* kHttp = R"(  map $http_range $firstOnly { "" 1; default 0; }
)";

// /stall/ and /nohead/ set no proxy_read_timeout, so nginx's long default applies and the client's
// own limits run out first. Buffering is off so that bytes reach the client as the back sends
// them. The /hop locations form a chain: /hop3 needs three redirects to reach the file, /hop2 two,
// /hop1 one.
const char* kFront = R"(
    location /drop/ { proxy_pass http://127.0.0.1:{back}/half/; proxy_read_timeout 1s; proxy_buffering off; }
    location /norange/ { proxy_pass http://127.0.0.1:{back}/norange/; proxy_read_timeout 1s; proxy_buffering off; }
    location /weak/ { proxy_pass http://127.0.0.1:{back}/weak/; proxy_read_timeout 1s; proxy_buffering off; }
    location /chunked/ {
      proxy_pass http://127.0.0.1:{back}/half/; proxy_read_timeout 1s; proxy_buffering off;
      # Filtering drops the length: the body comes chunked.
      sub_filter_types *; sub_filter 'never-in-the-file' 'x';
    }
    location /stall/ { proxy_pass http://127.0.0.1:{back}/trickle/; proxy_buffering off; }
    location /nohead/ { proxy_pass http://127.0.0.1:{back}/nohead/; proxy_buffering off; }
    location = /hop3 { return 302 /hop2; }
    location = /hop2 { return 302 /hop1; }
    location = /hop1 { return 302 /file.bin; }
    location = /to-other-port { return 302 https://127.0.0.1:{other}/file.bin; }
    location = /to-localhost { return 302 https://localhost:{port}/file.bin; }
    location = /to-http { return 302 http://127.0.0.1:{port}/file.bin; }
)";

// In nginx a limit_rate of 0 means no limit, which is how $firstOnly frees a request with a Range.
// max_ranges 0 makes nginx ignore Range and answer 200 with the whole file. /trickle/ has a fixed
// rate, so its resumes stall as well, and in /nohead/ the limit holds back the response head too.
const char* kBack = R"(
    location /half/ { alias {www}/; limit_rate_after 2097152; limit_rate $firstOnly; }
    location /norange/ { alias {www}/; max_ranges 0; limit_rate_after 2097152; limit_rate $firstOnly; }
    location /weak/ {
      alias {www}/; etag off; add_header ETag 'W/"weak-1"';
      limit_rate_after 2097152; limit_rate $firstOnly;
    }
    location /trickle/ { alias {www}/; limit_rate_after 65536; limit_rate 1; }
    location /nohead/ { alias {www}/; limit_rate_after 0; limit_rate 1; }
)";

// Lower-case hex, high four bits first: the byte 0x0f gives "0f". n comes back as 32 for SHA-256,
// so the result has 64 characters.
std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// A folder that does not exist sets ec and gives an empty list, so "no files" also holds where the
// download made no folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Gives each test its own nginx pair, temporary folder and 4 MiB file. The downloads go to
// "updates" below dir, which SetUp does not create.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UpdateSite::Start(kFront, kBack, kHttp);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site = std::move(*s);
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937_64 gen(42);
    file.resize(kFileSize);
    for (auto& c : file) c = static_cast<char>(gen());
    ASSERT_TRUE(site->Put("file.bin", file).has_value());
  }

  FetcherOptions options() const {
    FetcherOptions o;
    o.caFile = site->CAFile();
    return o;
  }
  // Size and hash are those of file whatever the path serves. That lets a test ask for /longer.bin
  // and have it judged against the shorter original.
  Artifact artifact(const std::string& path) const {
    return Artifact{site->URL(path), sha256Hex(file), static_cast<std::int64_t>(file.size()), "", {}};
  }
  base::Result<std::string> download(const std::string& path, FetcherOptions o) {
    return Download(base::Context::Background(), HTTPFetcher(o), dir.path() + "/updates", artifact(path));
  }
  // nginx logs a request when it has ended, which can be after the client has returned, so this
  // polls for up to 5 s. It keeps the front's requests and drops those the front made to the back.
  // At the deadline it returns what it has, so callers check the count; with atLeast 0 it looks
  // once.
  std::vector<UpdateSite::Request> requestsFor(const std::string& uri, std::size_t atLeast) const {
    std::vector<UpdateSite::Request> out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      out.clear();
      for (auto& r : site->Requests(0, 0ms)) {
        if (r.port == site->Port() && r.uri == uri) out.push_back(r);
      }
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  std::unique_ptr<UpdateSite> site;
  testing::TempDir dir;
  std::string file;
};

TEST_F(FetchTest, WholeDownloadIsVerifiedAndStored) {
  auto path = download("/file.bin", options());
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, dir.path() + "/updates/file.bin");
  EXPECT_EQ(*base::ReadFile(*path), file);
  // The exact list also shows that no partial file stays beside the finished one.
  EXPECT_THAT(entries(dir.path() + "/updates"), ::testing::ElementsAre("file.bin"));
}

TEST_F(FetchTest, SignedReleaseCheckedAndDownloaded) {
  // A key pair made with the openssl command, as a publisher would.
  const std::string key = dir.path() + "/release.key";
  ASSERT_TRUE(testing::RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).has_value());
  ASSERT_TRUE(testing::RunCommand({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                                   dir.path() + "/release.pub"})
                  .has_value());
  std::string pub = base::ReadFile(dir.path() + "/release.pub").value();
  // The DER form of an Ed25519 public key is a short fixed header followed by the 32 raw key
  // bytes, and Check takes the raw bytes.
  pub = pub.substr(pub.size() - 32);

  std::string manifest = R"({"version":"0.9.22","notes":"Faster sign-in.","artifacts":{"windows-amd64":{"url":)"
                         R"("https://cdn.example/helper/ombix-app-0.9.22.zip?token=x","sha256":")" +
                         sha256Hex(file) + R"(","size":)" + std::to_string(file.size()) + "}}}\n";
  ASSERT_TRUE(site->Put("helper/latest.json", manifest).has_value());
  ASSERT_TRUE(site->Put("helper/ombix-app-0.9.22.zip", file).has_value());
  const std::string latest = site->Www() + "/helper/latest.json";
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  ASSERT_TRUE(testing::RunCommand({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", latest, "-out",
                                   dir.path() + "/latest.raw"})
                  .has_value());
  // "openssl base64" wraps its lines, so the signature has a break inside.
  ASSERT_TRUE(testing::RunCommand({"openssl", "base64", "-in", dir.path() + "/latest.raw", "-out", latest + ".sig"})
                  .has_value());
  // 64 signature bytes make 88 base64 characters, and openssl breaks the line after 64 of them.
  ASSERT_THAT(base::ReadFile(latest + ".sig").value(), HasSubstr("\n"));

  Fetcher fetch = HTTPFetcher(options());
  auto ctx = base::Context::Background();
  auto available = Check(ctx, fetch, site->URL("/helper/"), "0.9.21", PlatformKey(), pub);
  ASSERT_TRUE(available.has_value()) << available.error().Text();
  EXPECT_EQ(available->Version, "0.9.22");
  // Of the manifest's URL only the file name counts: the host cdn.example and the query "?token=x"
  // give way to the folder the manifest was fetched from.
  EXPECT_EQ(available->Artifact.URL, site->URL("/helper/ombix-app-0.9.22.zip"));
  EXPECT_EQ(KindOf(available->Artifact), "zip");
  auto path = Download(ctx, fetch, dir.path() + "/updates", available->Artifact);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*base::ReadFile(*path), file);

  EXPECT_TRUE(Is(Check(ctx, fetch, site->URL("/helper/"), "0.9.22", PlatformKey(), pub).error(), ErrUpToDate));
  // The added space leaves the JSON valid and its meaning the same, but the signature covers the
  // exact bytes and the .sig file still belongs to the old ones.
  ASSERT_TRUE(site->Put("helper/latest.json", manifest + " ").has_value());
  EXPECT_TRUE(Is(Check(ctx, fetch, site->URL("/helper/"), "0.9.21", PlatformKey(), pub).error(), ErrBadSignature));
}

TEST_F(FetchTest, ResumesAfterTheServerDropsAtHalf) {
  auto path = download("/drop/file.bin", options());
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*base::ReadFile(*path), file);

  auto reqs = requestsFor("/drop/file.bin", 2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "");
  // The resume asks for the missing tail only, under the strong validator.
  ASSERT_THAT(reqs[1].range, ::testing::StartsWith("bytes="));
  // Skips the six characters of "bytes="; atol then stops at the dash.
  long offset = std::atol(reqs[1].range.c_str() + 6);
  // nginx counts the response head towards limit_rate_after, so the file's bytes stop a little
  // short of half. The offset may therefore lie up to 4 KiB below 2097152, but not above it.
  EXPECT_GT(offset, static_cast<long>(kHalf) - 4096);
  EXPECT_LE(offset, static_cast<long>(kHalf));
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(offset) + "-");
  EXPECT_EQ(reqs[1].status, 206);
  ASSERT_FALSE(reqs[1].ifRange.empty());
  // A strong ETag starts with its quote, a weak one with W/.
  EXPECT_EQ(reqs[1].ifRange[0], '"');
}

// If-Range needs a strong validator, so with a weak ETag the resume goes out with Range alone. The
// hash over the finished file still decides whether the two parts belong together.
TEST_F(FetchTest, AWeakETagIsNotSentAsIfRange) {
  auto path = download("/weak/file.bin", options());
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  auto reqs = requestsFor("/weak/file.bin", 2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].range, ::testing::StartsWith("bytes="));
  EXPECT_EQ(reqs[1].ifRange, "");
}

// A 200 carries the file from its first byte. Appended to the half already stored it would give a
// broken file, so the download ends and the partial file is removed.
TEST_F(FetchTest, AResumeAnsweredWholeIsRefused) {
  auto r = download("/norange/file.bin", options());
  ASSERT_FALSE(r.has_value());
  // The break's error, "; then ", and the refusal.
  EXPECT_THAT(r.error().Text(), ::testing::MatchesRegex(
                                    ".+; then the update server could not resume the download \\(it answered 200 OK\\)"));
  EXPECT_THAT(r.error().Text(), HasSubstr("remaining to read"));
  // The cause is the refusal, not the break that came before it; the full text names both.
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "the update server could not resume the download (it answered 200 OK)");
  EXPECT_TRUE(entries(dir.path() + "/updates").empty());
}

TEST_F(FetchTest, ABodyWithoutALengthIsNeverResumed) {
  auto r = download("/chunked/file.bin", options());
  ASSERT_FALSE(r.has_value());
  // A chunked body that is cut off lacks its closing chunk, so it is reported as a failed read and
  // not as a complete file of the wrong size.
  EXPECT_FALSE(Is(r.error(), ErrDownloadMismatch)) << r.error().Text();
  EXPECT_EQ(requestsFor("/chunked/file.bin", 1).size(), 1u);
  EXPECT_TRUE(entries(dir.path() + "/updates").empty());
}

// The server sends 4194305 bytes where the artifact promises 4194304. The transfer itself
// succeeds, so the check against the artifact has to catch it.
TEST_F(FetchTest, ABodyOneByteLongerLeavesNoFile) {
  ASSERT_TRUE(site->Put("longer.bin", file + "!").has_value());
  auto r = download("/longer.bin", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDownloadMismatch)) << r.error().Text();
  EXPECT_TRUE(entries(dir.path() + "/updates").empty());
}

TEST_F(FetchTest, StalledServerGivesUpAfterFiveResumes) {
  FetcherOptions o = options();
  o.idleLimit = 300ms;
  o.resumePause = 50ms;
  auto started = std::chrono::steady_clock::now();
  auto r = download("/stall/file.bin", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "the update server sent nothing for 0.3s");
  // Six requests each wait out 300 ms of silence, with five pauses of 50 ms between them: at least
  // 2050 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6 * 300ms + 5 * 50ms);
  auto reqs = requestsFor("/stall/file.bin", 6);
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].range, "");
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_THAT(reqs[i].range, ::testing::StartsWith("bytes="));
  EXPECT_TRUE(entries(dir.path() + "/updates").empty());
}

TEST_F(FetchTest, NoResponseHeadersWithinTheWait) {
  FetcherOptions o = options();
  o.headerWait = 400ms;
  auto r = download("/nohead/file.bin", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "get \"" + site->URL("/nohead/file.bin") + "\": timeout awaiting response headers");
  // With no answer there is nothing to store, so not even the folder is made. The failures after a
  // body has begun leave an empty folder instead.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/updates"));
}

TEST_F(FetchTest, ContextEndingDuringThePauseEndsTheDownload) {
  base::FakeClock clock;
  FetcherOptions o = options();
  // The pause before a resume sleeps on this clock, and nothing here advances it. The worker
  // therefore stays in the pause until Cancel wakes it.
  o.clock = &clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<std::string>> result;
  std::jthread worker([&] {
    result.emplace(Download(ctx, HTTPFetcher(o), dir.path() + "/updates", artifact("/drop/file.bin")));
  });
  // Waits in real time until the worker has reached the pause; cancelling earlier would test the
  // read instead. The drop itself takes about a second, nginx's read time-out.
  ASSERT_EQ(clock.WaitForSleepers(1, 10s), 1);
  EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(base::Duration(2s)));
  ctx->Cancel();
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(Is(result->error(), base::ErrCancelled)) << result->error().Text();
  EXPECT_TRUE(entries(dir.path() + "/updates").empty());
}

TEST_F(FetchTest, ContextEndingWakesABlockedRead) {
  // The idle limit is far off; only the context can end the wait.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<std::string>> result;
  std::jthread worker([&] {
    result.emplace(Download(ctx, HTTPFetcher(options()), dir.path() + "/updates", artifact("/stall/file.bin")));
  });
  // Looks once, without waiting: the request is still running, so the log has no line for it yet.
  ASSERT_EQ(requestsFor("/stall/file.bin", 0).size(), 0u);
  // Time for the worker to take the first 64 KiB and block in the read that follows.
  std::this_thread::sleep_for(500ms);
  auto cancelled = std::chrono::steady_clock::now();
  ctx->Cancel();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(Is(result->error(), base::ErrCancelled)) << result->error().Text();
  EXPECT_EQ(requestsFor("/stall/file.bin", 1).size(), 1u) << "no resume after the context ended";
}

TEST_F(FetchTest, OneFetcherServesSeveralDownloadsAtOnce) {
  Fetcher fetch = HTTPFetcher(options());
  std::vector<std::optional<base::Result<std::string>>> results(4);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Each worker writes its own slot of a vector that is not resized, so no lock is needed, and
      // has its own folder. i is captured by value because the loop changes it. Workers 0 and 2 go
      // through a redirect, 1 and 3 ask directly. The jthreads join at the end of the block,
      // before the results are read.
      workers.emplace_back([&, i] {
        results[i].emplace(Download(base::Context::Background(), fetch, dir.path() + "/d" + std::to_string(i),
                                    artifact(i % 2 ? "/file.bin" : "/hop1")));
      });
    }
  }
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->has_value()) << r->error().Text();
    EXPECT_EQ(*base::ReadFile(**r), file);
  }
}

TEST_F(FetchTest, Redirects) {
  Fetcher fetch = HTTPFetcher(options());
  auto ctx = base::Context::Background();
  auto dl = [&](const std::string& path) {
    return Download(ctx, fetch, dir.path() + "/updates", artifact(path));
  };
  auto two = dl("/hop2");  // two redirects in a row are followed
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(*base::ReadFile(*two), file);

  // /hop3 fails for its third redirect. The others change one thing each, the port, the host name
  // or the scheme, and any of these counts as leaving the update host, even where the address is
  // the same machine.
  for (const char* path : {"/hop3", "/to-other-port", "/to-localhost", "/to-http"}) {
    auto r = dl(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_THAT(r.error().Text(), HasSubstr("refusing a redirect away from the update host")) << path;
  }
  EXPECT_TRUE(requestsFor("/file.bin", 1).size() == 1) << "only the followed chain reached the file";
}

TEST_F(FetchTest, RefusalsBeforeAndAtTheFirstAnswer) {
  Fetcher fetch = HTTPFetcher(options());
  auto ctx = base::Context::Background();
  auto missing = fetch(ctx, site->URL("/missing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "update server answered 404 Not Found");
  // The status can be had from the error as a number, so callers need not parse its text.
  EXPECT_EQ(ServerStatus(missing.error()), 404);

  // Plain http, another scheme, a malformed and an empty URL all get the same refusal, before a
  // request is made.
  for (const std::string& url : {std::string("http://127.0.0.1:") + std::to_string(site->Port()) + "/file.bin",
                                 std::string("ftp://127.0.0.1/file.bin"), std::string("not a url"),
                                 std::string("")}) {
    auto r = fetch(ctx, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().Text(), "updates are fetched over https only");
  }
  EXPECT_TRUE(requestsFor("/file.bin", 0).empty());

  // Without the test CA the server's certificate is not trusted.
  auto untrusted = HTTPFetcher({})(ctx, site->URL("/file.bin"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("certificate"));
}

TEST_F(FetchTest, ProxyFromTheEnvironment) {
  testing::TempDir pdir;
  int port = testing::FreePort();
  ASSERT_TRUE(base::WritePrivate(pdir / "tinyproxy.conf",
                                 "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nUser root\n"
                                 "Group root\nLogFile \"" + pdir / "tinyproxy.log" + "\"\nLogLevel Connect\n"
                                 "Allow 127.0.0.1\nMaxClients 8\n")
                  .has_value());
  // -d keeps tinyproxy in the foreground, so that Peer holds the real process and not a parent
  // that has already exited.
  auto proxy = testing::Peer::Start({"tinyproxy", "-d", "-c", pdir / "tinyproxy.conf"});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << (*proxy)->Stderr();
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The variable is set for this one call and removed before the assertions: a failing ASSERT
  // leaves the function at once, and later tests would then go to a proxy that has ended.
  auto path = download("/file.bin", options());
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(path.has_value()) << path.error().Text() << "\n" << (*proxy)->Stderr();
  std::string log = base::ReadFile(pdir / "tinyproxy.log").value_or("");
  // For https the client asks the proxy for a tunnel with CONNECT, naming host and port, so the
  // log proves the route although the content is encrypted.
  EXPECT_THAT(log, HasSubstr("CONNECT"));
  EXPECT_THAT(log, HasSubstr(std::to_string(site->Port())));
}

}  // namespace
}  // namespace ombix::update
