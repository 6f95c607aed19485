/*
 * Checks the parts of the sign-in client that need no network: the encoders, the connect address,
 * the readers of the site's answers, the retry decision and the result page. The tests share no
 * state and call the functions directly. Several run a table of inputs and wanted outcomes and
 * print the input or error text with a failure, so that the failing row can be told apart.
 */
#include "signin/signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombix::signin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Challenge, RFC7636AppendixB) {
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 48 bytes are 16 groups of three, four characters each: 64 with nothing left over.
  EXPECT_EQ(base64URL(std::string(48, '\xff')).size(), 64u);
  // The URL alphabet, without padding.
  EXPECT_EQ(base64URL(std::string(32, '\xfb')), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
}

// The two slashes after the host must vanish. The empty version still yields "v=", whereas
// DeviceFlow leaves an empty version out of its JSON.
TEST(AuthorizeURL, TenKeysSortedAndAnEmptyVersionKept) {
  Client c;
  c.Base = "https://site.example//";
  c.Device = {"dev 1", "Ana's PC", "windows", ""};
  std::string url = c.AuthorizeURL("http://127.0.0.1:5000/callback", "st-1", "ch_2");
  EXPECT_EQ(url,
            "https://site.example/cad/connect?client_id=ombix-zorbel&code_challenge=ch_2&code_challenge_method=S256"
            "&device_id=dev+1&device_name=Ana%27s+PC&platform=windows"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&response_type=code&state=st-1&v=");
}

TEST(FormEncode, SortedStandardEncoding) {
  // The fields are given out of order to show the sorting, and "é" becomes two escapes because the
  // encoding works on UTF-8 bytes.
  EXPECT_EQ(FormEncode({{"token", "a b&c=d/é"}, {"client_id", "x"}}), "client_id=x&token=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(FormEncode({}), "");
}

// Wrapped errors must be judged like the error inside them. The unqualified ErrCancelled is the
// sign-in's own value and base::ErrCancelled another; neither is retried. ErrTimeout is final,
// while base::ErrDeadlineExceeded may be tried again, as may a plain error with no known cause.
TEST(Retryable, Table) {
  const std::pair<std::optional<base::Error>, bool> cases[] = {
      {std::nullopt, false},
      {ErrCancelled, false},
      {ErrTimeout, false},
      {ErrUnsupported, false},
      {base::Wrapf(ErrUnsupported, "probe"), false},
      {base::ErrCancelled, false},
      {base::Wrapf(base::ErrCancelled, "could not reach https://s.example"), false},
      {base::ErrDeadlineExceeded, true},
      {Error{"slow_down", ""}.AsError(), true},
      {Error{"server_error", "x"}.AsError(), true},
      {Error{"temporarily_unavailable", ""}.AsError(), true},
      {Error{"access_denied", ""}.AsError(), false},
      {Error{"invalid_grant", ""}.AsError(), false},
      {base::Error("POST https://s.example: Connection refused"), true},
      {ErrUnreachable, true},
      {ErrBrowserUnavailable, true},
      {base::Error("the site answered without a token"), true},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(Retryable(err), want) << (err ? err->Text() : "no error");
}

TEST(OAuthError, OnlyANonEmptyTextCounts) {
  EXPECT_EQ(ParseOAuthError(R"({"error":"invalid_request","error_description":"d"})")->Text(), "invalid_request: d");
  // Member names match without regard to case, and without a description the text is the code
  // alone.
  EXPECT_EQ(ParseOAuthError(R"({"ERROR":"slow_down"})")->Text(), "slow_down");
  for (const char* body : {"", "not json", "[]", R"({"error":""})", R"({"error":3})", R"({"error":{"code":1}})"}) {
    EXPECT_FALSE(ParseOAuthError(body).has_value()) << body;
  }
  base::Error e = Error{"invalid_grant", ""}.AsError();
  // The OAuth error must still be found after another layer has wrapped it.
  ASSERT_NE(OAuthErrorOf(base::Wrapf(e, "exchange")), nullptr);
  EXPECT_EQ(OAuthErrorOf(base::Wrapf(e, "exchange"))->Code, "invalid_grant");
}

TEST(ParseToken, Table) {
  // The second member is the wanted error text; an empty one means that the body must parse. The
  // third row holds names and type in odd case next to an unknown member, which is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"access_token":"t","token_type":"bearer","account":{"email":"a@b","name":"N"},"relay_url":"wss://r"})", ""},
      {R"({"access_token":"t"})", ""},
      {R"({"Access_Token":"t","TOKEN_TYPE":"BEARER","unknown":[1]})", ""},
      {R"({"access_token":"t","token_type":"mac"})", "the site answered with a token of an unknown type"},
      {R"({"access_token":""})", "the site answered without a token"},
      {R"({"token_type":"Bearer"})", "the site answered without a token"},
      {R"({"access_token":5})", "the site answered without a token"},
      {R"({"access_token":"t","account":"a@b"})", "the site answered without a token"},
      {"[]", "the site answered without a token"},
      {"", "the site answered without a token"},
  };
  for (const auto& [body, want] : cases) {
    auto t = parseToken(body);
    if (*want == '\0') {
      ASSERT_TRUE(t.has_value()) << body << ": " << t.error().Text();
      EXPECT_EQ(t->AccessToken, "t");
    } else {
      ASSERT_FALSE(t.has_value()) << body;
      EXPECT_EQ(t.error().Text(), want) << body;
    }
  }
  auto t = parseToken(R"({"access_token":"t","device_id":"d","account":{"email":"a@b","name":"N"},"relay_url":"wss://r"})");
  EXPECT_EQ(t->Account.Email, "a@b");
  EXPECT_EQ(t->Account.Name, "N");
  EXPECT_EQ(t->RelayURL, "wss://r");
  EXPECT_EQ(t->DeviceID, "d");
}

TEST(ParseDeviceCode, DefaultsAndBounds) {
  struct Case {
    // Spliced in after the three required members, hence the leading comma in the rows.
    const char* extra;
    long long expires, interval;
  };
  // Absent, zero and negative values all take the defaults. 1800 is the last value kept as it is,
  // 1801 the first one cut. 1e300 is clamped by whole() before the cap, so it ends at 1800 without
  // overflowing, and the interval of 86400 shows that no cap applies there.
  const Case cases[] = {
      {"", 600, 5},
      {R"(,"expires_in":0,"interval":0)", 600, 5},
      {R"(,"expires_in":-3,"interval":-1)", 600, 5},
      {R"(,"expires_in":900,"interval":2)", 900, 2},
      {R"(,"expires_in":1800)", 1800, 5},
      // Half an hour at most, however long the site says.
      {R"(,"expires_in":1801,"interval":86400)", 1800, 86400},
      {R"(,"expires_in":1e300)", 1800, 5},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"device_code":"dc","user_code":"AB-12","verification_uri":"https://s/cad/device")") +
                       c.extra + "}";
    auto d = parseDeviceCode(body);
    ASSERT_TRUE(d.has_value()) << body;
    EXPECT_EQ(d->ExpiresIn, c.expires) << body;
    EXPECT_EQ(d->Interval, c.interval) << body;
  }
  // The bodies fail in turn by a missing device code, user code or address, a fractional interval,
  // a number sent as text, a value that is no object, and broken JSON. All of them must give the
  // same error.
  for (const char* body : {R"({"user_code":"u","verification_uri":"v"})", R"({"device_code":"d","verification_uri":"v"})",
                           R"({"device_code":"d","user_code":"u"})", R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":1.5})",
                           R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":"600"})", "null", "{"}) {
    auto d = parseDeviceCode(body);
    ASSERT_FALSE(d.has_value()) << body;
    EXPECT_EQ(d.error().Text(), "the site's device code answer is incomplete");
  }
}

TEST(Page, HeadersDocumentAndEscapedTexts) {
  // The text holds a tag, an attribute, both kinds of quotes and an ampersand, so that each
  // character needing an escape appears in the body check below.
  Page p = page(400, false, R"(Sign-in failed: <b onclick="x">&'</b>)", "ورود <انجام> نشد.");
  EXPECT_EQ(p.Status, 400);
  ASSERT_EQ(p.Headers.size(), 5u);
  // Reading index 2 fixes the order of the headers too: a header added before the content policy
  // breaks this check.
  EXPECT_EQ(p.Headers[2].second,
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_THAT(p.Body, HasSubstr("Sign-in failed: &lt;b onclick=&#34;x&#34;&gt;&amp;&#39;&lt;/b&gt;"));
  EXPECT_THAT(p.Body, HasSubstr("ورود &lt;انجام&gt; نشد."));
  EXPECT_THAT(p.Body, Not(HasSubstr("<b onclick")));
  EXPECT_THAT(p.Body, HasSubstr(R"(<html lang="fa" dir="rtl">)"));
  EXPECT_THAT(p.Body, HasSubstr("<title>Ombix: not connected · اومبیکس: وصل نشد</title>"));
  EXPECT_THAT(p.Body, HasSubstr("#b42318"));
  EXPECT_THAT(p.Body, HasSubstr("✕"));
  EXPECT_THAT(p.Body, Not(HasSubstr("<script")));
  // The success page must differ from the failed one in colour, mark and title, which follow the
  // flag.
  Page ok = page(200, true, "Connected.", "وصل شد.");
  EXPECT_THAT(ok.Body, HasSubstr("#067647"));
  EXPECT_THAT(ok.Body, HasSubstr("✓"));
  EXPECT_THAT(ok.Body, HasSubstr("<title>Ombix: connected · اومبیکس: وصل شد</title>"));
}

}  // namespace
}  // namespace ombix::signin
