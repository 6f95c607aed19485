/*
 * Pins down the canonical forms, the trust and relay rules, the stripping of download names and
 * the order in which Resolve takes its sources. The string functions are driven by tables of input
 * and expected output, while ResolveTest gives each test its own temporary folder with real
 * program and origin.txt files. Errors and notes are compared as whole texts, so rewording one in
 * origin.cc means changing it here too. The trust cases depend on the host tables that the build
 * supplies.
 */
#include "origin/origin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace ombix::origin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Case {
  std::string in;
  std::string want;  // the result, or the error text
  bool ok;
};

TEST(Normalize, Table) {
  const Case cases[] = {
      {"Ombix.Com", "https://ombix.com", true},
      {"  chat.delvoran.com\n", "https://chat.delvoran.com", true},
      {"HTTP://LOCALHOST:8080/", "http://localhost:8080", true},
      {"http://127.0.0.1:41235", "http://127.0.0.1:41235", true},
      {"https://localhost", "https://localhost", true},
      {"https://[::1]:9000", "https://[::1]:9000", true},
      {"https://site.example:8443/", "https://site.example:8443", true},
      {"HTTPS://Site.Example", "https://site.example", true},
      {"", "empty origin", false},
      {" \t\n", "empty origin", false},
      {"https://exa mple.com", "not a web address", false},
      {"https://site.example:port", "not a web address", false},
      {"https://site.example/app", "an origin is only a scheme and a host", false},
      {"https://site.example//", "an origin is only a scheme and a host", false},
      {"https://site.example/?x=1", "an origin is only a scheme and a host", false},
      {"https://site.example#top", "an origin is only a scheme and a host", false},
      {"https://me@site.example", "an origin is only a scheme and a host", false},
      {"http://site.example", "an origin must be https://<host>", false},
      {"https://intranet", "an origin must be https://<host>", false},
      {"https://-bad.example", "an origin must be https://<host>", false},
      {"https://bad-.example", "an origin must be https://<host>", false},
      {"https://under_score.example", "an origin must be https://<host>", false},
      {"ftp://site.example", "an origin must be https://<host>", false},
      {"http://127.0.0.2", "an origin must be https://<host>", false},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    if (c.ok) {
      // ASSERT and not EXPECT: the lines below dereference got, which must hold a value by then.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
      // A canonical site is its own canonical form.
      EXPECT_EQ(*Normalize(*got), *got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
  }
}

// The rows "evil.ombix.com" and "ombix.com.evil" guard against a comparison by suffix or by
// prefix. Loopback is not trusted as such; CheckRelay admits it by a rule of its own. IsTrusted
// also reads extraTrustedHosts, so the rows that expect false hold as long as that list does not
// name their hosts.
TEST(IsTrusted, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"ombix.com", true},          {" OMBIX.COM ", true},         {"ombix.com:8443", true},
      {"chat.delvoran.com", true},  {"relay.delvoran.com", true},  {"delvoran.com", false},
      {"evil.ombix.com", false},    {"ombix.com.evil", false},     {"", false},
      {"127.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsTrusted(host), want) << host;
  // The list fixed at build time adds hosts; blanks and empty entries are skipped.
  EXPECT_TRUE(isTrustedWith("Staging.Example:444", " ,  staging.example , ,other.example"));
  // The match is the last entry, which has no comma after it, so the end of the loop over the list
  // is covered.
  EXPECT_TRUE(isTrustedWith("other.example", "staging.example,other.example"));
  // An empty host must not match the blank entries of a list.
  EXPECT_FALSE(isTrustedWith("", " , "));
  EXPECT_FALSE(isTrustedWith("third.example", "staging.example,other.example"));
}

TEST(CheckRelay, Table) {
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"https://site.example", "wss://Site.Example/cad-relay/ws", "wss://site.example/cad-relay/ws", true},
      {"https://site.example", " wss://site.example ", "wss://site.example", true},
      {"https://site.example", "wss://relay.delvoran.com:9443/r/a%20b", "wss://relay.delvoran.com:9443/r/a%20b", true},
      {"http://127.0.0.1:5000", "ws://127.0.0.1:41235/cad-relay/ws", "ws://127.0.0.1:41235/cad-relay/ws", true},
      {"http://localhost:5000", "wss://[::1]:7/x", "wss://[::1]:7/x", true},
      // The site's host with a port the site lacks is another host.
      {"https://site.example", "wss://site.example:8443/ws", "the relay site.example:8443 is neither the sign-in site nor a trusted host", false},
      {"https://ombix.com", "wss://ombix.com:8443/ws", "wss://ombix.com:8443/ws", true},
      {"https://site.example", "ws://site.example/ws", "the relay must be a wss:// address", false},
      {"http://127.0.0.1:5000", "https://127.0.0.1:5000/ws", "the relay must be a wss:// address", false},
      {"https://site.example", "wss://site.example/ws?t=1", "the relay address carries extra parts", false},
      {"https://site.example", "wss://u:p@site.example/ws", "the relay address carries extra parts", false},
      {"https://site.example", "wss://site.example/ws#f", "the relay address carries extra parts", false},
      {"https://site.example", "site.example/ws", "the relay address is not a web address", false},
      {"https://site.example", "", "the relay address is not a web address", false},
      {"https://site.example", "wss://other.example/ws", "the relay other.example is neither the sign-in site nor a trusted host", false},
      {"https://site.example", "wss://127.0.0.1/ws", "the relay 127.0.0.1 is neither the sign-in site nor a trusted host", false},
  };
  for (const auto& [site, relay, want, ok] : cases) {
    auto got = CheckRelay(site, relay);
    if (ok) {
      ASSERT_TRUE(got.has_value()) << relay << ": " << got.error().Text();
      EXPECT_EQ(*got, want) << relay;
    } else {
      ASSERT_FALSE(got.has_value()) << relay << " gave " << *got;
      EXPECT_EQ(got.error().Text(), want) << relay;
    }
  }
}

TEST(RelayFor, Table) {
  EXPECT_EQ(RelayFor("https://ombix.com"), "wss://ombix.com/cad-relay/ws");
  EXPECT_EQ(RelayFor("http://127.0.0.1:41235"), "ws://127.0.0.1:41235/cad-relay/ws");
  // The derived relay has to satisfy CheckRelay for its own site, which ties the two functions
  // together: a change to the form of either one shows here.
  for (const auto& site : Sites()) EXPECT_TRUE(CheckRelay(site, RelayFor(site)).has_value()) << site;
}

TEST(Sites, KnownSitesAreCanonicalAndCopied) {
  auto sites = Sites();
  // ElementsAre also fixes the order, with the default site first.
  ASSERT_THAT(sites, ElementsAre(kOmbixSite, kDelvoranSite));
  for (const auto& s : sites) {
    // Resolve returns kOmbixSite and IsSite compares with these constants as they stand, so they
    // have to be canonical already.
    EXPECT_EQ(*Normalize(s), s);
    EXPECT_TRUE(IsSite(s));
    EXPECT_TRUE(IsTrusted(Host(s)));
  }
  // Changing the returned list must not reach later callers.
  sites[0] = "https://changed.example";
  EXPECT_EQ(Sites()[0], kOmbixSite);
  // IsSite compares whole texts and does not normalise, so one trailing slash is enough to miss.
  EXPECT_FALSE(IsSite("https://ombix.com/"));
  EXPECT_FALSE(IsSite("https://site.example"));
  // Host drops the path and the query but keeps the port, unlike the comparison inside IsTrusted.
  EXPECT_EQ(Host("https://Site.Example:8443/x?y"), "site.example:8443");
  EXPECT_EQ(Host("not an address"), "");
}

// "ombix-app--ombix.com[2].ZIP" loses ".ZIP" in the first pass and "[2]" in the second, since the
// mark is not at the end until the ending has gone. ".com" is not among the endings, so the host
// survives. "(1)" shows that the space before a mark is optional and that a name may shrink to
// nothing.
TEST(Stem, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"ombix-app--chat.delvoran.com (1).exe", "ombix-app--chat.delvoran.com"},
      {"ombix-app--ombix.com[2].ZIP", "ombix-app--ombix.com"},
      {"ombix-app--ombix.com.exe.zip", "ombix-app--ombix.com"},
      {"Ombix.app", "Ombix"},
      {"setup (3) (4).exe", "setup"},
      {"plain", "plain"},
      {"(1)", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stem(in), want) << in;
}

// Each test runs on a new fixture object, so files written by one test do not reach another. Paths
// given to the helpers are relative to root_.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("origin-test-");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // root_.
    ASSERT_TRUE(d.has_value());
    root_ = *d;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // A program file at root/rel, its folders made.
  std::string program(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(p) << "program";
    return p;
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    // Binary mode keeps "\n" as one byte on Windows too; the test of the 512-byte limit counts on
    // exact sizes.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::string root_;
};

// The origin.txt stays in place throughout, so an earlier source has to win against a hint that
// would itself be accepted. The sources are then taken away or spoiled one after another.
TEST_F(ResolveTest, OrderOfSourcesAndTheirNotes) {
  std::string prog = program("bin/ombix-app.exe");
  write("bin/origin.txt", "chat.delvoran.com\n");

  auto r = Resolve("https://flag.example", "env.example", prog, "https://saved.example");
  EXPECT_EQ(r.Site, "https://flag.example");
  EXPECT_EQ(r.From, kSourceFlag);
  EXPECT_THAT(r.Notes, IsEmpty());

  // The flag is refused because http is kept for loopback. The environment's host then wins,
  // lowered to "env.example", and the note on the flag comes with it.
  r = Resolve("http://bad.example", "ENV.example", prog, "https://saved.example");
  EXPECT_EQ(r.Site, "https://env.example");
  EXPECT_EQ(r.From, kSourceEnv);
  EXPECT_THAT(r.Notes, ElementsAre("--origin ignored: an origin must be https://<host>"));

  // The notes of every source passed over come back with the one that wins;
  // an invalid saved site is passed over without one.
  r = Resolve("x/y", "https://", prog, "ftp://saved.example");
  EXPECT_EQ(r.Site, "https://chat.delvoran.com");
  EXPECT_EQ(r.From, kSourceSidecar);
  EXPECT_THAT(r.Notes, ElementsAre("--origin ignored: an origin is only a scheme and a host",
                                   "OMBIX_APP_ORIGIN ignored: not a web address"));

  // A saved site needs no trusted host and still comes before the trusted origin.txt.
  r = Resolve("", "", prog, "https://saved.example");
  EXPECT_EQ(r.Site, "https://saved.example");
  EXPECT_EQ(r.From, kSourceLastSignIn);

  // Empty arguments count as not given, so they leave no notes.
  r = Resolve("", "", "", "");
  EXPECT_EQ(r.Site, kOmbixSite);
  EXPECT_EQ(r.From, kSourceDefault);
  EXPECT_THAT(r.Notes, IsEmpty());
}

TEST_F(ResolveTest, SidecarFirstLineAndTheFolderAbove) {
  std::string prog = program("app/bin/ombix-app.exe");
  // The first line is invalid here, so the file in the folder above is read.
  write("app/bin/origin.txt", "https://ombix.com/path\nchat.delvoran.com\n");
  // The blank first line is trimmed away, and the space and "\r" after the port go in Normalize.
  // The port 8443 does not hinder trust, so Resolve below accepts the site.
  write("app/origin.txt", "  \n chat.delvoran.com:8443 \r\nombix.com");
  EXPECT_EQ(FromSidecar(prog).Site, "https://chat.delvoran.com:8443");
  auto r = Resolve("", "", prog, "");
  EXPECT_EQ(r.Site, "https://chat.delvoran.com:8443");
  EXPECT_EQ(r.From, kSourceSidecar);
}

TEST_F(ResolveTest, SidecarOf512BytesIsPassedOver) {
  std::string prog = program("bin/ombix-app.exe");
  std::string text = "chat.delvoran.com\n";
  // The line takes 18 bytes, so 493 spaces fill the file to 511, the most that is still read.
  write("bin/origin.txt", text + std::string(511 - text.size(), ' '));
  EXPECT_EQ(FromSidecar(prog).Site, "https://chat.delvoran.com");
  // One more space makes 512 bytes, and the same valid first line is no longer considered.
  write("bin/origin.txt", text + std::string(512 - text.size(), ' '));
  EXPECT_FALSE(FromSidecar(prog).Found);
  EXPECT_EQ(Resolve("", "", prog, "").From, kSourceDefault);
}

TEST_F(ResolveTest, UntrustedHintsAreNotedAndPassedOver) {
  // stem takes off ".exe" and " (1)", which leaves "files.example" behind the "--". Both hints are
  // thus well-formed and fail on trust alone.
  std::string prog = program("dl/ombix-app--files.example (1).exe");
  write("dl/origin.txt", "https://Elsewhere.Example:444");
  auto r = Resolve("", "", prog, "");
  EXPECT_EQ(r.Site, kOmbixSite);
  EXPECT_EQ(r.From, kSourceDefault);
  EXPECT_THAT(r.Notes,
              ElementsAre("origin.txt names elsewhere.example:444, which this build does not trust; use --origin to choose it",
                          "the download name names files.example, which this build does not trust; use --origin to choose it"));

  // An untrusted origin.txt does not stop a trusted download name.
  std::string trusted = program("dl2/ombix-app--chat.delvoran.com (2).exe");
  write("dl2/origin.txt", "elsewhere.example");
  r = Resolve("", "", trusted, "");
  EXPECT_EQ(r.Site, "https://chat.delvoran.com");
  EXPECT_EQ(r.From, kSourcePathName);
  // The single note is the one for origin.txt; the download name that won leaves none.
  EXPECT_EQ(r.Notes.size(), 1u);
}

TEST_F(ResolveTest, DownloadNameOfTheFolders) {
  // The host may sit in the program's folder or the one above; three names
  // in all.
  std::string prog = program("ombix--ombix.com.zip/inner/ombix-app.exe");
  // The names tried are "ombix-app.exe", "inner" and "ombix--ombix.com.zip". The third loses
  // ".zip" in stem and then matches.
  EXPECT_EQ(FromPathName(prog).Site, "https://ombix.com");
  std::string deeper = program("ombix--ombix.com/a/b/ombix-app.exe");
  // With "a" and "b" between them the folder would be the fourth name, one more than FromPathName
  // tries.
  EXPECT_FALSE(FromPathName(deeper).Found);
  // "/" has no file name and is its own parent, so the walk must stop there instead of going
  // round.
  EXPECT_FALSE(FromPathName("/").Found);
  EXPECT_FALSE(FromPathName("").Found);
  EXPECT_EQ(FromPathName("/x--ombix.com").Site, "https://ombix.com");
}

}  // namespace
}  // namespace ombix::origin
