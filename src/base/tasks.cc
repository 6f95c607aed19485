#include "base/tasks.h"

#include <system_error>
#include <utility>

namespace ombix::base {

bool Tasks::Start(std::function<void()> fn) {
  reap();
  std::lock_guard<std::mutex> l(mu_);
  std::uint64_t id = next_++;
  // The thread moves itself to finished_ as its last step; it takes mu_,
  // which this function holds until the thread is stored, so it always
  // finds its own entry.
  try {
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard<std::mutex> g(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.notify_all();
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Tasks::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void Tasks::Wait() {
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return !finished_.empty() || running_.empty(); });
      if (finished_.empty()) return;
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }
}

std::size_t Tasks::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return running_.size() + finished_.size();
}

}  // namespace ombix::base
