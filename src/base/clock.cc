/*
 * Supplies the real and the fake clock and the random sources. FakeClock's time is a counter that
 * Advance moves; its sleepers and the tests waiting for them share one lock and one condition
 * variable, so each change wakes all of them to test their own condition again. The number helpers
 * of Random draw their bytes through the virtual Fill, so a seeded source makes their results
 * repeatable.
 */
#include "base/clock.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <thread>

#include "base/mutex.h"

namespace ombix::base {
namespace {

class RealClock : public Clock {
 public:
  WallClock::time_point Now() override { return WallClock::now(); }
  SteadyClock::time_point Steady() override { return SteadyClock::now(); }
  bool Sleep(const ContextPtr& ctx, Duration d) override {
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx->WaitFor(d);
  }
};

class SecureRandom : public Random {
 public:
  void Fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      // Without randomness no token or key can be made safely.
      std::abort();
    }
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(WallClock::time_point start) : start_(start) {}

FakeClock::FakeClock(Duration ignore) : FakeClock() { ignore_ = ignore; }

WallClock::time_point FakeClock::Now() {
  MutexLock l(mu_);
  return start_ + std::chrono::duration_cast<WallClock::duration>(elapsed_ + jumped_);
}

void FakeClock::JumpWall(Duration d) {
  MutexLock l(mu_);
  jumped_ += d;
}

SteadyClock::time_point FakeClock::Steady() {
  MutexLock l(mu_);
  return SteadyClock::time_point(elapsed_);
}

bool FakeClock::Sleep(const ContextPtr& ctx, Duration d) {
  MutexLock l(mu_);
  Duration wake = elapsed_ + d;
  // With no ignored length set, the comparison with the empty optional is true and the sleep is
  // counted.
  bool counted = d != ignore_;
  if (counted) {
    sleeps_.push_back(d);
    ++sleeping_;
  } else {
    ++ignored_;
  }
  ++sleepers_;
  cv_.NotifyAll();
  Context::CallbackId hook = 0;
  if (ctx) {
    // The callback takes mu_ itself, so the lock is let go while it is registered. An Advance in
    // this gap is not lost: wake is already fixed and the wait tests elapsed_ first.
    l.Unlock();
    hook = ctx->OnDone([this] {
      MutexLock g(mu_);
      cv_.NotifyAll();
    });
    l.Lock();
  }
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return elapsed_ >= wake || (ctx && ctx->IsDone()); });
  --sleepers_;
  if (counted) --sleeping_;
  // When the time was reached and the context has ended too, the sleep counts as completed.
  bool slept = elapsed_ >= wake;
  cv_.NotifyAll();
  // The hook refers to this clock and is removed before returning, without the lock that a
  // callback running just then would need.
  l.Unlock();
  if (ctx) ctx->RemoveOnDone(hook);
  return slept;
}

void FakeClock::Advance(Duration d) {
  MutexLock l(mu_);
  elapsed_ += d;
  cv_.NotifyAll();
}

int FakeClock::WaitForSleepers(int n, Duration limit) {
  MutexLock l(mu_);
  cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return sleepers_ >= n; });
  return sleepers_;
}

std::vector<Duration> FakeClock::Sleeps() {
  MutexLock l(mu_);
  return sleeps_;
}

std::optional<Duration> FakeClock::WaitSleep(std::size_t n, Duration limit) {
  MutexLock l(mu_);
  if (!cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return sleeps_.size() >= n; })) return std::nullopt;
  return sleeps_[n - 1];
}

std::size_t FakeClock::Count() {
  MutexLock l(mu_);
  return sleeps_.size();
}

int FakeClock::Sleeping() {
  MutexLock l(mu_);
  return sleeping_;
}

bool FakeClock::WaitIgnored(std::size_t n, Duration limit) {
  MutexLock l(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return ignored_ >= n; });
}

std::uint64_t Random::Uint64() {
  std::uint8_t b[8];
  Fill(b);
  std::uint64_t v = 0;
  // The first byte ends up highest: six zero bytes, then 1 and 2, give 258.
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Keeps 53 bits, the precision of a double, so the largest result is (2^53 - 1) / 2^53, still
// below 1.
double Random::Float64() { return static_cast<double>(Uint64() >> 11) / static_cast<double>(1ULL << 53); }

std::uint64_t Random::Below(std::uint64_t n) {
  // Rejection sampling keeps the result uniform.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // limit is a multiple of n. For n = 10 the maximum ends in 5, so the top six values are drawn
  // again.
  for (;;) {
    std::uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

std::string Random::Hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> b(n);
  Fill(b);
  std::string out;
  out.reserve(2 * n);
  for (std::uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

Random& Random::Secure() {
  static SecureRandom r;
  return r;
}

void SeededRandom::Fill(std::span<std::uint8_t> out) {
  MutexLock l(mu_);
  // One draw per byte, so two fills of 4 bytes give the same sequence as one of 8.
  for (auto& b : out) b = static_cast<std::uint8_t>(gen_() >> 56);
}

}  // namespace ombix::base
