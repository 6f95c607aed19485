#include "cmd/linkstate.h"

#include <memory>
#include <mutex>

namespace ombix::cmd {

StateFunc linkStateHook(StateFunc show, std::function<void()> notice) {
  struct Last {
    std::mutex mu;
    std::string state;
  };
  auto last = std::make_shared<Last>();
  return [show = std::move(show), notice = std::move(notice), last](const std::string& state,
                                                                    const std::string& reason) {
    if (show) show(state, reason);
    bool due = false;
    {
      std::lock_guard<std::mutex> l(last->mu);
      due = state == "online" && (last->state == "needs_pairing" || last->state == "unrecognized");
      // Only the states that decide a notice are remembered: a sign-in whose
      // first dial fails passes through "offline" and "connecting" on its way
      // online, and must still give the notice.
      if (state == "needs_pairing" || state == "unrecognized" || state == "online") {
        last->state = state;
      }
    }
    if (due && notice) notice();
  };
}

}  // namespace ombix::cmd
