// A group of long-lived tasks that its owner joins before it goes (the
// hub's connections, the link's session helpers, workers and journal runs,
// the App's tasks for others). Each task is a thread of its own; finished
// tasks are joined whenever a new one starts, so a long-lived group does not
// pile up threads that have ended. Short work that many parties hand over
// goes to a base::Pool instead.
//
// Start may be called from any thread, the group's own tasks included; Wait
// from any thread but never from one of the group's tasks (a task cannot
// join itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace ombix::base {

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

  Mutex mu_;
  CondVar cv_;  // a task moved itself to finished_
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
};

}  // namespace ombix::base
