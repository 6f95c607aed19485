// Line framing, whole-line writes and the lending of the reader's role of a
// line connection.
#include "base/lineconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ombix::base {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    net::Socket s[2];
    EXPECT_EQ(net::StreamPair(s), 0);
    hub = std::make_shared<LineConn>(s[0]);
    peer = std::make_shared<LineConn>(s[1]);
  }
  std::shared_ptr<LineConn> hub, peer;
};

std::optional<base::SteadyClock::time_point> soon() { return base::SteadyClock::now() + 5s; }

TEST(LineConn, LinesAndTheirEnds) {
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

TEST(LineConn, OverlongLines) {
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

TEST(LineConn, ReadDeadlineAndShutdown) {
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

TEST(LineConn, WritersNeverInterleave) {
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

TEST(LineConn, StuckWriteTimesOutAndAHalfLineEndsTheConnection) {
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


// The reader's role with everything read so far passes to a borrower while
// the reader waits for bytes, and back: a line the borrower began after its
// time-out is finished by the reader.
TEST(LineConn, BorrowerTakesTheRoleWithTheBufferAndGivesItBack) {
  Pair p;
  std::optional<Result<std::string>> readerGot;
  std::jthread reader([&] { readerGot = p.hub->ReadLine(std::nullopt); });
  std::this_thread::sleep_for(20ms);  // let the reader block for bytes
  {
    auto lease = p.hub->Borrow(Context::Background(), soon());
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(p.peer->Write("mine\nhalf", 1s));
    auto mine = lease->ReadLine(soon());
    ASSERT_TRUE(mine.has_value()) << mine.error().Text();
    EXPECT_EQ(*mine, "mine");
    auto cut = lease->ReadLine(SteadyClock::now() + 50ms);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(Is(cut.error(), ErrIOTimeout));
    EXPECT_FALSE(readerGot.has_value());  // the reader waits for its role
  }
  ASSERT_TRUE(p.peer->Write(" and the rest\n", 1s));
  reader.join();
  ASSERT_TRUE(readerGot->has_value()) << readerGot->error().Text();
  EXPECT_EQ(**readerGot, "half and the rest");
}

// A borrower's context ends its wait without ending the connection; a
// borrower that cannot get the role in time or whose context has ended
// gets nothing; a shutdown ends the borrower's read and then the reader's.
TEST(LineConn, BorrowerEndsByContextDeadlineAndShutdown) {
  Pair p;
  std::optional<Result<std::string>> readerGot;
  std::jthread reader([&] { readerGot = p.hub->ReadLine(std::nullopt); });

  auto ctx = Context::WithCancel(Context::Background());
  auto lease = p.hub->Borrow(ctx, soon());
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(p.peer->Write("begun", 1s));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto cancelled = lease->ReadLine(std::nullopt);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled)) << cancelled.error().Text();

  // The role is still lent: another borrower waits for it in vain.
  auto late = p.hub->Borrow(Context::Background(), SteadyClock::now() + 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrIOTimeout));
  auto done = p.hub->Borrow(ctx, soon());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(Is(done.error(), ErrCancelled));

  std::optional<Result<LineConn::Lease>> second;
  std::jthread borrower([&] { second.emplace(p.hub->Borrow(Context::Background(), soon())); });
  std::this_thread::sleep_for(20ms);
  {
    auto other = std::move(*lease);  // a lease moves with its role
  }
  borrower.join();
  ASSERT_TRUE(second->has_value()) << second->error().Text();
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.hub->Shutdown();
  });
  auto rest = (*second)->ReadLine(std::nullopt);
  ASSERT_TRUE(rest.has_value());  // the peer's last line, cut by the shutdown
  EXPECT_EQ(*rest, "begun");
  auto end = (*second)->ReadLine(std::nullopt);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrEndOfInput));
  second.reset();
  reader.join();
  ASSERT_FALSE(readerGot->has_value());
  EXPECT_TRUE(Is(readerGot->error(), ErrEndOfInput));
}

// Borrowers and the reader take lines off one stream at once, the role
// passing back and forth while lines arrive: every line is read exactly
// once, and each reader sees its lines in the order sent.
TEST(LineConn, EveryLineIsReadOnceWhileTheRolePasses) {
  Pair p;
  constexpr int kLines = 20000;
  // Lines in bursts of a few to a write, with pauses, so that the role
  // often passes with lines left in the buffer and while the reader waits.
  std::jthread writer([&] {
    for (int i = 0; i < kLines;) {
      std::string burst;
      for (int end = std::min(kLines, i + 1 + i % 7); i < end; ++i) burst += std::to_string(i) + "\n";
      ASSERT_TRUE(p.peer->Write(burst, 5s));
      if (i % 5 == 0) std::this_thread::sleep_for(50us);
    }
    p.peer->Shutdown();
  });
  auto readAll = [&](std::vector<int>& got, bool borrow) {
    for (;;) {
      Result<std::string> line = Error("none");
      if (borrow) {
        auto lease = p.hub->Borrow(Context::Background(), soon());
        ASSERT_TRUE(lease.has_value()) << lease.error().Text();
        line = lease->ReadLine(soon());
      } else {
        line = p.hub->ReadLine(soon());
      }
      if (!line.has_value()) {
        EXPECT_TRUE(Is(line.error(), ErrEndOfInput)) << line.error().Text();
        return;
      }
      got.push_back(std::stoi(*line));
    }
  };
  std::vector<int> byReader, byFirst, bySecond;
  {
    std::jthread reader([&] { readAll(byReader, false); });
    std::jthread first([&] { readAll(byFirst, true); });
    std::jthread second([&] { readAll(bySecond, true); });
  }
  std::vector<int> all;
  for (auto* got : {&byReader, &byFirst, &bySecond}) {
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
    all.insert(all.end(), got->begin(), got->end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(byFirst.empty() && bySecond.empty()) << "no line was read by a borrower";
}

}  // namespace
}  // namespace ombix::base
