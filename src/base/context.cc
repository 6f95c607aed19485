/*
 * Builds a tree of cancellable contexts and a way to wait for the first of several events. A child
 * hooks itself to its parent with OnDone and may also set a timer; Cancel, the timer and the
 * parent's end meet in finish(), where the first reason to arrive is kept. finish() then wakes
 * blocked waiters, runs the callbacks, which end the children in turn, and tells the listeners.
 * waitFirst() uses those same two channels: it puts one small wake-up function on each item and on
 * the context, then checks readiness again after each wake-up.
 */
#include "base/context.h"

#include <vector>

#include "base/mutex.h"
#include "base/timer.h"

namespace ombix::base {

Waitable::ListenerId Waitable::AddListener(std::function<void()> fn) {
  MutexLock l(lmu_);
  ListenerId id = next_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void Waitable::RemoveListener(ListenerId id) {
  MutexLock l(lmu_);
  listeners_.erase(id);
}

void Waitable::NotifyListeners() {
  // Listeners are short and never re-enter this waitable, so they run under
  // the lock; that way RemoveListener returning means the listener is idle.
  MutexLock l(lmu_);
  for (auto& [id, fn] : listeners_) fn();
}

ContextPtr Context::Background() {
  // The root is the one context with no parent_, which is how Cancel recognises it.
  static ContextPtr root(new Context());
  return root;
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<SteadyClock::time_point> deadline) {
  ContextPtr c(new Context());
  c->parent_ = parent ? parent : Background();
  auto pd = c->parent_->Deadline();
  // The earlier deadline wins: under a parent with 10 ms left, a child asking for 1 h gets the
  // parent's time. A child that asks for none inherits the parent's too.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  c->deadline_ = deadline;
  // The child owns its parent through parent_, so a strong pointer in the parent's callback would
  // form a cycle and keep the child alive until the parent ends.
  std::weak_ptr<Context> weak = c;
  // With a parent that is already done, the hook runs inside this call and the id is 0; the child
  // is then finished before the timer step below, which is skipped.
  auto hook = c->parent_->OnDone([weak] {
    if (auto self = weak.lock()) {
      auto why = self->parent_->Err();
      self->finish(why ? *why : ErrCancelled);
    }
  });
  {
    // The parent may already run the hook on its own thread, and finish()
    // reads the id: it is published under the lock.
    MutexLock l(c->mu_);
    c->parentHook_ = hook;
  }
  if (deadline && !c->IsDone()) {
    if (*deadline <= SteadyClock::now()) {
      c->finish(ErrDeadlineExceeded);
    } else {
      auto id = TimerAt(*deadline, [weak] {
        if (auto self = weak.lock()) self->finish(ErrDeadlineExceeded);
      });
      // The timer may already have fired on its own thread: the id is
      // published under the lock that finish() reads it under.
      MutexLock l(c->mu_);
      c->timerId_ = id;
    }
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, SteadyClock::time_point deadline) {
  return makeChild(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return makeChild(parent, SteadyClock::now() + timeout);
}

// The ids are copied under the lock and used after it is released, because RemoveOnDone may wait
// for the parent's callbacks on another thread.
Context::~Context() {
  std::uint64_t timer;
  CallbackId hook;
  {
    MutexLock l(mu_);
    timer = timerId_;
    hook = parentHook_;
  }
  if (timer) TimerCancel(timer);
  if (parent_ && hook) parent_->RemoveOnDone(hook);
}

void Context::Cancel() {
  if (!parent_) return;  // the root is never done
  finish(ErrCancelled);
}

void Context::finish(const Error& why) {
  std::map<CallbackId, std::function<void()>> run;
  std::uint64_t timer = 0;
  CallbackId hook = 0;
  {
    MutexLock l(mu_);
    // The first reason stays: a timer firing after Cancel changes nothing and runs no callback
    // twice.
    if (err_) return;
    timer = timerId_;
    hook = parentHook_;
    err_ = why;
    done_.store(true, std::memory_order_release);
    // Callbacks run from this local map without mu_ held, since a child's hook calls Err() on this
    // context, which takes mu_. From here on RemoveOnDone can't find their ids and relies on
    // runningCallbacks_ instead.
    run.swap(callbacks_);
    runningCallbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.NotifyAll();
  if (timer) TimerCancel(timer);
  for (auto& [id, fn] : run) fn();
  NotifyListeners();
  {
    MutexLock l(mu_);
    runningCallbacks_ = false;
  }
  // The earlier notify wakes Wait and WaitUntil; this one wakes RemoveOnDone, which waits for the
  // whole batch to end.
  cv_.NotifyAll();
  // Once done, the parent need not keep our hook.
  if (parent_ && hook && !(parent_->IsDone())) {
    parent_->RemoveOnDone(hook);
  }
}

std::optional<Error> Context::Err() const {
  MutexLock l(mu_);
  return err_;
}

void Context::Wait() const {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return err_.has_value(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

bool Context::WaitUntil(SteadyClock::time_point t) const {
  MutexLock l(mu_);
  return cv_.WaitUntil(mu_, t, [&]() REQUIRES(mu_) { return err_.has_value(); });
}

// Real ids start at 1, so 0 means fn has already run here and there is nothing to remove.
Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (!err_) {
      CallbackId id = nextCallback_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  if (id == 0) return;
  MutexLock l(mu_);
  if (callbacks_.erase(id)) return;
  // A callback may remove itself or a sibling: on the running thread this returns at once, as
  // waiting there would wait for itself.
  if (runningCallbacks_ && runner_ != std::this_thread::get_id()) {
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !runningCallbacks_; });
  }
}

void Signal::Fire() {
  {
    // The flag changes under mu_ so that a thread in WaitFor can't test it, miss the notify and
    // then sleep.
    MutexLock l(mu_);
    if (fired_.exchange(true)) return;
  }
  cv_.NotifyAll();
  NotifyListeners();
}

bool Signal::Wait(const ContextPtr& ctx) { return WaitFirst(ctx, {this}) == 0; }

bool Signal::WaitFor(Duration d) {
  MutexLock l(mu_);
  return cv_.WaitFor(mu_, d, [&]() REQUIRES(mu_) { return fired_.load(); });
}

namespace {

// Returns the index of a ready item, -1 when ctx is done, or -2 when the limit passes. Items are
// looked at before ctx and before the clock, so a ready item wins even with a finished ctx or a
// zero limit.
int waitFirst(const ContextPtr& ctx, std::initializer_list<Waitable*> items,
              std::optional<SteadyClock::time_point> until) {
  struct Shared {
    Mutex mu;
    CondVar cv;
    bool poked GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>();
  auto poke = [shared] {
    MutexLock l(shared->mu);
    shared->poked = true;
    shared->cv.NotifyAll();
  };
  std::vector<std::pair<Waitable*, Waitable::ListenerId>> regs;
  regs.reserve(items.size() + 1);
  // Registration comes before the first readiness check: an item that becomes ready in between
  // leaves poked set, so the wait below doesn't sleep through it.
  for (Waitable* w : items) regs.emplace_back(w, w->AddListener(poke));
  Context::CallbackId ctxHook = 0;
  if (ctx) ctxHook = ctx->OnDone(poke);
  int result = -1;
  for (;;) {
    int i = 0;
    bool found = false;
    for (Waitable* w : items) {
      if (w->Ready()) {
        result = i;
        found = true;
        break;
      }
      ++i;
    }
    if (found) break;
    if (ctx && ctx->IsDone()) {
      result = -1;
      break;
    }
    MutexLock l(shared->mu);
    if (!shared->poked) {
      if (until) {
        if (!shared->cv.WaitUntil(shared->mu, *until, [&]() REQUIRES(shared->mu) { return shared->poked; })) {
          result = -2;
          break;
        }
      } else {
        shared->cv.Wait(shared->mu, [&]() REQUIRES(shared->mu) { return shared->poked; });
      }
    }
    // Cleared before the next look at the items; a poke that comes after this sets it again and is
    // not lost.
    shared->poked = false;
  }
  // The shared lock has been released by now. Holding it here could deadlock with a listener that
  // runs under the waitable's lock and wants the shared one.
  for (auto& [w, id] : regs) w->RemoveListener(id);
  if (ctx) ctx->RemoveOnDone(ctxHook);
  return result;
}

}  // namespace

int WaitFirst(const ContextPtr& ctx, std::initializer_list<Waitable*> items) {
  return waitFirst(ctx, items, std::nullopt);
}

int WaitFirstFor(const ContextPtr& ctx, std::initializer_list<Waitable*> items, Duration limit) {
  return waitFirst(ctx, items, SteadyClock::now() + limit);
}

}  // namespace ombix::base
