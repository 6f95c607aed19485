// Starting a successor copy of the program and watching whether it comes up.
// A Process is shared: a task of its own waits for the copy to end and fires
// Exited; Kill may be called from any thread. Watch blocks its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombix::selfupdate {

class Process {
 public:
  virtual ~Process() = default;
  virtual int PID() const = 0;
  // Fires once, when the process has ended.
  virtual base::Signal& Exited() = 0;
  // Ends the process at once; false when it had ended already (nothing is
  // signalled then). Wait on Exited when it must be gone.
  virtual bool Kill() = 0;
};

// The process attributes of a start. On this platform both sets are the
// same (a new session, no terminal, standard streams on /dev/null): a copy
// started either way outlives this process.
enum class Attributes { kDetach, kTether };

// Starts program with args; its environment is this one with env entries
// ("NAME=value") added, an added entry replacing an inherited one.
base::Result<std::shared_ptr<Process>> start(const std::string& program, const std::vector<std::string>& env,
                                             const std::vector<std::string>& args, Attributes attrs);
base::Result<std::shared_ptr<Process>> Start(const std::string& program, const std::vector<std::string>& env,
                                             const std::vector<std::string>& args);
base::Result<std::shared_ptr<Process>> StartTrial(const std::string& program, const std::vector<std::string>& env,
                                                  const std::vector<std::string>& args);

enum class Verdict { Started = 0, ExitedBeforeStarting = 1, NoStartInTime = 2, Abandoned = 3 };
const char* String(Verdict v);

// Watches a started copy: started() asked at once, at every poll, at the
// end of limit and when exited fires.
Verdict Watch(const base::ContextPtr& ctx, const std::function<bool()>& started, base::Waitable& exited,
              base::Duration limit, base::Duration poll);

// The started test of the watchers: "update.json" in dir names version as
// "to", pid as "pid", and the status "started" or "ok".
bool StartedBy(const std::string& dir, const std::string& version, std::int64_t pid);

}  // namespace ombix::selfupdate
