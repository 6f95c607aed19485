// The names of running programs ("tasklist"): a scan of /proc on this
// platform, names compared without regard to case.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The image names of running processes.
  virtual base::Result<std::vector<std::string>> Names() = 0;
  // True when a process of that image name runs (without regard to case).
  bool Running(const std::string& name);
  static ProcessList& Default();
};

// A fixed list, for tests.
class FakeProcessList : public ProcessList {
 public:
  std::vector<std::string> names;
  base::Result<std::vector<std::string>> Names() override { return names; }
};

}  // namespace ombix::platform
