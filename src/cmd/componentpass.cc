/*
 * Runs one pass over the installable components and turns its outcome into a retry delay and a
 * tray line. A pass surveys the manifest, installs what is pending one by one while collecting
 * failures, then runs the coding steps. The failure names, count and last component line are
 * shared state under mu, and show is called after that lock is released. A pass asked for by the
 * page takes the same installing path but skips this bookkeeping.
 */
#include "cmd/componentpass.h"

#include <fmt/format.h>

#include "cmd/updater.h"
#include "coding/runner.h"
#include "selfupdate/timing.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::cmd {

base::Error componentsFailed::Err() const {
  return base::Error::Typed(fmt::format("{} component(s) did not install", what.size()), *this);
}

bool componentsFailed::Is(const base::Error& target) const {
  for (const base::Error& e : errs) {
    if (base::Is(e, target)) return true;
  }
  return false;
}

// The delay matters just when retry is true. 15 minutes gives "in 15 minutes", and one hour or
// more gives "in an hour".
std::string componentLine(const std::vector<std::string>& what, base::Duration delay, bool retry) {
  std::string start = "Could not install " + fmt::format("{}", fmt::join(what, ", ")) + " · نصب نشد.\u200F";
  if (!retry) return start + " Ombix tries again in a few hours.";
  if (delay >= std::chrono::hours(1)) return start + " Trying again in an hour.";
  return fmt::format("{} Trying again in {} minutes.", start,
                     std::chrono::duration_cast<std::chrono::minutes>(delay).count());
}

components::Store updater::componentStore() {
  components::Store s = components::In(dir);
  // The callback captures this, so the returned store must not outlive the updater.
  s.Removed = [this](const std::string& name, const std::string& v) { log(fmt::format("removed {} {}", name, v)); };
  return s;
}

std::optional<base::Error> updater::installComponents(const base::ContextPtr& parent, const update::Fetcher& fetcher,
                                                      const std::string& updateBase, std::string_view pub,
                                                      const std::string& platformKey) {
  // One limit covers the whole pass, including the coding steps that receive this context.
  auto ctx = base::Context::WithTimeout(parent, selfupdate::kComponentPassLimit);
  struct ender {
    base::ContextPtr c;
    // Cancels the pass's context on each way out, also the early return after a failed survey.
    ~ender() { c->Cancel(); }
  } ending{ctx};

  const components::Store store = componentStore();
  auto surveyed = components::Survey(ctx, fetcher, updateBase, pub, platformKey, store);
  // Without a survey the pass ends here, before the coding steps, and no component is named as
  // failed.
  if (!surveyed) return base::Wrapf(surveyed.error(), "could not check components");

  componentsFailed failed;
  for (const components::Pending& p : surveyed->ToInstall) {
    auto done = store.Install(ctx, fetcher, p);
    if (!done) {
      log(fmt::format("could not install {} {}: {}", p.Name, p.Version, done.error().Text()));
      failed.what.push_back(p.Name + " " + p.Version);
      failed.errs.push_back(done.error());
      continue;
    }
    // A false result means that this call installed nothing, so there is nothing to log or
    // announce.
    if (!*done) continue;
    log(fmt::format("installed {} {}", p.Name, p.Version));
    if (installed) installed(p.Name);
    // A new setup tool refreshes at once, even within the day. A success records the time, so the
    // check at the end of the pass does not refresh again.
    if (p.Name == "ombix-setup") refreshCoding(ctx, store.Dir);
  }

  // The coding set-up depends on what is installed, not on what this pass
  // did: it runs whatever failed.
  setUpCodingFirst(ctx, store.Dir);
  setUpKx(ctx, store.Dir);
  if (codingDue()) refreshCoding(ctx, store.Dir);

  if (!failed.what.empty()) return failed.Err();
  return std::nullopt;
}

// Leaves the tray line and the failure count alone, which lets pageUpdate use it without
// disturbing the loop's retries.
std::optional<base::Error> updater::updateComponentsErr(const base::ContextPtr& ctx) {
  auto pub = update::ParseKey(key);
  if (!pub) return pub.error();
  return installComponents(ctx, fetch ? fetch : update::HTTPFetcher(), address(), *pub, update::PlatformKey());
}

std::pair<base::Duration, bool> updater::updateComponents(const base::ContextPtr& ctx) {
  auto err = updateComponentsErr(ctx);
  if (err) log(err->Text());
  return componentsLooked(err);
}

// Decides when to try again and what the tray shows. With waits of 5, 15 and 60 minutes, the first
// three transient component failures get those delays, and the fourth gets no early retry.
std::pair<base::Duration, bool> updater::componentsLooked(const std::optional<base::Error>& err) {
  if (!err) {
    dropComponentLine();
    return {base::Duration{0}, false};
  }
  const componentsFailed* failed = base::As<componentsFailed>(*err);
  bool isTransient = false;
  if (failed) {
    // One transient error among several is enough for an early retry.
    for (const base::Error& e : failed->errs) isTransient = isTransient || transient(e);
  } else {
    isTransient = transient(*err);
  }

  base::Duration delay{0};
  bool retry = false;
  std::string shown;
  bool show_ = false;
  {
    std::lock_guard<std::mutex> g(mu);
    // The count before this failure is the index of the wait: 0 picks the first.
    const int count = compFails;
    const bool remembered = !compWhat.empty();
    if (failed) {
      compWhat = failed->what;
      ++compFails;
    }
    const auto& waits = selfupdate::ComponentRetry();
    // A failed survey retries early when an earlier component failure is remembered. It leaves the
    // count alone, so the same wait is used again next time.
    if (isTransient && (failed || remembered) && count >= 0 && count < static_cast<int>(waits.size())) {
      delay = waits[static_cast<std::size_t>(count)];
      retry = true;
    }
    // A line of the program's own update stays: only an empty line or the
    // component line is replaced.
    if (!compWhat.empty() && (line.empty() || line == compLine)) {
      compLine = componentLine(compWhat, delay, retry);
      line = compLine;
      shown = line;
      show_ = true;
    }
  }
  if (show_) show(shown);
  return {delay, retry};
}

// Forgets the names and the count in any case, but empties the tray line just when it still is the
// component line.
void updater::dropComponentLine() {
  bool cleared = false;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!compLine.empty() && line == compLine) {
      line.clear();
      cleared = true;
    }
    compLine.clear();
    compFails = 0;
    compWhat.clear();
  }
  if (cleared) show("");
}

std::optional<base::Error> updater::pageUpdate(const base::ContextPtr& ctx) {
  // Tested before the key is parsed or the manifest fetched, so nothing goes over the network
  // while updates are off.
  if (!AutoOn()) return coding::ErrUpdatesOff;
  return updateComponentsErr(ctx);
}

}  // namespace ombix::cmd
