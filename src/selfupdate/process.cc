/*
 * Starts a program as a separate process and judges whether it came up. start() turns the env
 * entries into a map, launches through platform::Successor and gives back a shared object whose
 * detached thread fires Exited once the process is gone. Watch waits on such a signal, a deadline
 * and the context together and asks the caller's predicate at set moments; StartedBy can serve as
 * that predicate, answering from the saved update record.
 */
#include "selfupdate/process.h"

#include <algorithm>
#include <map>
#include <thread>

#include "platform/successor.h"
#include "selfupdate/state.h"

namespace ombix::selfupdate {
namespace {

class SuccessorProcess : public Process {
 public:
  explicit SuccessorProcess(platform::Successor s) : s_(std::move(s)) {}
  int PID() const override { return s_.Pid(); }
  base::Signal& Exited() override { return exited_; }
  bool Kill() override { return s_.Kill(); }

  // The waiting task holds the process, so it may outlive every caller.
  static void watch(std::shared_ptr<SuccessorProcess> self) {
    std::thread([self] {
      self->s_.WaitExit();
      self->exited_.Fire();
    }).detach();
  }

 private:
  platform::Successor s_;
  base::Signal exited_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> start(const std::string& program, const std::vector<std::string>& env,
                                             const std::vector<std::string>& args, Attributes attrs) {
  (void)attrs;  // one set of attributes serves both here
  std::map<std::string, std::string> extra;
  for (const auto& e : env) {
    // Splits at the first '=', so "OPTS=a=b" gives OPTS the value "a=b". An entry without '=' is
    // skipped, and of two entries with one name the later wins.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    extra[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto s = platform::Successor::Start(program, args, extra);
  if (!s) return s.error();
  auto p = std::make_shared<SuccessorProcess>(std::move(*s));
  SuccessorProcess::watch(p);
  return std::shared_ptr<Process>(p);
}

base::Result<std::shared_ptr<Process>> Start(const std::string& program, const std::vector<std::string>& env,
                                             const std::vector<std::string>& args) {
  return start(program, env, args, Attributes::kDetach);
}

base::Result<std::shared_ptr<Process>> StartTrial(const std::string& program, const std::vector<std::string>& env,
                                                  const std::vector<std::string>& args) {
  return start(program, env, args, Attributes::kTether);
}

const char* String(Verdict v) {
  switch (v) {
    case Verdict::Started:
      return "started";
    case Verdict::ExitedBeforeStarting:
      return "exited before starting";
    case Verdict::NoStartInTime:
      return "did not start in time";
    case Verdict::Abandoned:
      return "abandoned";
  }
  return "abandoned";
}

Verdict Watch(const base::ContextPtr& ctx, const std::function<bool()>& started, base::Waitable& exited,
              base::Duration limit, base::Duration poll) {
  if (started()) return Verdict::Started;
  auto until = base::SteadyClock::now() + limit;
  auto nextTick = base::SteadyClock::now() + poll;
  for (;;) {
    auto now = base::SteadyClock::now();
    // A last look at the limit catches a start that fell between two ticks: with limit 1500ms and
    // poll 1min, no tick comes at all.
    if (now >= until) return started() ? Verdict::Started : Verdict::NoStartInTime;
    auto wake = std::min(until, nextTick);
    int r = base::WaitFirstFor(ctx, {&exited}, std::max<base::Duration>(wake - now, base::Duration::zero()));
    // The copy may have reported and ended since the last look, so the exit alone does not settle
    // the verdict.
    if (r == 0) return started() ? Verdict::Started : Verdict::ExitedBeforeStarting;
    if (r == -1) return Verdict::Abandoned;
    if (base::SteadyClock::now() >= nextTick) {
      // Counted from the last tick rather than from now, so the time started() takes does not
      // shift the later ticks.
      nextTick += poll;
      if (base::SteadyClock::now() < until && started()) return Verdict::Started;
    }
  }
}

// The pid must match too: a record of the same version left by another process does not count.
bool StartedBy(const std::string& dir, const std::string& version, std::int64_t pid) {
  State s = LoadState(dir);
  return s.To == version && s.PID == pid && (s.Status == "started" || s.Status == "ok");
}

}  // namespace ombix::selfupdate
