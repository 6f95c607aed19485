#include "base/pool.h"

#include <system_error>

#include "base/mutex.h"

namespace ombix::base {

Pool::Pool(std::size_t workers, std::size_t queued)
    : maxWorkers_(workers == 0 ? 1 : workers), maxQueued_(queued) {}

Pool::~Pool() { Close(); }

bool Pool::Submit(std::function<void()> fn) {
  MutexLock l(mu_);
  if (closed_) return false;
  std::size_t outstanding = queue_.size() + busy_;
  if (outstanding >= maxWorkers_ + maxQueued_) return false;
  if (outstanding >= threads_.size() && threads_.size() < maxWorkers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Out of threads: the workers there are serve the queue; with none,
      // nobody would ever run this job.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(fn));
  cv_.NotifyOne();
  return true;
}

void Pool::work() {
  MutexLock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) return;
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    l.Unlock();
    fn();
    fn = nullptr;  // what the job held goes before the next one starts
    l.Lock();
    --busy_;
  }
}

void Pool::Close() {
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) t.join();
}

}  // namespace ombix::base
