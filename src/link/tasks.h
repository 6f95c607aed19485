// A group of tasks that its owner joins before it goes: the link's session
// helpers, its workers and the journal's runs. Finished tasks are joined
// whenever a new one starts, so a long-lived group does not pile up threads
// that have ended.
//
// Start and Wait may be called from any thread, but never from one of the
// group's own tasks (a task cannot join itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pool.h"

namespace ombix::link {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a task of its own; false when the system refused the thread
  // (fn did not run and never will).
  bool Start(std::function<void()> fn);
  // Joins every task, also those started while it waits.
  void Wait();
  // Tasks started and not yet joined.
  std::size_t Count();

 private:
  void reap();  // joins the finished ones; called without mu_

  std::mutex mu_;
  std::condition_variable cv_;  // a task moved itself to finished_
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

// Work of the link that arrives from the relay (a request's worker, a call's
// run), on a bounded pool: at most `workers` jobs run at once and at most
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
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;  // accepted and not yet ended
  base::Pool pool_;              // last: closed (its workers joined) first
};

}  // namespace ombix::link
