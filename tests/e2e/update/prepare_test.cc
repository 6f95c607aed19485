// Preparing an update against nginx over TLS: a signed manifest naming a zip
// release is checked, the zip downloaded, planned and removed; an installer
// release is refused before anything is downloaded.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "edsigner.h"
#include "kxproducer.h"
#include "selfupdate/swap.h"
#include "site.h"
#include "support.h"
#include "update/http_fetcher.h"
#include "zipwriter.h"

namespace ombix::selfupdate {
namespace {

using ombix::testing::ZipItem;

// GoogleTest builds a new fixture object for each test, so every test has its own nginx, signing
// key and temporary folder.
class PrepareTest : public ::testing::Test {
 protected:
  // With an empty front there are no location blocks, and the server's root alone serves /helper/
  // from what publish() writes. A failed assertion here skips the test body, so the tests can use
  // site without a null check.
  void SetUp() override {
    auto s = ombix::testing::UpdateSite::Start("");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site = std::move(*s);
  }
  // The signature covers the exact bytes served as latest.json, and the hash and size come from
  // the bytes served as the artifact, so the texts must not change between these steps. The
  // manifest says 0.9.22 whatever name contains.
  void publish(const std::string& name, const std::string& bytes) {
    std::string manifest = R"({"version":"0.9.22","artifacts":{"windows-amd64":{"url":")" + site->URL("/helper/" + name) +
                           R"(","sha256":")" + ombix::testing::Sha256Hex(bytes) + R"(","size":)" + std::to_string(bytes.size()) +
                           "}}}";
    ASSERT_TRUE(site->Put("helper/latest.json", manifest));
    ASSERT_TRUE(site->Put("helper/latest.json.sig", signer.Sign(manifest)));
    ASSERT_TRUE(site->Put("helper/" + name, bytes));
  }
  // The current version, 0.9.21, is one below the 0.9.22 that publish() announces, which makes the
  // release an update.
  PrepareArgs args() {
    update::FetcherOptions o;
    o.caFile = site->CAFile();
    return PrepareArgs{update::HTTPFetcher(o), site->URL("/helper/"), "0.9.21", signer.Pub(), "windows-amd64",
                       "windows", dir / "prog/ombix-app.exe", dir / "state/updates", {}};
  }
  std::unique_ptr<ombix::testing::UpdateSite> site;
  ombix::testing::EdSigner signer;
  ombix::testing::TempDir dir;
};

TEST_F(PrepareTest, AZipReleaseIsPlannedAndItsDownloadRemoved) {
  std::string zip = ombix::testing::MakeZip(
      {ZipItem::File("ombix-app.exe", "new program"), ZipItem::File("ombix-app-cli.exe", "new twin")});
  publish("ombix-app-0.9.22.zip", zip);
  ASSERT_TRUE(base::MakePrivateDirs(dir / "state/updates"));
  // This leftover makes the final emptiness check cover older downloads as well as the new one.
  ASSERT_TRUE(base::WritePrivate(dir / "state/updates/stale.zip", "old"));
  Prepared p = Prepare(ombix::base::Context::Background(), args());
  ASSERT_FALSE(p.Err) << p.Err->Text();
  ASSERT_TRUE(p.Release && p.Plan);
  EXPECT_EQ(p.Release->Version, "0.9.22");
  EXPECT_EQ(p.Plan->Version, "0.9.22");
  ASSERT_EQ(p.Plan->Files.size(), 2u);
  EXPECT_EQ(p.Plan->Files[0].Target, dir / "prog/ombix-app.exe");
  EXPECT_EQ(p.Plan->Files[0].Data, "new program");
  EXPECT_EQ(p.Plan->Files[1].Data, "new twin");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "state/updates"));
}

TEST_F(PrepareTest, AnInstallerReleaseDownloadsNothing) {
  publish("ombix-app-setup-0.9.22.msi", "an installer");
  Prepared p = Prepare(ombix::base::Context::Background(), args());
  ASSERT_TRUE(p.Err);
  EXPECT_TRUE(Is(*p.Err, ErrInstallerOnly));
  ASSERT_TRUE(p.Release);
  EXPECT_FALSE(p.Plan);
  EXPECT_FALSE(std::filesystem::exists(dir / "state/updates"));
  // nginx logs a request when it ends, so this waits for two entries, enough for the manifest and
  // its signature, before searching for the installer.
  for (const auto& r : site->Requests(2)) EXPECT_EQ(r.uri.find(".msi"), std::string::npos) << r.uri;
}

}  // namespace
}  // namespace ombix::selfupdate
