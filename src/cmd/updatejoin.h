// The updater's places in the helper's run: built once the App and the
// session stand, joined to the run's stop, the agent host and the sign-in
// notice; its proof and loop as tasks of the run; its restart at the end.
// Called on the start-up's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/context.h"
#include "cmd/session.h"
#include "cmd/updater.h"
#include "kxhost/supervisor.h"

namespace ombix::cmd {

// newUpdater for the run, with stop as its stop, the supervisor as its
// agent view (and told when "kx" was installed), and the session's sign-in
// callback (which the link-state hook calls through notice) waking its loop
// and the coding set-up.
std::shared_ptr<updater> joinUpdater(std::shared_ptr<app::App> app, const std::shared_ptr<session>& sess,
                                     const std::string& dir, std::function<void()> stop,
                                     const std::shared_ptr<kxhost::Supervisor>& kx,
                                     const std::shared_ptr<std::function<void()>>& notice);

// The updater's tasks of one run: the proof of a new version in every run,
// the update loop and the first set-up of the coding tools unless this is a
// trial start. Joined by Stop.
class updaterTasks {
 public:
  updaterTasks(const std::shared_ptr<updater>& up, const base::ContextPtr& ctx, bool trial);
  // Waits for the tasks and any switch task (the run's context has ended).
  void Stop();

 private:
  std::shared_ptr<updater> up_;
  std::jthread prove_, loop_, coding_;
};

}  // namespace ombix::cmd
