#include "hub/tasks.h"

#include <system_error>

namespace ombix::hub {

bool tasks::Start(std::function<void()> fn) {
  // Threads that have ended, joined once the lock is given back (their work
  // has returned, so joining them is quick).
  std::vector<std::jthread> done;
  std::lock_guard<std::mutex> l(mu_);
  for (auto id : ended_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;  // already joined by Join
    done.push_back(std::move(it->second));
    running_.erase(it);
  }
  ended_.clear();
  std::uint64_t id = next_++;
  // The lock is held until the thread is in the map, so its end (which takes
  // the lock) is always recorded against an entry that exists.
  std::jthread t;
  try {
    t = std::jthread([this, id, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(mu_);
      ended_.push_back(id);
    });
  } catch (const std::system_error&) {
    return false;  // out of threads or address space for a stack
  }
  running_.emplace(id, std::move(t));
  return true;
}

void tasks::Join() {
  for (;;) {
    std::map<std::uint64_t, std::jthread> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (running_.empty()) {
        ended_.clear();
        return;
      }
      all.swap(running_);
    }
    // Leaving the scope joins the threads; tasks they start meanwhile are
    // picked up by the next round.
  }
}

}  // namespace ombix::hub
