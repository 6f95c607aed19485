// The frame reader and writer over an in-memory transport: exact bytes on
// the wire, the limits, and what the reader does with each kind of frame.
// Real servers are in tests/e2e/wsclient.
#include "wsclient/conn.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/timer.h"

#include <chrono>
#include <cstring>
#include <thread>


#include "wsclient/frame.h"
#include "wsclient/transport.h"

namespace ombix::wsclient {
namespace {

using namespace std::chrono_literals;

// A frame as a server sends it: unmasked unless a key is given.
std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                        const std::uint8_t* key = nullptr) {
  std::string f;
  // The top bit marks the last frame of a message: a whole text frame starts with 0x81, a first
  // fragment with 0x01.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  std::uint8_t maskBit = key ? 0x80 : 0;
  std::size_t n = payload.size();
  // Lengths up to 125 fit in the second byte itself. The values 126 and 127 there announce a
  // 16-bit or 64-bit length, high byte first: 300 is sent as 126, 0x01, 0x2c.
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    // Widened first, because a shift by 56 is undefined where std::size_t has 32 bits. 70000 ends
    // in the bytes 0x01, 0x11, 0x70.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(std::uint64_t(n) >> s));
  }
  std::string body(payload);
  // The key stands between the length and the payload, and only the payload is masked.
  if (key) {
    f.append(reinterpret_cast<const char*>(key), 4);
    MaskBytes(body.data(), body.size(), key);
  }
  return f + body;
}

// A frame header that announces len bytes (64-bit form) and carries none.
std::string announce(std::uint8_t opcode, std::uint64_t len) {
  // The 64-bit form is used whatever len is, so a test can claim a huge payload without building
  // one.
  std::string f = {static_cast<char>(0x80 | opcode), static_cast<char>(127)};
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(len >> s));
  return f;
}

struct Decoded {
  // The final-frame bit and the opcode together, so tests compare with values such as 0x81.
  std::uint8_t first;
  std::size_t lengthBytes;  // 1, 3 or 9: the length form
  std::string payload;      // unmasked
};

// Splits what the client wrote into frames; every one must be masked.
std::vector<Decoded> clientFrames(const std::string& wire) {
  std::vector<Decoded> out;
  std::size_t i = 0;
  // The text must end on a frame boundary, since header bytes are read by index without checking
  // how many are left.
  while (i < wire.size()) {
    Decoded d;
    d.first = static_cast<std::uint8_t>(wire[i]);
    auto b1 = static_cast<std::uint8_t>(wire[i + 1]);
    // A missing mask is recorded as a failure, but decoding goes on as if four key bytes were
    // there.
    EXPECT_TRUE(b1 & 0x80) << "client frame without mask";
    std::uint64_t len = b1 & 0x7f;
    std::size_t p = i + 2;
    d.lengthBytes = 1;
    if (len == 126) {
      len = (std::uint64_t(std::uint8_t(wire[p])) << 8) | std::uint8_t(wire[p + 1]);
      p += 2;
      d.lengthBytes = 3;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | std::uint8_t(wire[p + k]);
      p += 8;
      d.lengthBytes = 9;
    }
    std::uint8_t key[4];
    std::memcpy(key, wire.data() + p, 4);
    p += 4;
    d.payload = wire.substr(p, len);
    // Masking is an XOR, so applying the same key a second time restores the payload.
    MaskBytes(d.payload.data(), d.payload.size(), key);
    out.push_back(d);
    i = p + len;
  }
  return out;
}

// A Conn reading input; mem shows what it wrote.
struct Fixture {
  explicit Fixture(std::string input, std::size_t chunk = 1 << 20) {
    auto t = std::make_unique<MemoryTransport>(std::move(input), chunk);
    // Taken before ownership passes to the Stream and then to the Conn. The pointer is good only
    // while conn lives.
    mem = t.get();
    auto s = Stream::New();
    // The ASSERT macros return from the function and cannot be used in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(s.has_value());
    (*s)->SetTransport(std::move(t));
    conn = std::make_unique<Conn>(std::move(*s));
  }
  MemoryTransport* mem;
  std::unique_ptr<Conn> conn;
};

TEST(ConnWrite, ShortestLengthFormAndAFreshMaskPerFrame) {
  Fixture f("");
  // These sit on both sides of each change of form: 125 is the last length in one byte, 126 the
  // first in 16 bits, 65535 the last there and 65536 the first in 64 bits. The forms below pair
  // with them by index.
  const std::size_t sizes[] = {0, 125, 126, 65535, 65536};
  const std::size_t forms[] = {1, 1, 3, 3, 9};
  std::vector<std::string> sent;
  for (std::size_t n : sizes) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(f.conn->WriteText(data).has_value());
    sent.push_back(data);
  }
  ASSERT_TRUE(f.conn->Ping().has_value());
  auto frames = clientFrames(f.mem->Output());
  ASSERT_EQ(frames.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].first, 0x81) << sizes[i];
    EXPECT_EQ(frames[i].lengthBytes, forms[i]) << sizes[i];
    EXPECT_EQ(frames[i].payload, sent[i]) << sizes[i];
  }
  // 0x89 is the final-frame bit with the ping opcode.
  EXPECT_EQ(frames[5].first, 0x89);
  EXPECT_EQ(frames[5].payload, "");
  // The mask keys of two equal frames differ (they come from the random source).
  ASSERT_TRUE(f.conn->WriteText("same").has_value());
  ASSERT_TRUE(f.conn->WriteText("same").has_value());
  const std::string& w = f.mem->Output();
  // Each frame takes 2 header bytes, 4 key bytes and 4 payload bytes, so the last 20 bytes are
  // exactly the two frames. Equal random keys would fail this by chance about once in 2^32 runs.
  EXPECT_NE(w.substr(w.size() - 20, 10), w.substr(w.size() - 10, 10));
}

TEST(ConnRead, LengthFormsAndSkippedFrames) {
  // Above 65535, so that this message needs the 64-bit length.
  std::string big(70000, 'z');
  std::string input = serverFrame(kText, std::string(125, 'a')) + serverFrame(kText, std::string(126, 'b')) +
                      serverFrame(kPong, "ignored") + serverFrame(0x3, "reserved") + serverFrame(kText, big) +
                      serverFrame(kText, "");
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1 << 20)}) {
    SCOPED_TRACE(chunk);
    Fixture f(input, chunk);
    EXPECT_EQ(*f.conn->ReadText(), std::string(125, 'a'));
    EXPECT_EQ(*f.conn->ReadText(), std::string(126, 'b'));
    // The pong and the reserved opcode come before this message; one call has to pass over both to
    // reach it.
    EXPECT_EQ(*f.conn->ReadText(), big);
    // An empty message is a successful read of an empty string, distinct from the end of the
    // stream tested next.
    EXPECT_EQ(*f.conn->ReadText(), "");
    auto end = f.conn->ReadText();
    ASSERT_FALSE(end.has_value());
    // The input ends between messages, which gives the plain EOF and not the unexpected one.
    EXPECT_TRUE(end.error().Is(ErrEOF));
    EXPECT_EQ(end.error().Text(), "EOF");
    EXPECT_EQ(f.mem->Output(), "") << "nothing to answer";
  }
}

// A server never masks (RFC 6455 5.1): any masked frame fails the
// connection, whatever its kind or length form, and nothing is answered.
TEST(ConnRead, AMaskedFrameFromTheServerFailsTheConnection) {
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  const std::pair<const char*, std::string> cases[] = {
      {"text", serverFrame(kText, "hello", true, key)},
      {"16-bit length", serverFrame(kText, std::string(300, 'x'), true, key)},
      {"64-bit length", serverFrame(kText, std::string(70000, 'x'), true, key)},
      {"continuation after a plain start", serverFrame(kText, "he", false) + serverFrame(kContinuation, "llo", true, key)},
      {"ping", serverFrame(kPing, "p", true, key)},
      {"close", serverFrame(kClose, std::string("\x03\xe8", 2), true, key)},
      {"pong", serverFrame(kPong, "", true, key)},
      {"after a good message", serverFrame(kText, "fine") + serverFrame(kText, "bad", true, key)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    Fixture f(input);
    auto first = f.conn->ReadText();
    // Compared as a string_view, because == on two char pointers would compare addresses and not
    // the text.
    if (std::string_view(name) == "after a good message") {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, "fine");
      first = f.conn->ReadText();
    }
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(), "masked frame from the server");
    // The mask bit is in the second header byte and is tested before the opcode is acted on, so
    // even a masked ping or close gets no answer.
    EXPECT_EQ(f.mem->Output(), "") << "no pong or close goes back";
    // This call reads nothing: ReadText returns the error it stored from the first failure.
    EXPECT_EQ(f.conn->ReadText().error().Text(), "masked frame from the server") << "the connection stays failed";
  }
}

TEST(ConnRead, PingInsideAFragmentedMessageIsAnswered) {
  Fixture f(serverFrame(kText, "hel", false) + serverFrame(kPing, "p1") + serverFrame(kContinuation, "lo ", false) +
            serverFrame(kContinuation, "world"));
  // The ping arrives after "hel" and must leave the collected part alone, so that the two
  // continuations complete it.
  EXPECT_EQ(*f.conn->ReadText(), "hello world");
  auto frames = clientFrames(f.mem->Output());
  ASSERT_EQ(frames.size(), 1u);
  // 0x8A is the final-frame bit with the pong opcode; the pong carries the ping's own payload.
  EXPECT_EQ(frames[0].first, 0x8A);
  EXPECT_EQ(frames[0].payload, "p1");
}

TEST(ConnRead, CloseFramesGiveCloseErrorAndAreSentBack) {
  struct Case {
    std::string payload;
    int code;
    std::string reason;
    std::string text;
  };
  // The first two payload bytes are the code, high byte first: 0x11 0x31 is 17 * 256 + 49 = 4401,
  // and 0x03 0xe8 is 1000. Anything after them is the reason.
  const Case cases[] = {
      {std::string("\x11\x31", 2) + "x", 4401, "x", "connection closed (4401): x"},
      {"", 1005, "", "connection closed (1005): "},
      {std::string("\x03\xe8", 2), 1000, "", "connection closed (1000): "},
      {"\x03", 1005, "", "connection closed (1005): "},  // one byte is no code
  };
  for (const Case& c : cases) {
    // The close comes while a message is still incomplete; the part already read is dropped and
    // the close is reported.
    Fixture f(serverFrame(kText, "part", false) + serverFrame(kClose, c.payload));
    auto r = f.conn->ReadText();
    ASSERT_FALSE(r.has_value());
    const CloseError* ce = base::As<CloseError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().Text();
    EXPECT_EQ(ce->Code, c.code);
    EXPECT_EQ(ce->Reason, c.reason);
    EXPECT_EQ(r.error().Text(), c.text);
    auto frames = clientFrames(f.mem->Output());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
    // The payload goes back unchanged, even the single byte that is too short for a code. The 1005
    // reported to the caller is never put on the wire.
    EXPECT_EQ(frames[0].payload, c.payload);
    // The connection is not read again: the same error comes back.
    auto again = f.conn->ReadText();
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(base::As<CloseError>(again.error()), nullptr);
  }
}

TEST(ConnRead, Limits) {
  // Each frame is below the 4 MiB limit by itself, so only the check on the running total of 6 MiB
  // can refuse the pair.
  const std::string mib3(3u << 20, 'm');
  const std::string exact(kMaxMessage, 'e');
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // nullptr: the message arrives
  };
  // The announced frames carry no payload, so a reader that tried to fetch it would report
  // "unexpected EOF" instead of the size error. The length with the top bit set would be negative
  // as a signed number and slip under the limit. The two cut inputs end inside a payload, after
  // "he", and between fragments; both count as inside a message.
  const Case cases[] = {
      {"exactly 4 MiB in one frame", serverFrame(kText, exact), nullptr},
      {"exactly 4 MiB in two frames",
       serverFrame(kText, exact.substr(0, 1000), false) + serverFrame(kContinuation, exact.substr(1000)), nullptr},
      // Only the header is there: refused before any payload is read.
      {"a frame one byte above 4 MiB", announce(kText, kMaxMessage + 1), "frame too large"},
      {"a control frame above 4 MiB", announce(kPing, kMaxMessage + 1), "frame too large"},
      {"a length with the top bit set", announce(kText, 0x8000000000000001ull), "frame too large"},
      {"two frames of 3 MiB", serverFrame(kText, mib3, false) + serverFrame(kContinuation, mib3), "message too large"},
      {"a binary message", serverFrame(kBinary, "\x01\x02"), "binary messages are not used"},
      {"a frame cut short", serverFrame(kText, "hello").substr(0, 4), "unexpected EOF"},
      {"a message cut between frames", serverFrame(kText, "hel", false), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.input);
    auto r = f.conn->ReadText();
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->size(), kMaxMessage);
      EXPECT_EQ(*r, exact);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// A context that passes its deadline after d. base::Context writes its
// timer's id after handing the timer over, and the timer thread reads it when
// it fires, with no lock between the two; taking the timer's lock once more
// here orders them. Callers hold the context until it has passed
// (ctx->Wait()). Other tests bound their waits by the stage and idle limits.
base::ContextPtr expiring(base::Duration d) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), d);
  // Called for its locking only; the context's own timer must still fire, since the deadline test
  // waits for it.
  base::TimerCancel(0);
  return ctx;
}

// A Conn over one end of a socket pair whose other end stays silent.
struct Quiet {
  Quiet() {
    base::net::Socket sv[2];
    EXPECT_EQ(base::net::StreamPair(sv), 0);
    base::net::SetNonBlocking(sv[0], true);
    base::net::SetNonBlocking(sv[1], true);
    auto s = Stream::New();
    EXPECT_TRUE(s.has_value());
    (*s)->SetTransport(std::make_unique<TcpTransport>(sv[0]));
    conn = std::make_unique<Conn>(std::move(*s));
    // Kept open for the whole test: closing this end would end the stream, and the read would
    // return instead of waiting.
    peer = sv[1];
  }
  // Only the peer is closed here, because the other socket was handed to the transport.
  ~Quiet() { base::net::Close(peer); }
  std::unique_ptr<Conn> conn;
  base::net::Socket peer;
};

TEST(ConnRead, BlockedReadEndsByIdleTimeoutContextOrClose) {
  {
    Quiet q;
    q.conn->SetIdleTimeout(50ms);
    auto start = base::SteadyClock::now();
    auto r = q.conn->ReadText();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Text();
    // Only the lower bound is checked, as a busy machine may wake the reader much later.
    EXPECT_GE(base::SteadyClock::now() - start, 50ms);
  }
  {
    Quiet q;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // The thread uses ctx by reference. Declared after it, the jthread is destroyed first and
    // joins before the context goes away.
    std::jthread canceller([&] {
      // Gives the read time to block. If the cancel still came first, ReadText would report the
      // context's error from its check on entry.
      std::this_thread::sleep_for(20ms);
      ctx->Cancel();
    });
    auto r = q.conn->ReadText(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrCancelled)) << r.error().Text();
  }
  {
    Quiet q;
    auto ctx = expiring(30ms);
    auto r = q.conn->ReadText(ctx);
    // Keeps to the rule of expiring: the context is held until its deadline has passed, even if
    // the read returned early.
    ctx->Wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Text();
  }
  {
    Quiet q;
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(q.conn->Close().has_value());
    });
    auto r = q.conn->ReadText();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrClosed)) << r.error().Text();
    // Joined so that the first Close has surely returned; the next one is then the second, which
    // must fail.
    closer.join();
    EXPECT_FALSE(q.conn->Close().has_value()) << "a second close";
    // The failed read stored its error for readers only, so this write still reaches the stream
    // and gets the closed error there.
    auto w = q.conn->WriteText("late");
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(base::ErrClosed));
  }
}

TEST(WriteDeadline, TwentySecondsAndOnePerFull16KiB) {
  // One fixed time is passed in and subtracted again, so the differences are exact and do not
  // depend on how long the test runs.
  auto now = base::SteadyClock::now();
  EXPECT_EQ(WriteDeadline(0, now) - now, 20s);
  // The division drops the remainder: 16383 bytes add nothing, 16384 add 1 s, and 40000 hold two
  // full blocks and add 2 s. The largest message, 4 MiB, has 256 blocks, which makes 276 s in all.
  EXPECT_EQ(WriteDeadline(16383, now) - now, 20s);
  EXPECT_EQ(WriteDeadline(16384, now) - now, 21s);
  EXPECT_EQ(WriteDeadline(40000, now) - now, 22s);
  EXPECT_EQ(WriteDeadline(kMaxMessage, now) - now, 20s + 256s);
}

}  // namespace
}  // namespace ombix::wsclient
