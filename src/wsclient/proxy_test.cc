#include "wsclient/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace ombix::wsclient {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The proxy's address for the request, "" for none, or "error".
std::string choose(const std::map<std::string, std::string>& vars, const char* scheme, const char* host) {
  auto p = ProxyFromEnvironment(scheme, host, envOf(vars));
  if (!p.has_value()) return "error";
  if (!*p) return "";
  return (*p)->scheme + "://" + (*p)->Address();
}

TEST(ProxyFromEnvironment, PicksTheVariableOfTheScheme) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "https://secure:8443"}, {"http_proxy", "plain:3128"}};
  EXPECT_EQ(choose(env, "https", "relay.example"), "https://secure:8443");
  EXPECT_EQ(choose(env, "http", "relay.example"), "http://plain:3128");
  // Upper case wins; an empty upper-case value gives way to the lower-case one.
  EXPECT_EQ(choose({{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}}, "https", "r"), "http://a:1");
  EXPECT_EQ(choose({{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:1"}}, "https", "r"), "http://b:1");
  EXPECT_EQ(choose({}, "https", "r"), "");
}

TEST(ProxyFromEnvironment, DefaultsOfAProxyAddress) {
  EXPECT_EQ(choose({{"HTTPS_PROXY", "proxy.corp"}}, "https", "r"), "http://proxy.corp:80");
  EXPECT_EQ(choose({{"HTTPS_PROXY", "https://proxy.corp"}}, "https", "r"), "https://proxy.corp:443");
  EXPECT_EQ(choose({{"HTTPS_PROXY", "[2001:db8::1]:3128"}}, "https", "r"), "http://[2001:db8::1]:3128");
  // Kept as given: the tunnel refuses it with its own message.
  EXPECT_EQ(choose({{"HTTPS_PROXY", "socks5://s:1080"}}, "https", "r"), "socks5://s:1080");
}

TEST(ProxyFromEnvironment, LoopbackAndNoProxyGoDirect) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://p:1"},
      {"NO_PROXY", " corp.example, .only-sub.example ,*.star.example,10.1.2.3,192.168.0.0/16,pinned.example:8443,"},
  };
  struct Case {
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"localhost:9000", true},       {"127.0.0.1", true},          {"[::1]:443", true},
      {"corp.example", true},         {"a.corp.example", true},     {"CORP.example", true},
      {"notcorp.example", false},     {"only-sub.example", false},  {"x.only-sub.example", true},
      {"star.example", false},        {"y.star.example", true},     {"10.1.2.3:443", true},
      {"10.1.2.4", false},            {"192.168.7.9", true},        {"pinned.example:8443", true},
      {"pinned.example", false},      {"relay.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(env, "https", c.host), c.direct ? "" : "http://p:1") << c.host;
  }
  EXPECT_EQ(choose({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "https", "relay.example"), "");
  // A port in NO_PROXY is compared with the default port of the scheme.
  EXPECT_EQ(choose({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "relay.example:443"}}, "https", "relay.example"), "");
}

TEST(ProxyFromEnvironment, UserinfoDecodedAndNeverInErrors) {
  auto p = ProxyFromEnvironment("https", "relay.example",
                                envOf({{"HTTPS_PROXY", "http://us%40er:pa%3Ass@proxy.corp:3128"}}));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(*p);
  EXPECT_TRUE((*p)->hasUserinfo);
  EXPECT_EQ((*p)->user, "us@er");
  EXPECT_EQ((*p)->password, "pa:ss");
  EXPECT_EQ((*p)->host, "proxy.corp:3128");

  auto bad = ProxyFromEnvironment("https", "relay.example", envOf({{"HTTPS_PROXY", "http://user:s3cret%zz@proxy:1"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("invalid proxy address"), std::string::npos);
}

}  // namespace
}  // namespace ombix::wsclient
