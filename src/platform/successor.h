// Starting a successor copy of the program: detached in a new session (its
// own process group), standard streams on /dev/null, the environment
// inherited with the given entries replacing inherited ones of the same name.
// The started process can be waited for and killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::platform {

class Successor {
 public:
  static base::Result<Successor> Start(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extraEnv);
  pid_t Pid() const { return pid_; }
  // The exit status once the process ended (waiting at most limit), else nothing.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Kill();

 private:
  explicit Successor(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace ombix::platform
