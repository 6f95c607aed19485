// A set of running tasks that its owner joins: each task is a thread of its
// own, threads that have ended are joined as new ones start, and Join waits
// for all of them, those started meanwhile included. Start may be called
// from any thread, the tasks themselves included; Join only by the owner,
// never from one of the tasks. (Short work that many parties hand over goes
// to a base::Pool instead; these are the long-lived sessions.)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ombix::hub {

class tasks {
 public:
  tasks() = default;
  ~tasks() { Join(); }
  tasks(const tasks&) = delete;
  tasks& operator=(const tasks&) = delete;

  // False when the system refused the thread: fn did not run and never will.
  bool Start(std::function<void()> fn);
  void Join();

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::jthread> running_;
  std::vector<std::uint64_t> ended_;  // tasks whose work has returned
};

}  // namespace ombix::hub
