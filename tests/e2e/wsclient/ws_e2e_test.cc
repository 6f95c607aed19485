// The WebSocket client against real peers on loopback: a server on the `ws`
// package, plain and over TLS with a throwaway CA, tinyproxy as CONNECT
// proxy (with and without Basic authorisation, and behind TLS as an HTTPS
// proxy), several writers and one reader at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peers.h"
#include "wsclient/dial.h"
#include "wsclient/stream.h"

namespace ombix::wsclient {
namespace {

using namespace std::chrono_literals;
using testing::Certs;
using testing::NodePeer;
using testing::SourceDir;
using testing::Tinyproxy;

// The content the server script makes: byte i of message seed.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
  return s;
}

std::string script(const char* name) { return SourceDir() + "/tests/e2e/wsclient/" + name; }

Options trusting() {
  Options o;
  o.extraRootsPEM = Certs::Get().caPEM;
  o.proxy = [](std::string_view, std::string_view) { return base::Result<std::optional<ProxyURL>>(std::nullopt); };
  return o;
}

ProxyFunc via(const std::string& proxyURL) {
  return [proxyURL](std::string_view, std::string_view) -> base::Result<std::optional<ProxyURL>> {
    auto p = ParseProxyURL(proxyURL);
    if (!p.has_value()) return p.error();
    return std::optional<ProxyURL>(*p);
  };
}

std::string errorOf(const base::Result<std::shared_ptr<Conn>>& r) { return r.has_value() ? "" : r.error().Text(); }

// One server, plain or over TLS, started for each test.
class WsServer : public ::testing::TestWithParam<bool> {
 protected:
  WsServer()
      : server_(script("server.js"), GetParam() ? std::vector<std::string>{Certs::Get().certFile, Certs::Get().keyFile}
                                                : std::vector<std::string>{}),
        dialer_(trusting()) {}

  void SetUp() override { ASSERT_GT(server_.Port(), 0) << "the ws server did not start (scripts/setup installs it)"; }

  std::string url(const std::string& path) const {
    return fmt::format("{}://{}:{}{}", GetParam() ? "wss" : "ws", GetParam() ? "localhost" : "127.0.0.1",
                       server_.Port(), path);
  }

  std::shared_ptr<Conn> dial(const std::string& path, const Headers& headers = {}) {
    auto ctx = base::Context::Background();
    auto c = dialer_.Dial(ctx, url(path), headers);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c.has_value()) return nullptr;
    (*c)->SetIdleTimeout(10s);  // a bound for every read of the test
    return *c;
  }

  NodePeer server_;
  Dialer dialer_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, WsServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WsServer, LengthFormsBothWays) {
  const std::size_t sizes[] = {125, 126, 65535, 65536};
  auto c = dial("/echo");
  ASSERT_TRUE(c);
  for (std::size_t n : sizes) {
    std::string data = pattern(n, 3);
    ASSERT_TRUE(c->WriteText(data).has_value());
    auto back = c->ReadText();
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, data) << n;
    auto ev = server_.TakeEvent("message");
    ASSERT_TRUE(ev);
    EXPECT_EQ(base::json::NumberField(*ev, "size"), double(n));
  }
  auto s = dial("/sizes?n=125,126,65535,65536");
  ASSERT_TRUE(s);
  for (int i = 0; i < 4; ++i) {
    auto m = s->ReadText();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, pattern(sizes[i], i)) << sizes[i];
  }
}

TEST_P(WsServer, HandshakeCarriesTargetHostAndHeaders) {
  auto c = dial("/headers?y=1", {{"Authorization", {"Bearer t0ken"}}, {"X-Multi", {"a", "b"}}});
  ASSERT_TRUE(c);
  auto m = c->ReadText();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto v = base::json::Parse(*m);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(base::json::StringField(*v, "url"), "/headers?y=1");
  const auto& h = *base::json::Field(*v, "headers");
  EXPECT_EQ(base::json::StringField(h, "host"),
            fmt::format("{}:{}", GetParam() ? "localhost" : "127.0.0.1", server_.Port()));
  EXPECT_EQ(base::json::StringField(h, "authorization"), "Bearer t0ken");
  EXPECT_EQ(base::json::StringField(h, "x-multi"), "a, b");
  EXPECT_EQ(base::json::StringField(h, "sec-websocket-version"), "13");
}

TEST_P(WsServer, FragmentedMessageWithPingBetween) {
  auto c = dial("/fragmented");
  ASSERT_TRUE(c);
  auto m = c->ReadText();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, "hello world");
  auto pong = server_.TakeEvent("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(base::json::StringField(*pong, "data"), "p1");
}

TEST_P(WsServer, CloseCodesAreReadAndSentBack) {
  struct Case {
    const char* path;
    int code;
    const char* reason;
  };
  for (const Case& k : {Case{"/close?code=4401&reason=x", 4401, "x"}, Case{"/close-empty", 1005, ""}}) {
    SCOPED_TRACE(k.path);
    auto c = dial(k.path);
    ASSERT_TRUE(c);
    auto r = c->ReadText();
    ASSERT_FALSE(r.has_value());
    const CloseError* ce = base::As<CloseError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().Text();
    EXPECT_EQ(ce->Code, k.code);
    EXPECT_EQ(ce->Reason, k.reason);
    // The server saw the same close come back (it tells once the connection is gone).
    EXPECT_TRUE(c->Close().has_value());
    auto ev = server_.TakeEvent("close");
    ASSERT_TRUE(ev);
    EXPECT_EQ(base::json::NumberField(*ev, "code"), double(k.code));
    EXPECT_EQ(base::json::StringField(*ev, "reason"), k.reason);
  }
}

TEST_P(WsServer, FourMiBLimits) {
  {
    auto c = dial("/big?n=4194304");
    ASSERT_TRUE(c);
    auto m = c->ReadText();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, pattern(4194304, 0));
  }
  {
    auto c = dial("/echo");
    ASSERT_TRUE(c);
    std::string data = pattern(4194304, 7);
    ASSERT_TRUE(c->WriteText(data).has_value());
    auto m = c->ReadText();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, data);
  }
  struct Case {
    const char* path;
    const char* error;
  };
  for (const Case& k : {Case{"/big?n=4194305", "frame too large"},
                        Case{"/fragments?n=3145728,3145728", "message too large"},
                        Case{"/binary", "binary messages are not used"}}) {
    auto c = dial(k.path);
    ASSERT_TRUE(c);
    auto r = c->ReadText();
    ASSERT_FALSE(r.has_value()) << k.path;
    EXPECT_EQ(r.error().Text(), k.error) << k.path;
  }
}

TEST(WsTLS, CertificatesAreVerified) {
  const Certs& certs = Certs::Get();
  NodePeer good(script("server.js"), {certs.certFile, certs.keyFile});
  NodePeer other(script("server.js"), {certs.otherCertFile, certs.otherKeyFile});
  ASSERT_GT(good.Port(), 0);
  ASSERT_GT(other.Port(), 0);
  auto ctx = base::Context::Background();
  Dialer dialer(trusting());

  // The certificate names the address too.
  auto byIP = dialer.Dial(ctx, fmt::format("wss://127.0.0.1:{}/echo", good.Port()), {});
  EXPECT_TRUE(byIP.has_value()) << errorOf(byIP);

  // A certificate for another host, from a trusted CA.
  auto wrongHost = dialer.Dial(ctx, fmt::format("wss://localhost:{}/echo", other.Port()), {});
  ASSERT_FALSE(wrongHost.has_value());
  EXPECT_NE(errorOf(wrongHost).find("certificate verify failed"), std::string::npos) << errorOf(wrongHost);

  // Without the test CA only the system's roots count.
  Options plain;
  plain.proxy = trusting().proxy;
  auto untrusted = Dialer(plain).Dial(ctx, fmt::format("wss://localhost:{}/echo", good.Port()), {});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(errorOf(untrusted).find("certificate verify failed"), std::string::npos) << errorOf(untrusted);
}

// Dials through proxy and checks one echo.
void echoThrough(const std::string& url, const std::string& proxy) {
  Options o = trusting();
  o.proxy = via(proxy);
  auto ctx = base::Context::Background();
  auto c = Dialer(o).Dial(ctx, url, {});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  (*c)->SetIdleTimeout(10s);
  ASSERT_TRUE((*c)->WriteText("through the tunnel").has_value());
  auto m = (*c)->ReadText();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, "through the tunnel");
}

TEST(WsProxy, TinyproxyTunnels) {
  const Certs& certs = Certs::Get();
  NodePeer plain(script("server.js"));
  NodePeer secure(script("server.js"), {certs.certFile, certs.keyFile});
  Tinyproxy proxy;
  ASSERT_GT(proxy.Port(), 0) << "tinyproxy did not start";
  std::string p = fmt::format("http://127.0.0.1:{}", proxy.Port());
  echoThrough(fmt::format("wss://localhost:{}/echo", secure.Port()), p);
  echoThrough(fmt::format("ws://127.0.0.1:{}/echo", plain.Port()), p);
  // A value without a scheme is an http proxy.
  echoThrough(fmt::format("wss://localhost:{}/echo", secure.Port()), fmt::format("127.0.0.1:{}", proxy.Port()));
}

TEST(WsProxy, TinyproxyWithBasicAuthorisation) {
  NodePeer secure(script("server.js"), {Certs::Get().certFile, Certs::Get().keyFile});
  Tinyproxy proxy("tunnel", "s3cret");
  ASSERT_GT(proxy.Port(), 0) << "tinyproxy did not start";
  std::string url = fmt::format("wss://localhost:{}/echo", secure.Port());
  echoThrough(url, fmt::format("http://tunnel:s3cret@127.0.0.1:{}", proxy.Port()));

  auto ctx = base::Context::Background();
  struct Case {
    const char* cred;
    const char* status;  // as tinyproxy words it
  };
  for (const Case& k : {Case{"tunnel:wrong@", "401 Unauthorized"}, Case{"", "407 Proxy Authentication Required"}}) {
    Options o = trusting();
    o.proxy = via(fmt::format("http://{}127.0.0.1:{}", k.cred, proxy.Port()));
    auto c = Dialer(o).Dial(ctx, url, {});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), fmt::format("proxy 127.0.0.1:{} refused the tunnel: {}", proxy.Port(), k.status));
  }
}

TEST(WsProxy, HttpsProxyCarriesTLSInsideTLS) {
  const Certs& certs = Certs::Get();
  NodePeer secure(script("server.js"), {certs.certFile, certs.keyFile});
  Tinyproxy proxy;
  ASSERT_GT(proxy.Port(), 0) << "tinyproxy did not start";
  NodePeer front(script("tlsfront.js"), {certs.certFile, certs.keyFile, std::to_string(proxy.Port())});
  ASSERT_GT(front.Port(), 0);
  echoThrough(fmt::format("wss://localhost:{}/echo", secure.Port()), fmt::format("https://localhost:{}", front.Port()));
  echoThrough(fmt::format("wss://localhost:{}/echo", secure.Port()),
              fmt::format("https://127.0.0.1:{}", front.Port()));
}

TEST(WsConcurrency, ManyWritersOneReaderThenCloseAndCancel) {
  NodePeer secure(script("server.js"), {Certs::Get().certFile, Certs::Get().keyFile});
  ASSERT_GT(secure.Port(), 0);
  auto ctx = base::Context::Background();
  auto dialed = Dialer(trusting()).Dial(ctx, fmt::format("wss://localhost:{}/echo", secure.Port()), {});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  std::shared_ptr<Conn> c = *dialed;
  c->SetIdleTimeout(10s);

  constexpr int kWriters = 4, kEach = 150;
  std::atomic<int> writeErrors{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes cross the length forms so that frames of every shape interleave.
        std::string body = fmt::format("{}:{}:", w, i) + pattern(static_cast<std::size_t>((i * 997) % 70000), w);
        if (!c->WriteText(body).has_value()) writeErrors++;
        if (i % 25 == 0 && !c->Ping().has_value()) writeErrors++;
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  for (int got = 0; got < kWriters * kEach; ++got) {
    auto m = c->ReadText(ctx);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    int w = 0, i = 0;
    ASSERT_EQ(std::sscanf(m->c_str(), "%d:%d:", &w, &i), 2) << m->substr(0, 40);
    ASSERT_TRUE(w >= 0 && w < kWriters);
    // Each writer's messages arrive whole and in its order.
    EXPECT_EQ(i, next[w]);
    next[w] = i + 1;
    std::string prefix = fmt::format("{}:{}:", w, i);
    EXPECT_EQ(m->substr(prefix.size()), pattern(static_cast<std::size_t>((i * 997) % 70000), w));
  }
  writers.clear();
  EXPECT_EQ(writeErrors.load(), 0);

  // Cancelling the reader's context wakes it while it waits.
  auto readCtx = base::Context::WithCancel(ctx);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    readCtx->Cancel();
  });
  auto r = c->ReadText(readCtx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCancelled)) << r.error().Text();
  canceller.join();

  // Close from another task wakes a blocked read on a second connection.
  auto second = Dialer(trusting()).Dial(ctx, fmt::format("wss://localhost:{}/silent", secure.Port()), {});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  std::shared_ptr<Conn> s = *second;
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s->Close().has_value());
  });
  auto blocked = s->ReadText();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(base::ErrClosed)) << blocked.error().Text();
  closer.join();
  EXPECT_FALSE(s->WriteText("after close").has_value());
}

}  // namespace
}  // namespace ombix::wsclient
