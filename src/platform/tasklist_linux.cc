/*
 * Lists the running processes by reading their names from /proc, and makes that scan the default
 * list. Lookups of one name go through the base class's Running.
 */
#include "platform/tasklist.h"

#include <dirent.h>

#include "base/files.h"
#include "base/text.h"

namespace ombix::platform {
namespace {

class ProcScan : public ProcessList {
 public:
  base::Result<std::vector<std::string>> Names() override {
    DIR* d = ::opendir("/proc");
    if (!d) return base::Error("tasklist: cannot read /proc");
    std::vector<std::string> out;
    while (struct dirent* e = ::readdir(d)) {
      std::string pid = e->d_name;
      // Only all-digit entries are processes: "1234" passes, "self" and "meminfo" do not.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto comm = base::ReadFileLimited("/proc/" + pid + "/comm", 4096);
      if (!comm.has_value()) continue;  // the process ended meanwhile
      // The kernel ends comm with a newline, which would spoil the comparison of whole names.
      out.push_back(base::TrimSpace(*comm));
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

ProcessList& ProcessList::Default() {
  static ProcScan scan;
  return scan;
}

}  // namespace ombix::platform
