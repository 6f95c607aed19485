/*
 * Ties an updater into the helper's run and owns the threads that drive it. joinUpdater builds the
 * updater and connects it with the agent host and the sign-in, and must come before updaterTasks,
 * which starts the threads on it. Each thread shares ownership of the updater, so it lives until
 * they are done.
 */
#include "cmd/updatejoin.h"

namespace ombix::cmd {
namespace {

class supervisorView : public kxView {
 public:
  explicit supervisorView(std::shared_ptr<kxhost::Supervisor> kx) : kx_(std::move(kx)) {}
  bool Busy() override { return kx_->Busy(); }
  void NotifyUpdatePending(int minutes) override { kx_->NotifyUpdatePending(minutes); }

 private:
  std::shared_ptr<kxhost::Supervisor> kx_;
};

}  // namespace

std::shared_ptr<updater> joinUpdater(std::shared_ptr<app::App> app, const std::shared_ptr<session>& sess,
                                     const std::string& dir, std::function<void()> stop,
                                     const std::shared_ptr<kxhost::Supervisor>& kx,
                                     const std::shared_ptr<std::function<void()>>& notice) {
  std::shared_ptr<updater> up = newUpdater(std::move(app), sess, dir);
  up->stop = std::move(stop);
  if (kx) {
    up->kx = std::make_shared<supervisorView>(kx);
    up->installed = [kx](const std::string& name) {
      if (name == "kx") kx->Poke();
    };
  }
  // The updater already holds the session through its busy check. A strong reference back from the
  // session's callback would make a cycle that frees neither.
  std::weak_ptr<updater> weak = up;
  up->signIns = std::make_shared<base::Slot<bool>>();
  // The coding set-up hears of the sign-in before the loop's check starts,
  // which may install the components it waits for.
  sess->signedIn = [weak, signIns = up->signIns] {
    signIns->Offer(true);
    if (auto u = weak.lock()) u->lookSoon();
  };
  *notice = sess->signedIn;
  return up;
}

updaterTasks::updaterTasks(const std::shared_ptr<updater>& up, const base::ContextPtr& ctx, bool trial) : up_(up) {
  prove_ = std::jthread([up, ctx] { up->Prove(ctx); });
  if (trial) {
    up->log("trial start under the login item: skipping the add-on pass and update checks");
  } else {
    loop_ = std::jthread([up, ctx] { up->Run(ctx); });
    if (up->signIns) coding_ = std::jthread([up, ctx] { up->CodingFirst(ctx, up->signIns); });
  }
}

void updaterTasks::Stop() {
  // The loop can start a switch task until it ends, so the threads are joined before Wait collects
  // those tasks.
  if (prove_.joinable()) prove_.join();
  if (loop_.joinable()) loop_.join();
  if (coding_.joinable()) coding_.join();
  up_->Wait();
}

}  // namespace ombix::cmd
