// The program's lock, its scoped holder and its condition variable, with
// Clang's thread-safety attributes so that the compiler checks which data a
// lock guards (GUARDED_BY), which functions must be called with it held
// (REQUIRES) or without it (EXCLUDES). g++ ignores the attributes; the clang
// build turns -Wthread-safety into errors. Any thread may use them.
//
// A wait's condition reads guarded data, so it says that it runs under the
// lock:
//   MutexLock l(mu_);
//   cv_.Wait(mu_, [&]() REQUIRES(mu_) { return ready_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define OMBIX_TSA(x) __attribute__((x))
#else
#define OMBIX_TSA(x)
#endif

#define CAPABILITY(x) OMBIX_TSA(capability(x))
#define SCOPED_CAPABILITY OMBIX_TSA(scoped_lockable)
#define GUARDED_BY(x) OMBIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OMBIX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OMBIX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OMBIX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OMBIX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OMBIX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OMBIX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OMBIX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OMBIX_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OMBIX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) OMBIX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OMBIX_TSA(no_thread_safety_analysis)

namespace ombix::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (checked by nothing).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction; Unlock and Lock let go of it
// and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits for a change that another thread makes under the same Mutex. Every
// wait may end spuriously: wait in a loop over the condition.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when the deadline passed.
  template <typename Clock, typename Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool timedOut = cv_.wait_until(l, deadline) == std::cv_status::timeout;
    l.release();
    return !timedOut;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }

  // Waits until pred() holds; pred runs with mu held.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l, std::move(pred));
    l.release();
  }
  // Waits until pred() holds or the deadline passes; pred() at the end.
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_until(l, deadline, std::move(pred));
    l.release();
    return ok;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_for(l, d, std::move(pred));
    l.release();
    return ok;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ombix::base
