// Pool: a bounded set of worker threads running submitted work in order of
// arrival. At most `workers` threads run at once (started as work arrives);
// at most `queued` jobs wait for a free worker, so a reader that hands work
// over never blocks on it. Submit and Close may be called from any thread;
// Close must not be called from inside a job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace ombix::base {

class Pool {
 public:
  Pool(std::size_t workers, std::size_t queued);
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn for a worker. False, and fn is dropped unrun, when the pool is
  // closed, when `queued` jobs already wait, or when no worker runs and none
  // could be started (the system refused a thread).
  bool Submit(std::function<void()> fn);

  // Refuses new work, waits until every queued and running job has ended,
  // and joins the workers. Safe to call more than once.
  void Close();

 private:
  void work();

  const std::size_t maxWorkers_;
  const std::size_t maxQueued_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;  // jobs running now
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ombix::base
