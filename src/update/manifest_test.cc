/*
 * Tests manifest parsing, the choice of release line and the move onto the update host without a
 * network. ManifestTest publishes signed files into a MemoryFetcher and runs Check on them;
 * publishing a name again replaces its earlier answer, so the steps inside one test build on each
 * other. The remaining tests call ParseManifest, KindOf and OnHost directly.
 */
#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "edsigner.h"
#include "update/errors.h"
#include "update/memory_fetcher.h"

namespace ombix::update {
namespace {

using ::testing::ElementsAre;

using Signer = testing::EdSigner;

constexpr const char* kBase = "https://update.example/helper/";
const std::string kHash(64, 'a');

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes. Hash
// and size are valid, which leaves the varied argument as the cause of a failure.
std::string manifest(const std::string& version, const std::string& url = "ombix-app.zip",
                     const std::string& platform = "windows-amd64") {
  return R"({"version":")" + version + R"(","notes":"fixes","artifacts":{")" + platform + R"(":{"url":")" + url +
         R"(","sha256":")" + kHash + R"(","size":1234}}})";
}

class ManifestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The release line is process-wide and would otherwise leak from BetaLine into later tests.
    SetChannel("");
    EXPECT_EQ(mem.Open(), 0) << "a stream was left open";
  }
  // Publishes data and its signature under name.
  void publish(const std::string& name, const std::string& data, const Signer* by = nullptr) {
    mem.Serve(std::string(kBase) + name, data);
    // The signature is made over the exact bytes of data; the added newline makes Verify cope with
    // a signature file that ends in one.
    mem.Serve(std::string(kBase) + name + ".sig", (by ? by : &signer)->Sign(data) + "\n");
  }
  base::Result<Available> check(const std::string& current) {
    return Check(base::Context::Background(), mem.AsFetcher(), kBase, current, PlatformKey(), signer.Pub());
  }

  Signer signer;
  MemoryFetcher mem;
};

TEST_F(ManifestTest, CheckFindsANewerReleaseOnTheUpdateHost) {
  // The foreign host and the query must both vanish: only the file name survives under kBase.
  publish("latest.json", manifest("0.9.22", "https://cdn.example/helper/ombix-app.zip?sig=1"));
  auto r = check("0.9.21");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Version, "0.9.22");
  EXPECT_EQ(r->Notes, "fixes");
  EXPECT_EQ(r->Artifact.URL, "https://update.example/helper/ombix-app.zip");
  EXPECT_EQ(r->Artifact.Size, 1234);
  EXPECT_THAT(mem.Requests(), ElementsAre(std::string(kBase) + "latest.json", std::string(kBase) + "latest.json.sig"));
}

TEST_F(ManifestTest, CheckErrors) {
  publish("latest.json", R"({"version":"0.9.21"})");
  EXPECT_TRUE(Is(check("0.9.21").error(), ErrUpToDate));  // no artifacts needed to be up to date
  // The pieces are 0 and 10 against 0 and 9, so the running version is the newer one.
  EXPECT_TRUE(Is(check("0.10").error(), ErrUpToDate));

  publish("latest.json", manifest("1.0", "ombix-app.zip", "linux-amd64"));
  EXPECT_TRUE(Is(check("0.9.21").error(), ErrNoUpdateForSystem));

  Signer other;
  // Signed with a second key pair, while check passes the fixture's public key.
  publish("latest.json", manifest("1.0"), &other);
  EXPECT_TRUE(Is(check("0.9.21").error(), ErrBadSignature));

  // The signature is good here, so the error comes from the parser: version is a number, not a
  // string.
  publish("latest.json", R"({"version":1})");
  EXPECT_EQ(check("0.9.21").error().Text(), "the update manifest is malformed");

  publish("latest.json", manifest("1.0", "/elsewhere/ombix-app.zip"));
  EXPECT_EQ(check("0.9.21").error().Text(), "the update is not on the update host");

  base::Error offline("get \"https://update.example/helper/latest.json\": could not connect");
  mem.Fail(std::string(kBase) + "latest.json", offline);
  EXPECT_TRUE(Is(check("0.9.21").error(), offline));

  // latest.json still fails from the step above, so getting ErrNoUpdateKey shows that the key is
  // checked before any fetch.
  auto noKey = Check(base::Context::Background(), mem.AsFetcher(), kBase, "0.9.21", PlatformKey(), "");
  EXPECT_TRUE(Is(noKey.error(), ErrNoUpdateKey));
}

TEST_F(ManifestTest, SizeLimitsComeBeforeParsing) {
  std::string big = manifest("1.0");
  // Trailing spaces are legal JSON white space, so the manifest grows to exactly 1048576 bytes and
  // still parses.
  big.append(static_cast<std::size_t>(kManifestLimit) - big.size(), ' ');
  publish("latest.json", big);
  EXPECT_TRUE(check("0.9.21").has_value());  // exactly 1 MiB

  publish("latest.json", big + " ");
  EXPECT_EQ(check("0.9.21").error().Text(), "response too large");

  std::string data = manifest("1.0");
  // Serve is used instead of publish so that the signature file can be padded on its own.
  mem.Serve(std::string(kBase) + "latest.json", data);
  std::string sig = signer.Sign(data) + "\n";
  // 4097 bytes is one over kSignatureLimit; the 4096 bytes below pass, newline padding included.
  mem.Serve(std::string(kBase) + "latest.json.sig", sig + std::string(4097 - sig.size(), '\n'));
  EXPECT_EQ(check("0.9.21").error().Text(), "response too large");
  mem.Serve(std::string(kBase) + "latest.json.sig", sig + std::string(4096 - sig.size(), '\n'));
  EXPECT_TRUE(check("0.9.21").has_value());
}

TEST_F(ManifestTest, BetaLine) {
  publish("latest.json", manifest("1.0"));
  // The "v" is dropped and 1.0 is extended to 1.0.0, so neither is newer.
  publish("beta.json", manifest("v1.0.0"));  // the same version as 1.0

  EXPECT_EQ(check("0.9").value().Version, "1.0");
  EXPECT_EQ(mem.Requests().size(), 2u) << "the stable line never asks for beta.json";

  SetChannel("beta");
  EXPECT_EQ(CurrentChannel(), "beta");
  EXPECT_EQ(check("0.9").value().Version, "1.0") << "a beta of the same version is not used";

  // The suffix is cut, leaving 1, 2, 0 against 1, 0; the second piece decides.
  publish("beta.json", manifest("1.2.0-beta"));
  EXPECT_EQ(check("0.9").value().Version, "1.2.0-beta");

  Signer other;
  // 1.3 would win by version, so only the signature keeps it out.
  publish("beta.json", manifest("1.3"), &other);
  EXPECT_EQ(check("0.9").value().Version, "1.0") << "a beta with a bad signature is ignored";

  // This signature verifies, but versionOf returns an empty string, which counts as 0 and loses to
  // 1.0.
  publish("beta.json", "not json at all");
  EXPECT_EQ(check("0.9").value().Version, "1.0");

  mem.Fail(std::string(kBase) + "beta.json", base::Error("unreachable"));
  EXPECT_EQ(check("0.9").value().Version, "1.0");

  // "Beta" comes first, while the line is still "beta", so it also shows that an unknown name
  // switches back to stable.
  for (const char* name : {"Beta", "stable", "", " beta"}) {
    SetChannel(name);
    EXPECT_EQ(CurrentChannel(), "") << name;
  }
}

TEST(ParseManifest, TypesAndNames) {
  // Member names match in any case, but the two platform keys that differ only in case stay
  // separate entries. Unknown members are ignored, and the null delta is kept as an empty one,
  // hence two deltas.
  auto m = ParseManifest(
      R"({"Version":"2.0","NOTES":null,"artifacts":{"windows-amd64":{"URL":"a.zip","sha256":"x","Size":5,)"
      R"("deltas":[{"from":"1.0","url":"d","sha256":"y","size":2,"kind":"kx-delta-1"},null]},)"
      R"("Windows-AMD64":{"url":"other"}},"components":{"kx":{}},"extra":[1,2]})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Version, "2.0");
  EXPECT_EQ(m->Notes, "");
  ASSERT_EQ(m->Artifacts.count("windows-amd64"), 1u);  // platform keys are matched exactly
  const Artifact& a = m->Artifacts.at("windows-amd64");
  EXPECT_EQ(a.URL, "a.zip");
  EXPECT_EQ(a.Size, 5);
  ASSERT_EQ(a.Deltas.size(), 2u);
  EXPECT_EQ(a.Deltas[0].Kind, "kx-delta-1");
  EXPECT_EQ(ParseManifest(R"({"version":"1","version":"2"})")->Version, "2");  // the last one wins
  EXPECT_EQ(ParseManifest("null").error().Text(), "the update manifest is malformed");

  // Each entry breaks one rule, mostly a wrong type. 1e3 is a whole number but not written as one,
  // 9223372036854775808 is one above the signed 64-bit maximum, and the last has text after the
  // object.
  for (const char* bad : {"", "[]", "\"1.0\"", R"({"version":1})", R"({"notes":true})", R"({"artifacts":[]})",
                          R"({"artifacts":{"w":[]}})", R"({"artifacts":{"w":{"size":"10"}}})",
                          R"({"artifacts":{"w":{"size":1.5}}})", R"({"artifacts":{"w":{"size":1e3}}})",
                          R"({"artifacts":{"w":{"size":9223372036854775808}}})",
                          R"({"artifacts":{"w":{"deltas":{}}}})", R"({"artifacts":{"w":{"deltas":[{"from":2}]}}})",
                          R"({"version":"1"} x)"}) {
    EXPECT_FALSE(ParseManifest(bad).has_value()) << bad;
  }
  // A negative size has the right type, so parsing accepts it; OnHost is where the range is
  // enforced.
  EXPECT_EQ(ParseManifest(R"({"artifacts":{"w":{"size":-3}}})")->Artifacts.at("w").Size, -3);
}

TEST(KindOf, KindOrAddress) {
  // The query is cut before the ending is tested, so "?f=a.zip" does not make a zip. A kind that
  // is set wins over the address, as "MSI" with a.zip shows.
  struct Case {
    const char* kind;
    const char* url;
    const char* want;
  } cases[] = {
      {"", "https://h/helper/ombix-app.ZIP?x=1.exe", "zip"},
      {"", "https://h/helper/ombix-app.zip", "zip"},
      {"", "https://h/helper/setup.exe?f=a.zip", "unknown"},
      {"", "https://h/helper/setup.msi", "unknown"},
      {"MSI", "https://h/helper/a.zip", "msi"},
      {"Zip", "https://h/helper/a.exe", "zip"},
  };
  for (const auto& c : cases) {
    Artifact a;
    a.Kind = c.kind;
    a.URL = c.url;
    EXPECT_EQ(KindOf(a), c.want) << c.kind << " " << c.url;
  }
  EXPECT_EQ(PlatformKey(), "windows-amd64");
}

TEST(OnHost, HashSizeAndDeltas) {
  Artifact a;
  a.URL = "ombix-app.zip";
  a.SHA256 = kHash;
  // These sit just outside the accepted range of 1 to kMaxArtifactSize.
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, kMaxArtifactSize + 1}) {
    a.Size = size;
    EXPECT_EQ(OnHost(kBase, a).error().Text(), "the update manifest lacks a valid hash or size") << size;
  }
  a.Size = kMaxArtifactSize;
  EXPECT_TRUE(OnHost(kBase, a).has_value());
  // One character short: 63 instead of 64.
  a.SHA256 = kHash.substr(1);
  EXPECT_EQ(OnHost(kBase, a).error().Text(), "the update manifest lacks a valid hash or size");
  a.SHA256 = std::string(64, 'Z');  // the characters are the download's business
  EXPECT_TRUE(OnHost(kBase, a).has_value());
  // Address and hash are both bad now, so the message shows which check runs first.
  a.URL = "../ombix-app.zip";
  a.SHA256 = "short";
  EXPECT_EQ(OnHost(kBase, a).error().Text(), "the update is not on the update host");  // the address first

  a.URL = "ombix-app.zip";
  a.SHA256 = kHash;
  a.Size = 10;
  // The first and last deltas pass; each one between breaks a single rule: no From, a path outside
  // the base, size 0, and a hash of 62 characters.
  a.Deltas = {
      {"1.0", "https://cdn.example/helper/d1.kxd?x", kHash, 5, "kx-delta-1"},
      {"", "d2.kxd", kHash, 5, "kx-delta-1"},  // no "from"
      {"1.1", "/elsewhere/d3.kxd", kHash, 5, "kx-delta-1"},
      {"1.2", "d4.kxd", kHash, 0, "kx-delta-1"},
      {"1.3", "d5.kxd", kHash.substr(2), 5, "kx-delta-1"},
      {"1.4", "d6.kxd", kHash, kMaxArtifactSize, "kx-delta-1"},
  };
  auto r = OnHost(kBase, a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->URL, "https://update.example/helper/ombix-app.zip");
  ASSERT_EQ(r->Deltas.size(), 2u);
  EXPECT_EQ(r->Deltas[0].From, "1.0");
  EXPECT_EQ(r->Deltas[0].URL, "https://update.example/helper/d1.kxd");
  EXPECT_EQ(r->Deltas[1].From, "1.4");
  EXPECT_EQ(r->Deltas[1].URL, "https://update.example/helper/d6.kxd");
}

}  // namespace
}  // namespace ombix::update
