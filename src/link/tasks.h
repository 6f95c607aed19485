// A group of tasks that its owner joins before it goes: the link's session
// helpers, its workers and the journal's runs. Finished tasks are joined
// whenever a new one starts, so a long-lived group does not pile up threads
// that have ended.
//
// Start and Wait may be called from any thread, but never from one of the
// group's own tasks (a task cannot join itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ombix::link {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a task of its own.
  void Start(std::function<void()> fn);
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

}  // namespace ombix::link
