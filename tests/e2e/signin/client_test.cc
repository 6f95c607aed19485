// The sign-in client against the fake site over real sockets: the probe, the
// token exchange, the device flow with its pauses taken on an injected
// Sleep, revocation, and redirects that must not carry a code, a device code
// or a token away from the site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fakesite.h"
#include "signin/signin.h"
#include "site.h"

namespace ombix::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeSite;
using json = base::json::Value;
using namespace std::chrono_literals;

// Gives each test its own fake site, so the request log starts empty and endpoint overrides don't
// leak between tests. The vectors record what the client did through its hooks: pauses asked for,
// lines logged and device codes shown.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use site_ without
  // checking it for null.
  void SetUp() override {
    auto s = FakeSite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
  }

  // Builds a new client on each call, while the recorders stay with the fixture: two flows in one
  // test append to the same vectors unless the test clears them. The hooks capture this, so a
  // client must not outlive the fixture.
  Client client() {
    Client c;
    c.Base = site_->Base();
    c.Device = {"dev-1", "Test PC", "windows", "0.9.21"};
    // Stands in for real waiting: it records the pause in whole seconds and returns at once,
    // without looking at the context. A flow with many minutes of pauses therefore runs in
    // moments, and a cancellation during a pause has to be noticed by the flow itself.
    c.Sleep = [this](const base::ContextPtr&, base::Duration d) {
      std::size_t n;
      {
        std::lock_guard<std::mutex> l(mu_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        n = sleeps_.size();
      }
      // Called after the lock is released, because mu_ is not recursive and a callback that led
      // back to Sleep or Log would deadlock. The count n starts at 1 and includes the current
      // pause, so a test can act before the poll that follows pause n. An unset function is
      // skipped, as calling it would throw.
      if (onSleep_) onSleep_(n);
    };
    c.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.push_back(line);
    };
    c.OnDeviceCode = [this](const DeviceCode& d) { shown_.push_back(d); };
    return c;
  }

  // Sets how the named endpoint answers from now on. The ASSERT in this helper and the next two
  // only leaves the helper: the test is marked failed but carries on.
  void endpoint(const std::string& name, json how) { ASSERT_TRUE(site_->Endpoint(name, std::move(how)).has_value()); }
  void settings(json s) { ASSERT_TRUE(site_->Settings(std::move(s)).has_value()); }
  void control(const std::string& path, json body = json::object()) {
    auto r = site_->Ctl().Post(path, body);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().Text();
  }
  // ASSERT needs a function returning void, so a failed fetch is recorded with EXPECT and yields
  // an empty list. Callers that index the result check its size first.
  std::vector<json> requests(const std::string& listener = "site") {
    auto r = site_->Requests(listener);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<json>{});
  }
  // Host and port without a scheme, the form in which the client's error names the place a
  // redirect led to.
  std::string second() const { return "127.0.0.1:" + std::to_string(site_->SecondPort()); }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<FakeSite> site_;
  std::mutex mu_;
  std::vector<long long> sleeps_;
  std::vector<std::string> logs_;
  std::vector<DeviceCode> shown_;
  // Left empty unless a test has to change the site's state between two polls.
  std::function<void(std::size_t)> onSleep_;
};

// Walks the probe through the answers that decide whether sign-in is offered, unsupported or
// unreachable. A 400 or 401 counts as offered only with an OAuth error in the body, 429 counts
// even with plain text, and a 404 stays unsupported although its body holds such an error.
TEST_F(ClientTest, ProbeLadder) {
  struct Case {
    const char* name;
    json how;        // null: the site as it is
    std::string want;  // "" offered, else the error text
    // Null for the offered cases, where it is never dereferenced.
    const base::Error* is;
  };
  std::string base = site_->Base();
  const Case cases[] = {
      {"the site's own 400 with an OAuth error", nullptr, "", nullptr},
      {"400 without a body", {{"status", 400}, {"body", ""}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"400 with a page", {{"status", 400}, {"body", "<html>no</html>"}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"401 with an OAuth error", {{"status", 401}, {"body", {{"error", "invalid_client"}}}}, "", nullptr},
      {"429", {{"status", 429}, {"body", "slow"}}, "", nullptr},
      {"503", {{"status", 503}, {"reason", "Service Unavailable"}, {"body", {{"error", "x"}}}},
       ErrUnreachable.Text() + ": " + base + " answered 503 Service Unavailable", &ErrUnreachable},
      {"500 with its own reason", {{"status", 500}, {"reason", "Broken Here"}, {"body", ""}},
       ErrUnreachable.Text() + ": " + base + " answered 500 Broken Here", &ErrUnreachable},
      {"404", {{"status", 404}, {"body", {{"error", "x"}}}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"405", {{"status", 405}, {"body", ""}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"410", {{"status", 410}, {"body", ""}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"403", {{"status", 403}, {"body", "no"}}, ErrUnreachable.Text() + ": " + base + " answered 403 Forbidden",
       &ErrUnreachable},
      {"408", {{"status", 408}, {"body", ""}}, ErrUnreachable.Text() + ": " + base + " answered 408 Request Timeout",
       &ErrUnreachable},
      {"200", {{"status", 200}, {"body", {{"ok", true}}}}, ErrUnsupported.Text(), &ErrUnsupported},
      {"a redirect to another port", {{"redirect", "second"}},
       ErrUnreachable.Text() + ": the request was sent on to " + second(), &ErrUnreachable},
  };
  for (const auto& c : cases) {
    // Clearing the override brings back the site's own answer; the other cases each replace the
    // override of the case before.
    if (c.how.is_null()) {
      endpoint("probe", {{"clear", true}});
    } else {
      endpoint("probe", c.how);
    }
    auto s = client().Supported(ctx_);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // read from a result that holds a value.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), c.want) << c.name;
      EXPECT_TRUE(s.error().Is(*c.is)) << c.name;
    }
  }
  // The probe as the site got it: the client identifier alone, as a form.
  auto got = requests();
  ASSERT_FALSE(got.empty());
  // The first entry belongs to the first case, which ran without an override.
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/cad/oauth/token");
  EXPECT_EQ(got[0]["body"], "client_id=ombix-zorbel");
  EXPECT_EQ(got[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(ClientTest, ProbeWithoutAnAnswer) {
  Client c = client();
  c.Base = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto s = c.Supported(ctx_);
  ASSERT_FALSE(s.has_value());
  // Only the start is compared, since the text after the last colon is the reason for the failed
  // connection.
  EXPECT_THAT(s.error().Text(), StartsWith("could not reach " + c.Base + ": POST " + c.Base + "/api/cad/oauth/token: "));
  EXPECT_TRUE(Retryable(s.error()));
  // A cancelled caller ends the request with its own error.
  auto cancelled = base::Context::WithCancel(ctx_);
  endpoint("probe", {{"delayMs", 5000}});
  // Declared after the context it captures, so at the end of the test the jthread joins before
  // that context is released.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s2 = client().Supported(cancelled);
  ASSERT_FALSE(s2.has_value());
  EXPECT_TRUE(s2.error().Is(base::ErrCancelled)) << s2.error().Text();
  // The cancel comes after about 200 ms and the site would answer after 5000 ms. A request that
  // sat out the delay would miss the 3 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // An unreachable site may be tried again, but a caller who cancelled must not have the request
  // repeated.
  EXPECT_FALSE(Retryable(s2.error()));
}

TEST_F(ClientTest, TokenExchangeAnswers) {
  // Deliberately not in key order and with a space in the code, so the body check at the end
  // proves both the sorting and the encoding: "c 1" arrives as "c+1".
  const std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"}, {"code", "c 1"}, {"client_id", kClientID}};
  struct Case {
    const char* name;
    json how;
    std::string want;  // "" a token
  };
  const Case cases[] = {
      {"bearer in lower case", {{"status", 200}, {"body", {{"access_token", "tok"}, {"token_type", "bearer"}}}}, ""},
      {"no type", {{"status", 200}, {"body", {{"access_token", "tok"}}}}, ""},
      {"an unknown type", {{"status", 200}, {"body", {{"access_token", "tok"}, {"token_type", "mac"}}}},
       "the site answered with a token of an unknown type"},
      {"no token", {{"status", 200}, {"body", {{"token_type", "Bearer"}}}}, "the site answered without a token"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "the site answered without a token"},
      {"an OAuth error", {{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "used"}}}},
       "invalid_grant: used"},
      {"404", {{"status", 404}, {"body", "gone"}}, ErrUnsupported.Text()},
      {"500", {{"status", 500}, {"body", "oops"}}, "the site answered 500 Internal Server Error"},
  };
  // A missing token type is accepted and the type is compared without regard to case, while a type
  // other than bearer is refused even though a token came with it.
  for (const auto& c : cases) {
    endpoint("token", c.how);
    auto t = client().exchange(ctx_, form);
    if (c.want.empty()) {
      ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
      EXPECT_EQ(t->AccessToken, "tok");
    } else {
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_EQ(t.error().Text(), c.want) << c.name;
    }
  }
  // The comma operator runs endpoint before the exchange, which is needed because the loop left
  // the endpoint answering 500. Index 5 is the "an OAuth error" case; a case inserted above it
  // shifts the index.
  auto oauth = (endpoint("token", cases[5].how), client().exchange(ctx_, form));
  // Checked for null first, as the next line dereferences the pointer. It also shows that the
  // OAuth fields can be read from the error and not just its text.
  ASSERT_NE(OAuthErrorOf(oauth.error()), nullptr);
  EXPECT_EQ(OAuthErrorOf(oauth.error())->Description, "used");
  // The form as the site got it: keys sorted, standard form encoding.
  auto got = requests();
  EXPECT_EQ(got.back()["body"], "client_id=ombix-zorbel&code=c+1&grant_type=authorization_code");
  EXPECT_EQ(got.back()["headers"]["accept"], "application/json");
}

TEST_F(ClientTest, DeviceFlowDefaultsAndApproval) {
  // An interval of 0 and a null lifetime are unusable, so the client must fall back to 5 and 600
  // seconds, as the checks on the shown code confirm.
  settings({{"device", {{"interval", 0}, {"expires_in", nullptr}}}});
  onSleep_ = [this](std::size_t n) {
    // Approval lands in the third pause. The flow pauses before each poll, so polls one and two
    // find the sign-in pending and the third gets the token.
    if (n == 3) control("/device/approve");
  };
  auto t = client().DeviceFlow(ctx_);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_THAT(t->AccessToken, StartsWith("site-"));
  EXPECT_EQ(t->Account.Email, "user@example.com");
  EXPECT_THAT(sleeps_, ElementsAre(5, 5, 5));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].Interval, 5);
  EXPECT_EQ(shown_[0].ExpiresIn, 600);
  EXPECT_EQ(shown_[0].VerificationURI, site_->Base() + "/cad/device");

  auto got = requests();
  // One device request and three polls; the control call that approves is not part of this log.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["path"], "/api/cad/oauth/device");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["accept"], "application/json");
  // Compact, keys sorted, the version only when there is one.
  EXPECT_EQ(got[0]["body"],
            R"({"client_id":"ombix-zorbel","device_id":"dev-1","device_name":"Test PC","platform":"windows","v":"0.9.21"})");
  EXPECT_EQ(got[1]["body"], "client_id=ombix-zorbel&device_code=" + shown_[0].Code +
                                "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

  Client noVersion = client();
  noVersion.Device.Version = "";
  control("/device/expire");
  settings({{"device", json::object()}});
  // Replaces the earlier callback, which could not fire again: sleeps_ still holds three entries,
  // so this flow's first pause is number 4. Expiring the code in that pause ends the flow, whose
  // result doesn't matter here.
  onSleep_ = [this](std::size_t) { control("/device/expire"); };
  (void)noVersion.DeviceFlow(ctx_);
  // Index 4 is the second flow's device request, right after the four requests of the first flow.
  EXPECT_EQ(requests()[4]["body"], R"({"client_id":"ombix-zorbel","device_id":"dev-1","device_name":"Test PC","platform":"windows"})");
}

TEST_F(ClientTest, DeviceFlowSlowDownAndRetries) {
  settings({{"device", {{"interval", 5}}}});
  onSleep_ = [this](std::size_t n) {
    if (n == 1) {
      // Queued in the first pause, so polls one to three take these answers in order and the
      // fourth meets the approval.
      control("/device/queue", {{"answers", json::array({"slow_down", "slow_down",
                                                          {{"status", 502}, {"body", "bad gateway"}}})}});
    }
    if (n == 4) control("/device/approve");
  };
  auto t = client().DeviceFlow(ctx_);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // Each slow_down adds 5 seconds for good: 5, then 10, then 15. The 502 is retried at the current
  // interval, so 15 comes twice.
  EXPECT_THAT(sleeps_, ElementsAre(5, 10, 15, 15));
  // Just the 502 is logged; being told to slow down is a normal part of the flow.
  EXPECT_THAT(logs_, ElementsAre("device sign-in poll failed (the site answered 502 Bad Gateway); retrying"));
}

TEST_F(ClientTest, DeviceFlowEndings) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string want;
    const base::Error* is;
  };
  const Case cases[] = {
      {"denied", [this] { control("/device/deny"); }, ErrCancelled.Text(), &ErrCancelled},
      {"expired", [this] { control("/device/expire"); }, ErrTimeout.Text(), &ErrTimeout},
      {"404", [this] { control("/device/queue", {{"answers", json::array({{{"status", 404}, {"body", ""}}})}}); },
       ErrUnsupported.Text(), &ErrUnsupported},
      {"another OAuth error",
       [this] { control("/device/queue", {{"answers", json::array({"invalid_client"})}}); }, "invalid_client", nullptr},
  };
  for (const auto& c : cases) {
    // Restarts the pause count, so that n == 1 matches again in each case.
    sleeps_.clear();
    onSleep_ = [&](std::size_t n) {
      if (n == 1) c.act();
    };
    auto t = client().DeviceFlow(ctx_);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().Text(), c.want) << c.name;
    // The last case has no sentinel to compare with; its text is the OAuth error code itself.
    if (c.is) {
      EXPECT_TRUE(t.error().Is(*c.is)) << c.name;
    }
    EXPECT_EQ(sleeps_.size(), 1u) << c.name << ": no poll after the end";
  }
  // The device request itself refused.
  endpoint("device", {{"status", 404}, {"body", ""}});
  EXPECT_TRUE(client().DeviceFlow(ctx_).error().Is(ErrUnsupported));
  endpoint("device", {{"status", 400}, {"body", {{"error", "invalid_client"}}}});
  EXPECT_EQ(client().DeviceFlow(ctx_).error().Text(), "invalid_client");
  // A 200 is not enough: with only these two fields the flow stops before a code is shown.
  endpoint("device", {{"status", 200}, {"body", {{"device_code", "d"}, {"verification_uri", "v"}}}});
  EXPECT_EQ(client().DeviceFlow(ctx_).error().Text(), "the site's device code answer is incomplete");
  // One code for each of the four cases above and none for the three device requests that failed.
  // Adding a case changes this count.
  EXPECT_EQ(shown_.size(), 4u);
}

TEST_F(ClientTest, DeviceFlowIsBoundToHalfAnHour) {
  // A day of validity and ten minutes between polls: three polls in the
  // half hour, then the sign-in has timed out.
  settings({{"device", {{"expires_in", 86400}, {"interval", 600}}}});
  auto t = client().DeviceFlow(ctx_);
  EXPECT_TRUE(t.error().Is(ErrTimeout));
  // 3 × 600 s uses up the 1800 s. As the injected Sleep returns at once, the limit has to count
  // the pauses asked for and not just the time that really passed.
  EXPECT_THAT(sleeps_, ElementsAre(600, 600, 600));
  // A pause longer than the time left is cut to it.
  sleeps_.clear();
  // Here the code's own 700 s is below the half hour and becomes the limit, so the 7200 s pause is
  // cut to 700.
  settings({{"device", {{"expires_in", 700}, {"interval", 7200}}}});
  t = client().DeviceFlow(ctx_);
  EXPECT_TRUE(t.error().Is(ErrTimeout));
  EXPECT_THAT(sleeps_, ElementsAre(700));
  // A context that ends during a pause ends the flow with its error.
  auto cancelled = base::Context::WithCancel(ctx_);
  // The pause itself reports nothing, so the flow has to look at the context afterwards. The
  // result is the context's error and not ErrTimeout.
  onSleep_ = [&](std::size_t) { cancelled->Cancel(); };
  t = client().DeviceFlow(cancelled);
  EXPECT_TRUE(t.error().Is(base::ErrCancelled));
}

TEST_F(ClientTest, Revoke) {
  // With no token there is nothing to revoke, which counts as success without a request.
  EXPECT_TRUE(client().Revoke(ctx_, "").has_value());
  EXPECT_THAT(requests(), IsEmpty());

  EXPECT_TRUE(client().Revoke(ctx_, "tok 1").has_value());
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/api/cad/oauth/revoke");
  EXPECT_EQ(got[0]["body"], "client_id=ombix-zorbel&token=tok+1");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/x-www-form-urlencoded");

  endpoint("revoke", {{"status", 404}, {"body", ""}});
  EXPECT_TRUE(client().Revoke(ctx_, "t").error().Is(ErrUnsupported));
  endpoint("revoke", {{"status", 500}, {"body", "x"}});
  auto e = client().Revoke(ctx_, "t");
  // Failures other than a missing endpoint are wrapped in ErrRevokeFailed with the cause after the
  // colon, whether the site answered with an error or, as below, could not be reached.
  EXPECT_TRUE(e.error().Is(ErrRevokeFailed));
  EXPECT_EQ(e.error().Text(), ErrRevokeFailed.Text() + ": the site answered 500 Internal Server Error");

  Client gone = client();
  gone.Base = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  e = gone.Revoke(ctx_, "t");
  EXPECT_TRUE(e.error().Is(ErrRevokeFailed));
  EXPECT_THAT(e.error().Text(), StartsWith(ErrRevokeFailed.Text() + ": could not reach " + gone.Base + ": "));
}

TEST_F(ClientTest, RequestsCarryingSecretsStayOnTheSite) {
  const std::string sentOn = ErrUnreachable.Text() + ": the request was sent on to " + second();
  // The second listener would answer with a token; nothing may reach it.
  for (int status : {307, 308, 302}) {
    // Under 307 and 308 a client that follows redirects repeats the POST with its body, which
    // would hand the code and verifier to the other listener. For 302 many clients switch to GET;
    // it must be refused as well.
    endpoint("token", {{"redirect", "second"}, {"redirectStatus", status}});
    auto t = client().exchange(ctx_, {{"client_id", kClientID}, {"code", "c"}, {"code_verifier", "v"},
                                      {"grant_type", "authorization_code"}, {"redirect_uri", "r"}});
    ASSERT_FALSE(t.has_value()) << status;
    EXPECT_EQ(t.error().Text(), sentOn) << status;
    EXPECT_TRUE(t.error().Is(ErrUnreachable));
  }
  endpoint("device", {{"redirect", "second"}});
  EXPECT_EQ(client().DeviceFlow(ctx_).error().Text(), sentOn);
  endpoint("revoke", {{"redirect", "second"}});
  auto r = client().Revoke(ctx_, "tok");
  EXPECT_EQ(r.error().Text(), sentOn);
  // Checked once after the three exchanges, the device request and the revocation, so it covers
  // all five.
  EXPECT_THAT(requests("second"), IsEmpty());

  // A redirect within the site is followed, the form sent again.
  endpoint("revoke", {{"redirect", "self"}, {"times", 1}});
  EXPECT_TRUE(client().Revoke(ctx_, "tok").has_value());
  auto got = requests();
  // Stops the test before size() - 2 could wrap around on a shorter list.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 1]["body"], "client_id=ombix-zorbel&token=tok");
  // The redirected request and its repeat are both in the log with the same form, so the body was
  // not dropped on the way.
  EXPECT_EQ(got[got.size() - 2]["body"], "client_id=ombix-zorbel&token=tok");
  EXPECT_THAT(requests("second"), IsEmpty());
}

TEST_F(ClientTest, ProxiesFromTheEnvironmentNeverServeLoopback) {
  // A proxy that answers nothing: a request sent through it would fail.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // With NO_PROXY and no_proxy unset, no exemption list can explain a direct connection: the
  // client itself has to bypass the proxy for 127.0.0.1.
  auto s = client().Supported(ctx_);
  // The environment belongs to the whole process, so the variables are removed before the result
  // is checked and later tests don't inherit them.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(requests().size(), 1u);
}

// Does without the fixture because this site must start with a certificate. A probe needs none of
// the device details or hooks, so the client is built bare.
TEST(ClientHTTPS, TheSiteOverTLSWithItsOwnCA) {
  // Declared before the site, so the directory with the certificate and key is removed only after
  // the site is gone.
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeTestCertificate(dir.path()).has_value());
  auto site = FakeSite::Start({"--cert", dir / "server.crt", "--key", dir / "server.key"});
  ASSERT_TRUE(site.has_value()) << site.error().Text();
  Client c;
  c.Base = (*site)->Base();
  c.HTTP.CAFile = dir / "ca.crt";
  EXPECT_TRUE(c.Supported(base::Context::Background()).has_value());
  // With the system's CAs the site is not trusted.
  c.HTTP.CAFile = "";
  auto s = c.Supported(base::Context::Background());
  ASSERT_FALSE(s.has_value());
  // A certificate that fails verification is reported like a failed connection, since no HTTP
  // answer was received.
  EXPECT_THAT(s.error().Text(), HasSubstr("could not reach " + c.Base));
}

}  // namespace
}  // namespace ombix::signin
