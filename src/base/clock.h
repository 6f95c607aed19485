// Time and randomness, injected where timings and random choices are tested.
// Clock::Real() and Random::Secure() serve the program; FakeClock and
// SeededRandom serve tests. All are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"

namespace ombix::base {

using WallClock = std::chrono::system_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallClock::time_point Now() = 0;
  virtual SteadyClock::time_point Steady() = 0;
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const ContextPtr& ctx, Duration d) = 0;
  static Clock& Real();
};

// A clock that moves only when told. Sleep registers its wake time under the
// same lock that records it, so a test that saw a sleep begin can Advance
// past it safely; WaitForSleepers and WaitSleep let a test wait until the
// code under test sleeps.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallClock::time_point start = WallClock::time_point(std::chrono::seconds(1767225600)));
  // Sleeps of exactly ignore (a ping interval) are left out of Sleeps, Count,
  // WaitSleep and Sleeping; WaitIgnored counts them.
  explicit FakeClock(Duration ignore);
  WallClock::time_point Now() override;
  SteadyClock::time_point Steady() override;
  bool Sleep(const ContextPtr& ctx, Duration d) override;
  void Advance(Duration d);
  // Moves the wall clock alone, as a computer that slept: no sleeper wakes
  // and the steady time stays.
  void JumpWall(Duration d);
  // Blocks until at least n sleepers wait (or limit passes); returns the count.
  int WaitForSleepers(int n, Duration limit = std::chrono::seconds(10));
  // The durations of sleeps begun so far, in order.
  std::vector<Duration> Sleeps();
  // The duration of the n-th sleep (from 1), waiting until it has begun;
  // nothing when limit passes first.
  std::optional<Duration> WaitSleep(std::size_t n, Duration limit = std::chrono::seconds(10));
  // Sleeps begun so far.
  std::size_t Count();
  // Sleeps that have not ended.
  int Sleeping();
  // Waits until n sleeps of the ignored length have begun.
  bool WaitIgnored(std::size_t n, Duration limit = std::chrono::seconds(10));

 private:
  Mutex mu_;
  CondVar cv_;
  Duration elapsed_ GUARDED_BY(mu_){0};
  Duration jumped_ GUARDED_BY(mu_){0};
  WallClock::time_point start_;
  std::optional<Duration> ignore_;
  int sleepers_ GUARDED_BY(mu_) = 0;  // every sleep, ignored ones too
  int sleeping_ GUARDED_BY(mu_) = 0;  // counted sleeps only
  std::size_t ignored_ GUARDED_BY(mu_) = 0;
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void Fill(std::span<std::uint8_t> out) = 0;
  std::uint64_t Uint64();
  // Uniform in [0, 1).
  double Float64();
  // Uniform in [0, n); n > 0.
  std::uint64_t Below(std::uint64_t n);
  // n random bytes as lower-case hexadecimal (2n characters).
  std::string Hex(std::size_t n);
  // The operating system's cryptographic source.
  static Random& Secure();
};

// Deterministic bytes from a seed, for tests.
class SeededRandom : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : gen_(seed) {}
  void Fill(std::span<std::uint8_t> out) override;

 private:
  Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

}  // namespace ombix::base
