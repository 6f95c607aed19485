// Line framing and whole-line writes of a hub connection.
#include "hub/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ombix::hub {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    hub = std::make_shared<Conn>(fds[0]);
    peer = std::make_shared<Conn>(fds[1]);
  }
  std::shared_ptr<Conn> hub, peer;
};

std::optional<base::SteadyClock::time_point> soon() { return base::SteadyClock::now() + 5s; }

TEST(Conn, LinesAndTheirEnds) {
  Pair p;
  std::string exact(kMaxLine, 'x');
  std::string exactWithCR = exact + "\r";
  std::jthread writer([&] {
    ASSERT_TRUE(p.peer->Write("one\r\ntwo\n\nthree\r\r\n" + exact + "\n" + exactWithCR + "\nlast", 10s));
    p.peer->Shutdown();
  });
  std::vector<std::string> want = {"one", "two", "", "three\r", exact, exact, "last"};
  for (const auto& w : want) {
    auto line = p.hub->ReadLine(soon());
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(line->size(), w.size());
    EXPECT_TRUE(*line == w);
  }
  auto end = p.hub->ReadLine(soon());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), ErrEndOfInput));
}

TEST(Conn, OverlongLines) {
  for (std::string tail : {std::string("\n"), std::string("y\n"), std::string("\r\r\n"), std::string()}) {
    SCOPED_TRACE(tail.size());
    Pair p;
    std::string line(kMaxLine + 1, 'x');
    if (tail.empty()) line.pop_back();  // a last line without line feed, one byte over
    std::jthread writer([&] {
      (void)p.peer->Write(line + tail + (tail.empty() ? "x" : ""), 10s);
      p.peer->Shutdown();
    });
    auto got = p.hub->ReadLine(soon());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrLineTooLong)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "line too long");
  }
}

TEST(Conn, ReadDeadlineAndShutdown) {
  Pair p;
  auto t0 = base::SteadyClock::now();
  auto got = p.hub->ReadLine(base::SteadyClock::now() + 100ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrIOTimeout));
  EXPECT_GE(base::SteadyClock::now() - t0, 100ms);

  // Without a deadline a read waits until the connection is shut down.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.hub->Shutdown();
  });
  got = p.hub->ReadLine(std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEndOfInput));
}

TEST(Conn, WritersNeverInterleave) {
  Pair p;
  // Lines far larger than the socket's buffer, so that every write goes out
  // in many pieces while the others wait.
  constexpr int kWriters = 4, kEach = 8;
  constexpr std::size_t kSize = 300000;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string line(kSize, static_cast<char>('a' + w));
      line += '\n';
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(p.hub->Write(line, 10s));
    });
  }
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto line = p.peer->ReadLine(soon());
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), kSize);
    EXPECT_EQ(line->find_first_not_of((*line)[0]), std::string::npos) << "line " << i << " is mixed";
  }
}

TEST(Conn, StuckWriteTimesOutAndAHalfLineEndsTheConnection) {
  Pair p;
  // Nobody reads the peer: the buffers fill and the write gives up.
  std::string big(8 << 20, 'z');
  auto st = p.hub->Write(big, 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrIOTimeout));
  // Part of the line went out, so the framing is lost: the connection ends.
  auto rest = p.hub->ReadLine(soon());
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(base::Is(rest.error(), ErrEndOfInput));

  // A writer that cannot even get its turn in time writes nothing.
  Pair q;
  std::jthread hog([&] { (void)q.hub->Write(big, 300ms); });
  std::this_thread::sleep_for(50ms);
  auto waited = q.hub->Write("small\n", 50ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), ErrIOTimeout));
}

}  // namespace
}  // namespace ombix::hub
