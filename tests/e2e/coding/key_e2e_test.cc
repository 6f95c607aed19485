// The coding key and the model list against the fake site and its gateway:
// every failure the site or the gateway can give, where the pairing token and
// the key go, and the page's three functions on a state folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "coding/key.h"
#include "fakesite.h"
#include "platform/filelock.h"
#include "prefs/prefs.h"
#include "standins.h"
#include "store/defaultsecrets.h"
#include "store/secrets.h"
#include "support.h"

namespace ombix::coding {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fake site is told to accept this token; it is also the default that fetch sends, so a test
// has to pass another one to be refused.
constexpr char kToken[] = "pairing-token-1234";

// The site is shared by the tests of a suite, so whatever a test changes on it has to be put back
// before the next one runs. TearDown does this for the endpoint answers and the model list.
class KeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::FakeSite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
    ASSERT_TRUE(site_->Settings({{"pairingTokens", {kToken}}}).has_value());
  }
  static void TearDownTestSuite() { site_.reset(); }
  void TearDown() override {
    for (const char* e : {"key", "models"}) ASSERT_TRUE(site_->Endpoint(e, {{"clear", true}}).has_value());
    // Null brings back the site's default model list, which other tests compare by name.
    ASSERT_TRUE(site_->Settings({{"models", nullptr}}).has_value());
  }
  base::ContextPtr ctx() { return base::Context::Background(); }
  base::Result<AppKey> fetch(const std::string& origin, const std::string& token = kToken) {
    return FetchKey(ctx(), signin::HTTPClient{}, origin, token);
  }
  // Gives one entry for each request the listener received, in the site's order, with an empty
  // string where the header was missing. That makes back() the latest request and keeps a request
  // without a token visible.
  std::vector<std::string> authorizations(const std::string& listener) {
    std::vector<std::string> out;
    auto reqs = site_->Requests(listener);
    EXPECT_TRUE(reqs.has_value());
    if (!reqs) return out;
    for (const auto& r : *reqs) out.push_back(r["headers"].value("authorization", ""));
    return out;
  }

  static std::unique_ptr<testing::FakeSite> site_;
};
std::unique_ptr<testing::FakeSite> KeyTest::site_;

TEST_F(KeyTest, TheSitesAnswersBecomeAKeyOrOneErrorLine) {
  const std::string gw = site_->Gateway();
  const std::string main(MainGateway()), second(SecondGateway());
  // Valid JSON with a key and matching gateways, padded by 70 * 1024 = 71680 characters. Nothing
  // but its length can make it fail, so the error expected for "cut body" shows that the answer is
  // not read to its end.
  const std::string big = R"({"key":"k","openaiBaseUrl":"https://g.example/v1","anthropicBaseUrl":"https://g.example","pad":")" +
                          std::string(70 * 1024, 'x') + "\"}";
  // An empty err means that the fetch must succeed and give base and openai; otherwise the error
  // text must match exactly, including the space left at its end when the answer carries no code.
  struct Case {
    std::string name;
    Value how;  // the key endpoint's answer; null: the site's own
    std::string err, base = "", openai = "";
  };
  // Three rows show how addresses are treated. In "two gateways" the OpenAI address lacks the /v1
  // that the Anthropic one would get, so the two do not match. In "trailing slashes" the Anthropic
  // base loses its slash while the OpenAI one is kept as sent. In "second site" an answer naming
  // SecondGateway() comes back as MainGateway().
  const std::vector<Case> cases = {
      {"own", nullptr, "", gw, gw + "/v1"},
      {"401", {{"status", 401}, {"body", {{"code", "x"}}}}, "this computer is not signed in"},
      {"500 code", {{"status", 500}, {"body", {{"code", "key_store_down"}}}},
       "the platform answered 500 key_store_down"},
      {"500 empty", {{"status", 500}, {"body", ""}}, "the platform answered 500 "},
      {"403 not json", {{"status", 403}, {"body", "<html>no</html>"}}, "the platform answered 403 "},
      {"redirect", {{"redirect", "second"}}, "the platform answered 307 "},
      {"cut body", {{"status", 200}, {"body", big}}, "the platform answered without a coding key"},
      {"no key", {{"status", 200}, {"body", {{"anthropicBaseUrl", "https://g.example"}}}},
       "the platform answered without a coding key"},
      {"two gateways",
       {{"status", 200}, {"body", {{"key", "k"}, {"openaiBaseUrl", "https://g.example"}, {"anthropicBaseUrl", "https://g.example"}}}},
       "the platform named two different gateways"},
      {"http gateway",
       {{"status", 200},
        {"body", {{"key", "k"}, {"openaiBaseUrl", "http://g.example/v1"}, {"anthropicBaseUrl", "http://g.example"}}}},
       "the platform named a gateway that is not https"},
      {"trailing slashes",
       {{"status", 200},
        {"body", {{"key", "k"}, {"openaiBaseUrl", "https://g.example/v1/"}, {"anthropicBaseUrl", "https://g.example/"}}}},
       "", "https://g.example", "https://g.example/v1/"},
      {"second site",
       {{"status", 200}, {"body", {{"key", "k"}, {"openaiBaseUrl", second + "/v1"}, {"anthropicBaseUrl", second}}}},
       "", main, main + "/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the endpoint removes the answer set by an earlier case, so the site gives its own.
    if (c.how.is_null()) {
      ASSERT_TRUE(site_->Endpoint("key", {{"clear", true}}).has_value());
    } else {
      ASSERT_TRUE(site_->Endpoint("key", c.how).has_value());
    }
    auto k = fetch(site_->Base());
    if (c.err.empty()) {
      ASSERT_TRUE(k.has_value()) << k.error().Text();
      EXPECT_FALSE(k->Key.empty());
      EXPECT_EQ(k->AnthropicBase, c.base);
      EXPECT_EQ(k->OpenAIBase, c.openai);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().Text(), c.err);
    }
  }
  // The redirect was not followed.
  EXPECT_TRUE(site_->Requests("second")->empty());
}

TEST_F(KeyTest, TheOriginIsAskedWithoutItsTrailingSlashesAndOnlyWithAToken) {
  auto before = site_->Requests()->size();
  EXPECT_TRUE(fetch(site_->Base() + "///").has_value());
  auto reqs = *site_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back()["method"], "POST");
  EXPECT_EQ(reqs.back()["path"], "/api/harness-keys/app");
  EXPECT_EQ(reqs.back()["body"], "");

  // An empty token is refused before anything is sent, whereas the wrong token on the next line
  // does reach the site. The total of before + 2 is made up of the first fetch and that wrong
  // token.
  EXPECT_TRUE(fetch(site_->Base(), "").error().Is(ErrNotSignedIn));
  EXPECT_EQ(fetch(site_->Base(), "another-token").error().Text(), "this computer is not signed in");
  EXPECT_EQ(site_->Requests()->size(), before + 2);

  // Nothing is expected to listen on a free port, so the connection itself fails. The message
  // repeats the origin as it was given, slash included, and the error keeps its cause.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto k = fetch(nowhere + "/");
  ASSERT_FALSE(k.has_value());
  EXPECT_THAT(k.error().Text(), StartsWith("could not reach " + nowhere + "/: "));
  EXPECT_TRUE(k.error().Cause() != nullptr);
}

TEST_F(KeyTest, ModelsComeFromTheGatewayWithTheKeyAlone) {
  auto k = fetch(site_->Base());
  ASSERT_TRUE(k.has_value());
  auto m = KeyModels(ctx(), signin::HTTPClient{}, *k);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(*m, ElementsAre("claude-sonnet-4", "gpt-5"));

  // The pairing token reaches only the site, the key only the gateway.
  for (const auto& a : authorizations("site")) EXPECT_THAT(a, ::testing::Not(HasSubstr(k->Key)));
  auto atGateway = authorizations("gateway");
  ASSERT_FALSE(atGateway.empty());
  EXPECT_EQ(atGateway.back(), "Bearer " + k->Key);
  for (const auto& a : atGateway) EXPECT_THAT(a, ::testing::Not(HasSubstr(kToken)));
  EXPECT_EQ(authorizations("site").back(), std::string("Bearer ") + kToken);

  // A gateway with no models is a success with an empty list, not an error.
  ASSERT_TRUE(site_->Settings({{"models", Value::array()}}).has_value());
  EXPECT_TRUE(KeyModels(ctx(), signin::HTTPClient{}, *k)->empty());

  struct Case {
    Value how;
    std::string err;
  };
  // Unlike the table of the key test, an empty err here still means failure, just without a fixed
  // text: the third body is JSON cut off before its closing brackets, and the parser's wording is
  // left open.
  const std::vector<Case> cases = {
      {{{"status", 503}, {"body", {{"error", "down"}}}}, "the gateway answered 503"},
      {{{"redirect", "second"}}, "the gateway answered 307"},
      {{{"status", 200}, {"body", "{\"data\":[{\"id\":\"a\"}"}}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(site_->Endpoint("models", c.how).has_value());
    auto r = KeyModels(ctx(), signin::HTTPClient{}, *k);
    ASSERT_FALSE(r.has_value()) << c.how.dump().substr(0, 80) << " gave " << r->size();
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err);
    }
    // Error text may end up in front of a user or in a log, so it must not carry the key.
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr(k->Key)));
  }

  // A list past 8 MiB is cut, and the cut JSON does not read.
  ASSERT_TRUE(site_->Endpoint("models", {{"clear", true}}).has_value());
  // 9 << 20 is 9437184 bytes, above the limit of 8388608, and 7 << 20 is 7340032, below it. The
  // pair shows that the size is what makes the first list fail.
  ASSERT_TRUE(site_->Settings({{"modelsPad", 9 << 20}}).has_value());
  EXPECT_FALSE(KeyModels(ctx(), signin::HTTPClient{}, *k).has_value());
  ASSERT_TRUE(site_->Settings({{"modelsPad", 7 << 20}}).has_value());
  EXPECT_TRUE(KeyModels(ctx(), signin::HTTPClient{}, *k).has_value());
  // TearDown does not reset the padding, so it has to be put back here or later tests would get
  // the long list.
  ASSERT_TRUE(site_->Settings({{"modelsPad", 0}}).has_value());

  // Only the Anthropic base is changed in the copy, which is enough to send the request elsewhere:
  // the model list is asked for at that address.
  AppKey away = *k;
  away.AnthropicBase = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto r = KeyModels(ctx(), signin::HTTPClient{}, away);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("could not reach the gateway: "));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr(k->Key)));
}

// Adds a state folder of its own to each test, so that the page's functions find the origin and
// the token where sign-in saves them. As a separate suite it runs the inherited set-up again and
// gets a newly started site.
class PageTest : public KeyTest {
 protected:
  // An empty token leaves the secret store as it is instead of clearing it, so a test can save the
  // origin and the token in separate calls.
  void signIn(const std::string& origin, const std::string& token) {
    ASSERT_TRUE(prefs::Update(state_.path(), [&](prefs::Prefs& p) { p.Origin = origin; }).has_value());
    if (!token.empty()) {
      ASSERT_TRUE(store::secretsIn(state_.path())->Set(store::kPairingToken, token).has_value());
    }
  }
  testing::TempDir state_;
};

TEST_F(PageTest, KeyAndModelsNeedASavedSiteAndAToken) {
  // The page is made before anything is saved and used throughout the test, so it has to read the
  // folder at each call rather than once.
  auto page = codingPage(state_.path());
  auto atGateway = site_->Requests("gateway")->size();
  EXPECT_TRUE(page.Key(ctx()).error().Is(ErrNotSignedIn));
  EXPECT_TRUE(page.Models(ctx()).error().Is(ErrNotSignedIn));
  // A token without a site is not enough either, and the gateway's request count stays the same.
  signIn("", kToken);
  EXPECT_TRUE(page.Models(ctx()).error().Is(ErrNotSignedIn));
  EXPECT_EQ(site_->Requests("gateway")->size(), atGateway);

  // The token saved by the earlier call is still there; this one just adds the origin.
  signIn(site_->Base(), "");
  auto k1 = page.Key(ctx());
  ASSERT_TRUE(k1.has_value()) << k1.error().Text();
  EXPECT_EQ(k1->AnthropicBase, site_->Gateway());
  auto m = page.Models(ctx());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(*m, ElementsAre("claude-sonnet-4", "gpt-5"));
  // Every model list asks for a key of its own.
  auto keys = (*site_->State())["codingKeys"];
  // "Bearer " is 7 characters long, so substr(7) leaves the bare key. It equals the newest key the
  // site gave out and differs from the one page.Key returned before.
  EXPECT_EQ(keys.back(), authorizations("gateway").back().substr(7));
  EXPECT_NE(keys.back(), k1->Key);

  // Models needs a key first, so a failure of the key endpoint comes out of it with the same text
  // as from Key.
  ASSERT_TRUE(site_->Endpoint("key", {{"status", 500}, {"body", {{"code", "later"}}}}).has_value());
  EXPECT_EQ(page.Models(ctx()).error().Text(), "the platform answered 500 later");
}

TEST_F(PageTest, SetupRunsTheStoresToolAndHoldsItsVersionMeanwhile) {
  auto page = codingPage(state_.path());
  auto none = page.Setup(ctx(), {}, {"--status"});
  ASSERT_TRUE(none.Err.has_value());
  EXPECT_TRUE(none.Err->Is(ErrNotInstalled));

  auto tool = testing::InstallSetupStandin(state_.path() + "/components");
  // The tool sleeps for 600 ms and the probe looks after 300 ms, so the look falls in the middle
  // of the run. Bringing the two times close together would make the result depend on the
  // machine's load.
  tool.Configure({{"statusSleepMs", 600}, {"status", {{"tools", Value::array()}}}});
  const std::string useLock = state_.path() + "/components/ombix-setup/.use-1.0.0";
  std::optional<bool> heldDuring;
  std::jthread probe([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // TryLock fails while the page holds the version. Had it succeeded, the lock would be a
    // temporary that is gone at the end of this statement.
    heldDuring = !platform::FileLock::TryLock(useLock).has_value();
  });
  auto r = page.Setup(ctx(), {}, {"--status"});
  // heldDuring is written by the probe's thread, so the join must come before it is read.
  probe.join();
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Output, "{\"tools\":[]}\n");
  EXPECT_EQ(heldDuring, true);
  // The lock can be taken again once Setup has returned, so the version is held no longer than the
  // run.
  EXPECT_TRUE(platform::FileLock::TryLock(useLock).has_value());
}

}  // namespace
}  // namespace ombix::coding
