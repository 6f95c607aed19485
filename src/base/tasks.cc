#include "base/tasks.h"

#include <system_error>
#include <utility>

#include "base/mutex.h"

namespace ombix::base {

bool Tasks::Start(std::function<void()> fn) {
  reap();
  MutexLock l(mu_);
  std::uint64_t id = next_++;
  // The thread moves itself to finished_ as its last step; it takes mu_,
  // which this function holds until the thread is stored, so it always
  // finds its own entry.
  try {
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       MutexLock g(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.NotifyAll();
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Tasks::reap() {
  std::vector<std::thread> done;
  {
    MutexLock l(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void Tasks::Wait() {
  for (;;) {
    std::vector<std::thread> done;
    {
      MutexLock l(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !finished_.empty() || running_.empty(); });
      if (finished_.empty()) return;
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }
}

std::size_t Tasks::Count() {
  MutexLock l(mu_);
  return running_.size() + finished_.size();
}

}  // namespace ombix::base
