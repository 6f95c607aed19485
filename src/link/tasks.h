// Work of the link that arrives from the relay (a request's worker, a call's
// run), on a bounded pool; the link's long-lived tasks run in a base::Tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/mutex.h"
#include "base/pool.h"
#include "base/tasks.h"

namespace ombix::link {

// A bounded pool: at most `workers` jobs run at once and at most
// `queued` wait for their turn. Submit never blocks the reader that hands
// the work over; it refuses (false, the job dropped unrun) when the bound is
// reached or no thread could be started, so that only that request is
// refused. Wait waits until every accepted job has ended and leaves the pool
// open; the destructor waits too, then joins the workers.
//
// Submit and Wait may be called from any thread; Wait never from a job.
class BoundedWork {
 public:
  BoundedWork(std::size_t workers, std::size_t queued) : pool_(workers, queued) {}
  ~BoundedWork() { Wait(); }
  BoundedWork(const BoundedWork&) = delete;
  BoundedWork& operator=(const BoundedWork&) = delete;

  bool Submit(std::function<void()> fn);
  void Wait();

 private:
  base::Mutex mu_;
  base::CondVar idle_;
  std::size_t outstanding_ GUARDED_BY(mu_) = 0;  // accepted and not yet ended
  base::Pool pool_;              // last: closed (its workers joined) first
};

}  // namespace ombix::link
