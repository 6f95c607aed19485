#include "link/tasks.h"

#include <utility>

namespace ombix::link {

bool BoundedWork::Submit(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++outstanding_;
  }
  bool taken = pool_.Submit([this, fn = std::move(fn)]() mutable {
    {
      // What the job holds goes with it, before Wait may return.
      auto job = std::move(fn);
      job();
    }
    // Notified under the lock: once Wait sees zero, no job touches this.
    std::lock_guard<std::mutex> l(mu_);
    if (--outstanding_ == 0) idle_.notify_all();
  });
  if (!taken) {
    std::lock_guard<std::mutex> l(mu_);
    if (--outstanding_ == 0) idle_.notify_all();
  }
  return taken;
}

void BoundedWork::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return outstanding_ == 0; });
}

}  // namespace ombix::link
