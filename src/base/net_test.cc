// The socket layer on the system it is built for: addresses, a connected
// pair, polling with a waker, and the shutdown that wakes a blocked reader.
#include "base/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/loopback.h"

namespace ombix::base::net {
namespace {

using namespace std::chrono_literals;

// Both handles start as kNoSocket, which the Winsock Close skips, so the destructor also works
// after a failed StreamPair. The check is EXPECT because a fatal ASSERT returns from its function,
// which a constructor does not allow.
struct Pair {
  Socket s[2] = {kNoSocket, kNoSocket};
  Pair() { EXPECT_EQ(StreamPair(s), 0) << ErrorText(LastError()); }
  ~Pair() {
    Close(s[0]);
    Close(s[1]);
  }
};

TEST(NetAddress, LoopbackOrNot) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.3.4", true},       {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},     {"10.0.0.1", false},
      {"0.0.0.0", false},      {"::ffff:192.0.2.1", false}, {"fe80::1", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    auto a = Address::Numeric(c.text, 80);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a->Port(), 80) << c.text;
    EXPECT_EQ(IsLoopbackHost(c.text), c.loopback) << c.text;
  }
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  // Numeric takes a bare, complete address: a port suffix, brackets, three parts or a name make it
  // fail.
  for (const char* text : {"", "localhost.example", "127.0.0.1:80", "[::1]", "1.2.3", "example.com"}) {
    EXPECT_FALSE(Address::Numeric(text, 1)) << text;
    EXPECT_FALSE(IsLoopbackHost(text)) << text;
  }
  // ParseIP returns how many bytes the address takes, 4 or 16, in network order, so the last part
  // of the text lands in ip[3] or ip[15].
  unsigned char ip[16];
  EXPECT_EQ(ParseIP("192.0.2.7", ip), 4);
  EXPECT_EQ(ip[3], 7);
  EXPECT_EQ(ParseIP("2001:db8::1", ip), 16);
  EXPECT_EQ(ip[15], 1);
}

TEST(NetSocket, ListenDialAcceptAndTalk) {
  Socket ln = OpenStream(Family::kIPv4, false);
  ASSERT_NE(ln, kNoSocket);
  Address a = Address::Loopback4(0);
  ASSERT_EQ(Bind(ln, a), 0) << ErrorText(LastError());
  ASSERT_EQ(Listen(ln, -1), 0);
  // Port 0 let the system choose; this replaces it in a with the real port, which the second Bind
  // and both connects below need.
  ASSERT_EQ(LocalAddress(ln, &a), 0);
  ASSERT_GT(a.Port(), 0);

  // A second listener on the same port is refused, as the helper's single
  // port needs.
  Socket again = OpenStream(Family::kIPv4, false);
  SetReuseAddress(again);
  EXPECT_NE(Bind(again, Address::Loopback4(a.Port())), 0);
  Close(again);

  Socket c = OpenStream(Family::kIPv4, true);
  int rc = Connect(c, a);
  // A non-blocking connect may finish at once or still be under way; both are fine here.
  if (rc != 0) {
    ASSERT_TRUE(IsInProgress(LastError())) << ErrorText(LastError());
  }
  // Writable means the connect has ended, not that it succeeded; PendingError tells which.
  PollItem w{c, kWritable, 0};
  ASSERT_EQ(Poll(&w, 1, 5000), 1);
  EXPECT_EQ(PendingError(c), 0);

  Address peer;
  Socket s = Accept(ln, &peer);
  ASSERT_NE(s, kNoSocket) << ErrorText(LastError());
  EXPECT_TRUE(peer.IsLoopback());
  // Back to blocking, so that Send does not fail with "would block".
  ASSERT_EQ(SetNonBlocking(c, false), 0);
  ASSERT_EQ(Send(c, "ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(Recv(s, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  Close(c);
  EXPECT_EQ(Recv(s, buf, sizeof buf), 0);  // the peer's end
  Close(s);
  Close(ln);

  // Nothing listens there any more.
  Socket late = OpenStream(Family::kIPv4, false);
  EXPECT_NE(Connect(late, a), 0);
  Close(late);
}

TEST(NetSocket, WouldBlockThenReadable) {
  Pair p;
  ASSERT_EQ(SetNonBlocking(p.s[0], true), 0);
  char buf[4];
  // An empty non-blocking socket gives -1, since 0 would mean the end of the stream.
  EXPECT_EQ(Recv(p.s[0], buf, sizeof buf), -1);
  EXPECT_TRUE(IsWouldBlock(LastError()));
  PollItem r{p.s[0], kReadable, 0};
  EXPECT_EQ(Poll(&r, 1, 20), 0);
  ASSERT_EQ(Send(p.s[1], "x", 1), 1);
  ASSERT_EQ(Poll(&r, 1, 5000), 1);
  EXPECT_TRUE(r.revents & kReadable);
  EXPECT_EQ(Recv(p.s[0], buf, sizeof buf), 1);
}

TEST(NetSocket, ShutdownWakesABlockedReader) {
  Pair p;
  // 99 is more than the 4-byte buffer could yield, so the last check fails if Recv's result was
  // never stored.
  std::ptrdiff_t got = 99;
  std::thread reader([&] {
    char buf[4];
    got = Recv(p.s[0], buf, sizeof buf);
  });
  // Gives the reader time to block in Recv first, which is the case under test.
  std::this_thread::sleep_for(50ms);
  ShutdownBoth(p.s[0]);
  reader.join();
  // Either the end of the stream (0) or an error (-1) will do; what matters is that join returned.
  EXPECT_LE(got, 0);
}

TEST(NetWaker, WakesAPollUntilDrained) {
  auto w = Waker::New();
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  Pair p;  // a socket that never becomes readable beside the waker
  PollItem items[2] = {{p.s[0], kReadable, 0}, {(*w)->Handle(), kReadable, 0}};
  EXPECT_EQ(Poll(items, 2, 20), 0);

  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    (*w)->Wake();
  });
  // The long timeout is only a bound: Wake should end the poll after about 30 ms, with the waker
  // as the one ready item.
  EXPECT_EQ(Poll(items, 2, 5000), 1);
  waker.join();
  EXPECT_EQ(items[0].revents, 0);
  EXPECT_TRUE(items[1].revents & kReadable);
  (*w)->Wake();  // twice before a drain: one drain clears both
  (*w)->Drain();
  EXPECT_EQ(Poll(items, 2, 20), 0);
}

TEST(NetResolve, LocalhostAndFailure) {
  auto addrs = Resolve("localhost", "8080");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  ASSERT_FALSE(addrs->empty());
  // localhost may give IPv4, IPv6 or both, so no count is expected.
  for (const auto& a : *addrs) {
    EXPECT_TRUE(a.IsLoopback());
    EXPECT_EQ(a.Port(), 8080);
  }
  // The .invalid domain is reserved and never resolves.
  auto none = Resolve("no-such-host.invalid", "80");
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace ombix::base::net
