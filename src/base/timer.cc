#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace ombix::base {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { loop(); }) {}

  std::uint64_t add(SteadyClock::time_point when, std::function<void()> fn) {
    MutexLock l(mu_);
    std::uint64_t id = next_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.NotifyOne();
    return id;
  }

  bool cancel(std::uint64_t id) {
    MutexLock l(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void loop() {
    MutexLock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      // Copy the time: cancel() may erase the entry while this thread waits.
      SteadyClock::time_point when = first->first.first;
      if (when > SteadyClock::now()) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto fn = std::move(first->second);
      queue_.erase(first);
      l.Unlock();
      fn();
      l.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, std::function<void()>> queue_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

TimerThread& timers() {
  // Deliberately never destroyed: deadlines may be pending while the process
  // exits, and the thread must not be joined from a static destructor.
  static TimerThread* t = new TimerThread();
  return *t;
}

}  // namespace

std::uint64_t TimerAt(SteadyClock::time_point when, std::function<void()> fn) {
  return timers().add(when, std::move(fn));
}

bool TimerCancel(std::uint64_t id) { return timers().cancel(id); }

}  // namespace ombix::base
