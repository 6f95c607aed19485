#include "platform/process.h"

#include <cstring>
#include <set>

#include "base/text.h"

namespace ombix::platform {

std::optional<base::Error> Outcome::Failure() const {
  if (Stopped) return base::Error::Wrap("stopped", *Stopped);
  if (Signal != 0) {
#if defined(_WIN32)
    // Only the end of a run's job, which this layer itself brings about,
    // shows as a signal there.
    const char* name = Signal == 9 ? "killed" : nullptr;
#else
    const char* name = ::strsignal(Signal);
#endif
    return base::Error("signal: " + (name ? base::ToLowerASCII(name) : std::to_string(Signal)));
  }
  if (ExitCode != 0) return base::Error(fmt::format("exit status {}", ExitCode));
  return std::nullopt;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
#if defined(_WIN32)
    // Windows compares environment names without regard to case, and of
    // two entries "Path" and "PATH" a child reads the first.
    name = base::ToLowerASCII(name);
#endif
    return name;
  };
  std::set<std::string> names;
  for (const auto& e : extra) names.insert(nameOf(e));
  std::vector<std::string> out;
  out.reserve(env.size() + extra.size());
  for (auto& e : env) {
    if (!names.count(nameOf(e))) out.push_back(std::move(e));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

base::Result<Outcome> FakeProcesses::Run(const base::ContextPtr& ctx, const Command& cmd) {
  {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(cmd);
  }
  if (!handler_) {
    Outcome ok;
    ok.ExitCode = 0;
    return ok;
  }
  return handler_(ctx, cmd);
}

std::vector<Command> FakeProcesses::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

}  // namespace ombix::platform
