#include "link/tasks.h"

#include <utility>

#include "base/mutex.h"

namespace ombix::link {

bool BoundedWork::Submit(std::function<void()> fn) {
  {
    base::MutexLock l(mu_);
    ++outstanding_;
  }
  bool taken = pool_.Submit([this, fn = std::move(fn)]() mutable {
    {
      // What the job holds goes with it, before Wait may return.
      auto job = std::move(fn);
      job();
    }
    // Notified under the lock: once Wait sees zero, no job touches this.
    base::MutexLock l(mu_);
    if (--outstanding_ == 0) idle_.NotifyAll();
  });
  if (!taken) {
    base::MutexLock l(mu_);
    if (--outstanding_ == 0) idle_.NotifyAll();
  }
  return taken;
}

void BoundedWork::Wait() {
  base::MutexLock l(mu_);
  idle_.Wait(mu_, [this]() REQUIRES(mu_) { return outstanding_ == 0; });
}

}  // namespace ombix::link
