// The names of running programs ("tasklist"): a scan of /proc on this
// platform, names compared without regard to case. On Windows the tasklist
// program answers, started with a hidden window and without a console
// window; a tasklist that cannot run means that nothing runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace ombix::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The image names of running processes.
  virtual base::Result<std::vector<std::string>> Names() = 0;
  // True when a process of that image name runs (without regard to case).
  virtual bool Running(const std::string& name);
  static ProcessList& Default();
};

// A fixed list, for tests.
class FakeProcessList : public ProcessList {
 public:
  std::vector<std::string> names;
  base::Result<std::vector<std::string>> Names() override { return names; }
};

// The list as the tasklist program gives it, run through procs: Names from
// "tasklist /NH /FO CSV"; Running asks for the one image name
// ("/FI", "IMAGENAME eq " and the name) and finds it, lower-cased and in
// double quotes, in the lower-cased answer. Windows' Default().
class TasklistProcessList : public ProcessList {
 public:
  explicit TasklistProcessList(Processes& procs = Processes::Default()) : procs_(procs) {}
  base::Result<std::vector<std::string>> Names() override;
  bool Running(const std::string& name) override;

 private:
  base::Result<std::string> run(std::vector<std::string> args);
  Processes& procs_;
};

// The image names (first fields) of tasklist's CSV lines without a header.
std::vector<std::string> ParseTasklistCSV(std::string_view out);

}  // namespace ombix::platform
