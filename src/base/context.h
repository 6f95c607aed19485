// Context: cancellation and deadline for a tree of tasks, in the manner of Go's
// context package. A context is shared by pointer; every method may be called
// from any thread. Cancelling a context cancels its children; a child's
// deadline never outlives its parent's.
//
// Also here: the waitable signals the tasks use (a one-shot Signal, a
// one-slot Slot<T> whose sender never blocks) and WaitFirst, which waits for
// the first of several of them or the context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/error.h"

namespace ombix::base {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Something a task can wait on. Listeners run on the thread that makes the
// waitable ready; they must be short and must not block.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  using ListenerId = std::uint64_t;
  ListenerId AddListener(std::function<void()> fn);
  void RemoveListener(ListenerId id);

 protected:
  void NotifyListeners();

 private:
  Mutex lmu_;
  std::map<ListenerId, std::function<void()>> listeners_ GUARDED_BY(lmu_);
  ListenerId next_ GUARDED_BY(lmu_) = 1;
};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public Waitable, public std::enable_shared_from_this<Context> {
 public:
  // The root: never done.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, SteadyClock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; no effect on the root or a done context.
  void Cancel();

  bool Ready() const override { return done_.load(std::memory_order_acquire); }
  bool IsDone() const { return Ready(); }
  // ErrCancelled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  // Blocks until done; WaitFor/WaitUntil return true when done.
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyClock::time_point t) const;

  // Runs fn once when the context is done (at once, on this thread, when it is
  // done already). Used to wake blocked I/O, e.g. shutdown(fd, SHUT_RDWR).
  using CallbackId = std::uint64_t;
  CallbackId OnDone(std::function<void()> fn);
  // Unregisters fn. When fn is running on another thread at that moment, waits
  // for it to return, so the caller may then release what fn uses.
  void RemoveOnDone(CallbackId id);

 private:
  Context() = default;
  void finish(const Error& why);
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<SteadyClock::time_point> deadline);

  ContextPtr parent_;
  CallbackId parentHook_ GUARDED_BY(mu_) = 0;  // set after the parent took the hook
  std::uint64_t timerId_ GUARDED_BY(mu_) = 0;
  std::optional<SteadyClock::time_point> deadline_;
  std::atomic<bool> done_{false};
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::map<CallbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  CallbackId nextCallback_ GUARDED_BY(mu_) = 1;
  bool runningCallbacks_ GUARDED_BY(mu_) = false;
  std::thread::id runner_ GUARDED_BY(mu_);
};

// A one-shot event: Fire once, observed by any number of waiters.
class Signal : public Waitable {
 public:
  void Fire();
  bool Ready() const override { return fired_.load(std::memory_order_acquire); }
  bool Fired() const { return Ready(); }
  // True when fired; false when ctx ended first.
  bool Wait(const ContextPtr& ctx);
  bool WaitFor(Duration d);

 private:
  std::atomic<bool> fired_{false};
  Mutex mu_;
  CondVar cv_;
};

// Waits for the first of items (in order of preference when several are
// ready) or for ctx; returns the index of the ready item, or -1 when ctx is
// done first. A null ctx waits without end.
int WaitFirst(const ContextPtr& ctx, std::initializer_list<Waitable*> items);
// The same with a time limit: -2 when it passes first.
int WaitFirstFor(const ContextPtr& ctx, std::initializer_list<Waitable*> items, Duration limit);

// A one-slot mailbox: Offer never blocks (it drops the value when the slot is
// full), Take waits for a value.
template <typename T>
class Slot : public Waitable {
 public:
  // False when the slot already held a value (the new one is dropped).
  bool Offer(T v) {
    {
      MutexLock l(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
      full_.store(true, std::memory_order_release);
    }
    NotifyListeners();
    return true;
  }
  std::optional<T> TryTake() {
    MutexLock l(mu_);
    std::optional<T> out;
    out.swap(value_);
    full_.store(false, std::memory_order_release);
    return out;
  }
  // A value, or nothing when ctx ends first.
  std::optional<T> Take(const ContextPtr& ctx) {
    for (;;) {
      if (auto v = TryTake()) return v;
      if (WaitFirst(ctx, {this}) < 0) return TryTake();
    }
  }
  bool Ready() const override { return full_.load(std::memory_order_acquire); }

 private:
  Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  std::atomic<bool> full_{false};
};

}  // namespace ombix::base
