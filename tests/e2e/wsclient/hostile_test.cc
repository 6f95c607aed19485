// The WebSocket client against a scripted server in this process, for what
// no library sends: broken frames and handshakes, a proxy that talks too
// early, servers that never answer; and the refusals that happen before
// anything is sent.
#include <gtest/gtest.h>

#include "base/timer.h"

#include <sys/socket.h>

#include <thread>

#include "base/text.h"
#include "peers.h"
#include "wsclient/dial.h"
#include "wsclient/frame.h"
#include "wsclient/stream.h"

namespace ombix::wsclient {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::Frame;
using testing::ReadClientFrame;
using testing::ReadHead;
using testing::Recorder;
using testing::ScriptedServer;
using testing::Upgrade;
using testing::WriteAll;

Options direct() {
  Options o;
  o.proxy = [](std::string_view, std::string_view) { return base::Result<std::optional<ProxyURL>>(std::nullopt); };
  return o;
}

base::Result<std::shared_ptr<Conn>> dialPort(int port, const Options& o = direct(), const Headers& h = {},
                                             const std::string& path = "/") {
  auto c = Dialer(o).Dial(nullptr, fmt::format("ws://127.0.0.1:{}{}", port, path), h);
  if (c.has_value()) (*c)->SetIdleTimeout(10s);  // a bound for every read of the test
  return c;
}

// A context that passes its deadline after d. base::Context writes its
// timer's id after handing the timer over, and the timer thread reads it when
// it fires, with no lock between the two; taking the timer's lock once more
// here orders them. Callers hold the context until it has passed
// (ctx->Wait()). Other tests bound their waits by the stage and idle limits.
base::ContextPtr expiring(base::Duration d) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), d);
  base::TimerCancel(0);
  return ctx;
}

// Waits for the client to go away.
void drainUntilClosed(int fd) {
  char b[256];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
}

TEST(HostileFrames, WhatNoLibrarySends) {
  struct Case {
    const char* name;
    std::string frames;  // sent at once behind the 101 answer
    const char* error;   // of the first read
  };
  const Case cases[] = {
      // A header announcing 100 bytes, 10 of them, and the end.
      {"truncated frame", Frame(kText, std::string(100, 'x')).substr(0, 12), "unexpected EOF"},
      {"length over the limit", std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "frame too large"},
      {"close in the middle of a message",
       Frame(kText, "par", false) + Frame(kClose, std::string("\x0f\xa0", 2) + "bye"), "connection closed (4000): bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder echoed;
    {
      ScriptedServer server([&](int fd) {
        if (Upgrade(fd, c.frames).empty()) return;
        ::shutdown(fd, SHUT_WR);
        if (auto f = ReadClientFrame(fd)) echoed.Set(std::to_string(f->opcode) + ":" + f->payload);
        drainUntilClosed(fd);
      });
      auto conn = dialPort(server.Port());
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      auto r = (*conn)->ReadText();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }  // the connection ends, then the server
    if (std::string_view(c.error).starts_with("connection closed")) {
      EXPECT_EQ(echoed.Get(), std::string("8:\x0f\xa0", 4) + "bye") << "the close goes back as it came";
    } else {
      EXPECT_EQ(echoed.Get(), "") << "nothing to answer";
    }
  }
}

TEST(HostileFrames, LongUnmaskedControlFramesKeepTheReaderInStep) {
  // Control frames above 125 bytes break the rule for servers; the reader
  // still reads them by their length, answers the ping with the same bytes
  // and finds the next message where it starts.
  std::string longPing(200, 'p');
  Recorder pong;
  {
    ScriptedServer server([&](int fd) {
      if (Upgrade(fd, Frame(kPing, longPing) + Frame(kPong, std::string(300, 'q')) + Frame(kText, "after")).empty()) {
        return;
      }
      if (auto f = ReadClientFrame(fd)) pong.Set(std::to_string(f->opcode) + ":" + f->payload);
      drainUntilClosed(fd);
    });
    auto conn = dialPort(server.Port());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto m = (*conn)->ReadText();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, "after");
  }
  EXPECT_EQ(pong.Get(), "10:" + longPing);
}

TEST(HostileFrames, BytesBehindTheUpgradeAnswerAreKept) {
  ScriptedServer server([&](int fd) {
    if (Upgrade(fd, Frame(kText, "first") + Frame(kText, "second")).empty()) return;
    drainUntilClosed(fd);
  });
  auto conn = dialPort(server.Port());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(*(*conn)->ReadText(), "first");
  EXPECT_EQ(*(*conn)->ReadText(), "second");
}

// A 101 answer with the given fields and the right accept key behind them.
std::function<std::string(const std::string& head)> switching(std::string fields) {
  return [fields](const std::string& head) {
    return "HTTP/1.1 101 Switching Protocols\r\n" + fields +
           "Sec-WebSocket-Accept: " + testing::AcceptFor(testing::HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  };
}

TEST(HostileHandshake, AnswersThatAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& head)> answer;
    std::string error;
  };
  const std::string noUpgrade = "handshake: the answer lacks \"Upgrade: websocket\"";
  const std::string noConnection = "handshake: the answer lacks \"Connection: Upgrade\"";
  const Case cases[] = {
      {"accept key off by one character",
       [](const std::string& head) {
         std::string accept = testing::AcceptFor(testing::HeaderValue(head, "Sec-WebSocket-Key"));
         accept[0] = accept[0] == 'A' ? 'B' : 'A';
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
       },
       "handshake: wrong accept key"},
      {"no accept key",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       "handshake: wrong accept key"},
      {"no Upgrade", switching("Connection: Upgrade\r\n"), noUpgrade},
      {"Upgrade to another protocol", switching("Upgrade: h2c\r\nConnection: Upgrade\r\n"), noUpgrade},
      {"websocket among others", switching("Upgrade: websocket, h2c\r\nConnection: Upgrade\r\n"), noUpgrade},
      {"a second Upgrade field", switching("Upgrade: websocket\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"), noUpgrade},
      {"empty Upgrade", switching("Upgrade:\r\nConnection: Upgrade\r\n"), noUpgrade},
      {"no Connection", switching("Upgrade: websocket\r\n"), noConnection},
      {"Connection without the token", switching("Upgrade: websocket\r\nConnection: keep-alive\r\n"), noConnection},
      {"the token inside another", switching("Upgrade: websocket\r\nConnection: upgraded, keep-upgrade\r\n"),
       noConnection},
      {"Upgrade named in another field", switching("Upgrade: websocket\r\nX-Connection: Upgrade\r\n"), noConnection},
      {"401",
       [](const std::string&) {
         return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\nnope!");
       },
       "handshake refused: 401 Unauthorized"},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
       "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"cut off", [](const std::string&) { return std::string("HTTP/1.1 101 Switching"); }, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int fd) {
      std::string head = ReadHead(fd);
      if (!head.empty()) WriteAll(fd, c.answer(head));
    });
    auto conn = dialPort(server.Port());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.error);
  }
}

// The two fields compared without case, Connection as a list of tokens.
TEST(HostileHandshake, AnswersThatAreAccepted) {
  const char* cases[] = {
      "Upgrade: websocket\r\nConnection: Upgrade\r\n",
      "upgrade: WebSocket\r\nconnection: upgrade\r\n",
      "UPGRADE:   WEBSOCKET  \r\nCONNECTION: keep-alive,UPGRADE\r\n",
      "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: close , Upgrade \r\n",
      "Connection: Upgrade, keep-alive\r\nServer: x\r\nUpgrade: websocket\r\n",
  };
  for (const char* fields : cases) {
    SCOPED_TRACE(fields);
    ScriptedServer server([&](int fd) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      WriteAll(fd, switching(fields)(head) + Frame(kText, "hi"));
      drainUntilClosed(fd);
    });
    auto conn = dialPort(server.Port());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    EXPECT_EQ((*conn)->ReadText().value_or("failed"), "hi");
  }
}

TEST(HostileHandshake, RequestLineHostAndDefaultPortThroughAProxy) {
  // A proxy that grants every tunnel and leads it to one scripted server:
  // the CONNECT shows the port the client chose.
  Recorder connect, upgrade;
  ScriptedServer target([&](int fd) {
    upgrade.Set(Upgrade(fd));
    drainUntilClosed(fd);
  });
  ScriptedServer proxy([&](int fd) {
    connect.Set(ReadHead(fd));
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    testing::Pipe(fd, target.Port());
  });
  Options o = direct();
  o.proxy = [&](std::string_view scheme, std::string_view host) -> base::Result<std::optional<ProxyURL>> {
    EXPECT_EQ(scheme, "http");
    auto p = ParseProxyURL(fmt::format("http://us%40er:pa%3Ass@127.0.0.1:{}", proxy.Port()));
    if (!p.has_value()) return p.error();
    return std::optional<ProxyURL>(*p);
  };
  auto ctx = base::Context::Background();
  auto conn = Dialer(o).Dial(ctx, "ws://localhost/x?y=1", {{"X-Extra", {"1"}}});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(connect.Get(),
            "CONNECT localhost:80 HTTP/1.1\r\nHost: localhost:80\r\nProxy-Authorization: Basic "
            "dXNAZXI6cGE6c3M=\r\n\r\n");  // base64 of "us@er:pa:ss"
  std::string req = upgrade.Get();
  EXPECT_TRUE(req.starts_with("GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n")) << req;
  EXPECT_EQ(testing::HeaderValue(req, "X-Extra"), "1");
  EXPECT_EQ(testing::HeaderValue(req, "Sec-WebSocket-Version"), "13");
}

TEST(HostileProxy, RefusalsOfTheTunnel) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // {} stands for the proxy's host
  };
  const Case cases[] = {
      {"data right behind the 200", "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-early", "the proxy sent data before the tunnel was used"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy 127.0.0.1:{} refused the tunnel: 407 Proxy Authentication Required"},
      {"garbage", "hello\r\n\r\n", "proxy 127.0.0.1:{}: malformed HTTP response \"hello\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy([&](int fd) {
      if (!ReadHead(fd).empty()) WriteAll(fd, c.answer);
      drainUntilClosed(fd);
    });
    Options o = direct();
    o.proxy = [&](std::string_view, std::string_view) -> base::Result<std::optional<ProxyURL>> {
      return std::optional<ProxyURL>(*ParseProxyURL(fmt::format("127.0.0.1:{}", proxy.Port())));
    };
    auto ctx = base::Context::Background();
    auto conn = Dialer(o).Dial(ctx, "wss://relay.example/cad-relay/ws", {});
    ASSERT_FALSE(conn.has_value());
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, std::to_string(proxy.Port()));
    EXPECT_EQ(conn.error().Text(), want);
  }
  Options socks = direct();
  socks.proxy = [](std::string_view, std::string_view) -> base::Result<std::optional<ProxyURL>> {
    return std::optional<ProxyURL>(*ParseProxyURL("socks5://127.0.0.1:1080"));
  };
  auto conn = Dialer(socks).Dial(nullptr, "wss://relay.example/", {});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "proxy scheme \"socks5\" is not supported");
}

TEST(HostileTimeouts, SilentServersAndCancellation) {
  ScriptedServer silent([](int fd) { drainUntilClosed(fd); });
  // No deadline on the context: the stage limit applies.
  Options quick = direct();
  quick.handshakeTimeout = 150ms;
  auto start = base::SteadyClock::now();
  auto r = Dialer(quick).Dial(nullptr, fmt::format("ws://127.0.0.1:{}/", silent.Port()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Text();
  EXPECT_GE(base::SteadyClock::now() - start, 150ms);

  // The context's deadline replaces the stage limit.
  auto ctx = expiring(100ms);
  r = Dialer(direct()).Dial(ctx, fmt::format("ws://127.0.0.1:{}/", silent.Port()), {});
  ctx->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout) || r.error().Is(base::ErrDeadlineExceeded)) << r.error().Text();

  // Cancelling wakes a dial that waits for the answer.
  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel->Cancel();
  });
  r = Dialer(direct()).Dial(cancel, fmt::format("ws://localhost:{}/", silent.Port()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCancelled)) << r.error().Text();
}

TEST(DialRefusals, BeforeAnythingIsSent) {
  ScriptedServer server([](int fd) { drainUntilClosed(fd); });
  struct Case {
    std::string url;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", {}, "unsupported scheme \"http\""},
      {"HTTPS://127.0.0.1:1/", {}, "unsupported scheme \"https\""},
      {"ws://relay.example/cad-relay/ws", {},
       "refusing to connect to \"relay.example\" without TLS: \"ws\" is only for loopback hosts; use \"wss\""},
      {"ws://10.0.0.1:" + std::to_string(server.Port()), {},
       "refusing to connect to \"10.0.0.1\" without TLS: \"ws\" is only for loopback hosts; use \"wss\""},
      {fmt::format("ws://127.0.0.1:{}/", server.Port()), {{"X-Bad", {"a\nb"}}}, "invalid header"},
      {fmt::format("ws://127.0.0.1:{}/", server.Port()), {{"X-Bad\r", {"v"}}}, "invalid header"},
  };
  for (const Case& c : cases) {
    auto r = Dialer(direct()).Dial(nullptr, c.url, c.headers);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Accepted(), 0) << "a refused dial opened a connection";
}

}  // namespace
}  // namespace ombix::wsclient
