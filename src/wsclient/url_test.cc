#include "wsclient/url.h"

#include <gtest/gtest.h>

namespace ombix::wsclient {
namespace {

TEST(ParseURL, SplitsWhatTheHandshakeSends) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example/cad-relay/ws", "wss", "relay.example", "relay.example", "", "/cad-relay/ws"},
      {"ws://localhost:8080/x?y=1", "ws", "localhost:8080", "localhost", "8080", "/x?y=1"},
      {"WSS://Relay.Example", "wss", "Relay.Example", "Relay.Example", "", "/"},
      {"ws://[::1]:9000", "ws", "[::1]:9000", "::1", "9000", "/"},
      {"ws://127.0.0.1/a b?q=\xc3\xa9#frag", "ws", "127.0.0.1", "127.0.0.1", "", "/a%20b?q=%C3%A9"},
      {"ws://h/%2F?", "ws", "h", "h", "", "/%2F?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->requestTarget, c.target);
    EXPECT_FALSE(u->hasUserinfo);
  }
}

TEST(ParseURL, DecodesUserinfoAndKeepsItOutOfTheHost) {
  auto u = ParseURL("http://us%40er:p%3Ass@proxy.corp:3128");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.corp:3128");
}

TEST(ParseURL, RefusesWhatCouldBendTheRequest) {
  const char* bad[] = {
      "ws://h/x\r\nX-Injected: 1",  // a line break would end the request line
      "ws://h/%zz",                 // a broken escape
      "ws://h:99999/",              // a port out of range
      "ws://h:8o/",                 // a port that is not a number
      "ws://h st/",                 // a space in the host
      "ws://[::1/",                 // an unclosed literal
      "//h/x",                      // no scheme
      "http://u:%zz@h",             // a broken escape in the password
  };
  for (const char* raw : bad) {
    auto u = ParseURL(raw);
    EXPECT_FALSE(u.has_value()) << raw;
    if (!u.has_value()) {
      EXPECT_EQ(u.error().Text().find("zz"), std::string::npos) << "error repeats the URL";
    }
  }
}

// Addresses where a hand-written splitter and libcurl might part ways. "same":
// as the former hand-written parser read it; otherwise the note says what it
// did and why the reading here is the right one.
TEST(ParseURL, TrickyAddresses) {
  struct Case {
    const char* raw;
    const char* host;  // nullptr: refused
    const char* hostname;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://h/a/../b", "h", "h", "", "/a/../b"},  // same: dot elements pass as written
      {"ws://h?x y", "h", "h", "", "/?x%20y"},     // same
      {"ws://h/a\"b<c>{}|^`\\", "h", "h", "", "/a%22b%3Cc%3E%7B%7D%7C%5E%60%5C"},  // same
      {"ws://h/?a?b#c?d", "h", "h", "", "/?a?b"},                                  // same
      {"ws://my_host.example/", "my_host.example", "my_host.example", "", "/"},    // same
      {"ws://h:/x", "h", "h", "", "/x"},  // the former kept "h:" as the Host
      {"ws://h:08080/", "h:8080", "h", "8080", "/"},  // the former sent "h:08080"
      {"ws://[0:0::1]:9000/", "[::1]:9000", "::1", "9000", "/"},  // the former kept "0:0::1"
      // The former called this host not loopback, though the resolver reaches 127.0.0.1 by it.
      {"ws://0x7f.1/", "127.0.0.1", "127.0.0.1", "", "/"},
      // The former read these as addresses without a host, which the sign-in's
      // check let through for "wss".
      {"wss:relay.example", nullptr, nullptr, nullptr, nullptr},
      {"ws:/h/x", nullptr, nullptr, nullptr, nullptr},
      {"ws://h!$x/", nullptr, nullptr, nullptr, nullptr},  // the former took sub-delimiters in a host
      {"ws://H\xc3\x89.example/", nullptr, nullptr, nullptr, nullptr},  // same
      {"ws://[fe80::1%25eth0]/", nullptr, nullptr, nullptr, nullptr},  // same: no zones
      {"ws://h/a%2", nullptr, nullptr, nullptr, nullptr},              // same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (!c.host) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->requestTarget, c.target);
  }
  auto u = ParseURL("http://@h");  // same: an empty user is still a user part
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->user, "");
}

TEST(IsLoopbackHost, NamesAndAddressesOfThisComputer) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "", "relay"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("relay.example", "80"), "relay.example:80");
}

}  // namespace
}  // namespace ombix::wsclient
