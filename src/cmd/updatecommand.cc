/*
 * Runs the update command: it looks for a newer app release, downloads it when asked, and installs
 * new component packs, reporting on a stream as it goes. updateCommand turns the arguments into
 * switches, runUpdate gathers the real folder, channel, key and addresses, and doUpdate runs
 * checkApp and then checkComponents with all of these passed in. The app is at most downloaded
 * here, while components are also installed. Downloads under both checks report through a
 * downloadNotes that the context carries.
 */
#include "cmd/updatecommand.h"

#include <fmt/format.h>

#include <iostream>
#include <ostream>

#include "base/text.h"
#include "cmd/procenv.h"
#include "cmd/relay.h"
#include "coding/launcher.h"
#include "coding/runner.h"
#include "ombix/version.h"
#include "platform/knownfolders.h"
#include "prefs/prefs.h"
#include "selfupdate/downloads.h"
#include "selfupdate/log.h"
#include "selfupdate/markers.h"
#include "selfupdate/state.h"
#include "selfupdate/timing.h"
#include "store/folders.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMB = 1048576;

// A line of the update log in the helper's form.
void appendLog(const std::string& dir, const std::string& message) {
  selfupdate::AppendLog(dir, fmt::format("[{} pid {}] {}", kVersion, processID(), message));
}

downloadNotes notesFor(std::ostream& out, std::string label) {
  // Kept as a pointer, so the stream must outlive the notes.
  downloadNotes n;
  n.out = &out;
  n.label = std::move(label);
  n.now = [] { return base::Clock::Real().Steady(); };
  return n;
}

// A context that carries notes' report for the download under it.
base::ContextPtr withNotes(const base::ContextPtr& ctx, const std::shared_ptr<downloadNotes>& notes) {
  // The callback holds its own share of notes, so they live as long as the callback does.
  return update::WithProgress(ctx, [notes](std::int64_t done, std::int64_t total) { notes->report(done, total); });
}

// installKxLauncher for the command: 1 when it failed, said on out.
int launcher(const components::Store& store, std::ostream& out) {
  auto r = installKxLauncher(store);
  if (r) return 0;
  out << fmt::format("kx command not rewritten: {}\n", r.error().Text()) << std::flush;
  return 1;
}

}  // namespace

// Rounds up, so that 1 byte gives 1 MB and 1048577 bytes give 2 MB; zero and negative sizes give 0
// MB.
std::string megabytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 MB";
  return fmt::format("{} MB", (bytes + kMB - 1) / kMB);
}

std::string waitText(base::Duration d) {
  // Despite its name this holds milliseconds; the next line rounds them to the nearest second.
  const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const std::int64_t s = (secs + 500) / 1000;
  // The switch to minutes comes after rounding: 89499 ms gives 89 s, while 89500 ms becomes 90 and
  // gives (90 + 30) / 60 = 2 min. Waits that round to zero are shown as 1 s.
  if (s >= 90) return fmt::format("{} min", (s + 30) / 60);
  return fmt::format("{} s", std::max<std::int64_t>(s, 1));
}

// The first call only starts the timing and prints nothing; after that a call prints only when at
// least every has passed since the last line. The rate is the average since the first call. For
// example, 5 of 10 MB after 2 s prints 50%, 2.5 MB/s and about 2 s left.
void downloadNotes::report(std::int64_t done, std::int64_t total) {
  const auto t = now();
  if (!start) {
    start = last = t;
    return;
  }
  if (t - *last < every) return;
  last = t;
  const double elapsed = std::chrono::duration<double>(t - *start).count();
  // Below one second the average says little, and at zero it would divide by zero; a rate of 0
  // leaves out both the speed and the time left.
  const double rate = elapsed < 1.0 ? 0.0 : static_cast<double>(done) / elapsed;
  std::string line;
  // Without a known total there is no percentage to give, and this branch also keeps the division
  // below away from zero.
  if (total <= 0) {
    line = fmt::format("  {}: {} so far", label, megabytes(done));
  } else {
    // done is rounded down and total up, so a megabyte counts as arrived only when it is complete.
    line = fmt::format("  {}: {} of {} ({}%)", label, done / kMB, megabytes(total), done * 100 / total);
    if (rate > 0) {
      line += fmt::format(", {:.1f} MB/s", rate / static_cast<double>(kMB));
      const double left = static_cast<double>(total - done) / rate;
      if (left >= 1.0) line += ", about " + waitText(std::chrono::duration_cast<base::Duration>(
                                                         std::chrono::duration<double>(left))) + " left";
    }
  }
  *out << line << "\n" << std::flush;
}

base::Status updateCommand(std::span<const std::string> args) {
  bool download = false, componentsOnly = false;
  for (const std::string& a : args) {
    if (a == "--download") {
      download = true;
    } else if (a == "--components") {
      componentsOnly = true;
    } else {
      // An unknown argument stops the command before anything is loaded or fetched; repeating a
      // known one changes nothing.
      return base::Errorf("usage: ombix-app update [--download | --components] (not {})", base::Quote(a));
    }
  }
  if (download && componentsOnly) {
    return base::Error("usage: --download is for the app; use ombix-app update --download, or --components alone");
  }
  // With no argument both checks run and the app is only reported. --download adds the app's
  // download and still runs the components check, while --components leaves the app out.
  return runUpdate(download, !componentsOnly, true);
}

base::Status runUpdate(bool download, bool app, bool components) {
  auto dir = store::DefaultDir();
  if (!dir) return dir.error();
  // Preferences that cannot be loaded do not stop the update: the channel is then left as it was.
  // Any saved channel other than beta is set as the empty one.
  if (auto saved = prefs::Load(*dir)) update::SetChannel(saved->Channel == "beta" ? "beta" : "");
  auto pub = update::ParseKey(update::updateKey());
  if (!pub) return pub.error();
  return doUpdate(base::Context::Background(), download, app, components, *dir, update::HTTPFetcher(),
                  relayBase() + "/helper/", *pub, update::PlatformKey(), std::cout);
}

base::Status doUpdate(const base::ContextPtr& ctx, bool download, bool app, bool components, const std::string& dir,
                      const update::Fetcher& fetch, const std::string& updateBase, std::string_view key,
                      const std::string& platformKey, std::ostream& out) {
  // A failed app check does not keep the components from being checked; the errors of both are
  // joined, one per line, into a single failure.
  std::vector<std::string> errs;
  if (app) {
    if (auto r = checkApp(ctx, download, dir, fetch, updateBase, key, platformKey, out); !r) {
      errs.push_back(r.error().Text());
    }
  }
  if (components) {
    if (auto r = checkComponents(ctx, dir, fetch, updateBase, key, platformKey, out); !r) {
      errs.push_back(r.error().Text());
    }
  }
  if (errs.empty()) return base::Ok();
  return base::Error(fmt::format("{}", fmt::join(errs, "\n")));
}

base::Status checkApp(const base::ContextPtr& parent, bool download, const std::string& dir,
                      const update::Fetcher& fetch, const std::string& updateBase, std::string_view key,
                      const std::string& platformKey, std::ostream& out) {
  // One time limit covers the check, the wait for the downloads lock and the download together.
  auto ctx = base::Context::WithTimeout(parent, selfupdate::kCheckLimit);
  // Cancels the context on whichever return is taken.
  struct ender {
    base::ContextPtr c;
    ~ender() { c->Cancel(); }
  } ending{ctx};
  auto rel = update::Check(ctx, fetch, updateBase, kVersion, platformKey, key);
  if (!rel) {
    // Being up to date arrives as an error from Check but is a success for the command.
    if (base::Is(rel.error(), update::ErrUpToDate)) {
      out << "Up to date.\n" << std::flush;
      return base::Ok();
    }
    return rel.error();
  }
  out << fmt::format("Version {} is available. {}\n", rel->Version, rel->Notes) << std::flush;
  if (!download) return base::Ok();
  out << fmt::format("Downloading the Ombix app {} ({})...\n", rel->Version, megabytes(rel->Artifact.Size))
      << std::flush;
  // The running helper's check empties this folder and downloads into it:
  // the two take turns, and each uses a release the other stored whole.
  const std::string downloads = selfupdate::DownloadsDir(dir);
  auto locked = selfupdate::LockDownloads(ctx, downloads);
  if (!locked) return locked.error();
  // Looked up only once the lock is held, so that the other side cannot empty the folder between
  // this lookup and the download. A stored release skips the download.
  std::optional<std::string> path = selfupdate::StoredRelease(downloads, rel->Artifact);
  if (!path) {
    auto notes = std::make_shared<downloadNotes>(notesFor(out, "the Ombix app"));
    auto got = update::Download(withNotes(ctx, notes), fetch, downloads, rel->Artifact);
    if (!got) return got.error();
    path = *got;
  }
  out << "Downloaded and verified: " << *path << "\n" << std::flush;
  return base::Ok();
}

base::Status checkComponents(const base::ContextPtr& parent, const std::string& dir, const update::Fetcher& fetch,
                             const std::string& updateBase, std::string_view key, const std::string& platformKey,
                             std::ostream& out) {
  selfupdate::State st = selfupdate::LoadState(dir);
  // While this very version is still on trial or just started, components are left alone; that is
  // a normal end, so the command does not fail.
  if (st.To == kVersion && (st.Status == "trial" || st.Status == "started")) {
    out << "The app is finishing its own update; components are checked after that. If the app is not running, "
           "open it.\n"
        << std::flush;
    return base::Ok();
  }
  // The limit is shared by the survey and all installs of this pass, so a slow download leaves
  // less time for the components after it.
  auto ctx = base::Context::WithTimeout(parent, selfupdate::kComponentPassLimit);
  struct ender {
    base::ContextPtr c;
    ~ender() { c->Cancel(); }
  } ending{ctx};

  // The whole pack's size of the component being installed, for the line
  // of a delta that could not be used.
  std::int64_t whole = 0;
  components::Store store = components::In(dir);
  store.Removed = [&dir](const std::string& name, const std::string& v) {
    appendLog(dir, fmt::format("removed {} {}", name, v));
  };
  // whole is captured by reference: the loop below sets it before each Install, so the
  // delta-failed line shows the size of the current component. Other stages print nothing.
  store.Progress = [&out, &whole](const std::string& name, const std::string& v, const std::string& stage) {
    if (stage == "unpacking") {
      out << fmt::format("Unpacking {} {}...\n", name, v);
    } else if (stage == "switching") {
      out << fmt::format("Switching to {} {}...\n", name, v);
    } else if (stage == "delta-failed") {
      out << fmt::format("The change could not be used here; downloading the whole {} {} ({})...\n", name, v,
                         megabytes(whole));
    }
    out << std::flush;
  };

  out << "Checking what is new...\n" << std::flush;
  auto surveyed = components::Survey(ctx, fetch, updateBase, key, platformKey, store);
  if (!surveyed) return base::Wrapf(surveyed.error(), "could not check components");
  if (surveyed->Statuses.empty()) out << "No components are published for this system.\n" << std::flush;

  // Counts failed installs and also a kx launcher that could not be rewritten. The loop carries on
  // after either, so one component does not hold up the rest.
  int failures = 0;
  bool any = false;
  for (const components::Status& s : surveyed->Statuses) {
    // Points into surveyed->ToInstall, which must not change while p is in use; null means there
    // is nothing to install for this status.
    const components::Pending* p = nullptr;
    for (const auto& q : surveyed->ToInstall) {
      if (q.Name == s.Name) p = &q;
    }
    if (!p) {
      out << fmt::format("{} {} is up to date\n", s.Name, s.Version) << std::flush;
      // The launcher is rewritten even when kx itself is current, so a launcher that failed in an
      // earlier run gets another try.
      if (s.Name == "kx") failures += launcher(store, out);
      continue;
    }
    const std::string before = s.Current.empty() ? "none" : s.Current;
    whole = p->Artifact.Size;
    // Without a usable delta the whole pack is announced. The line has to come before Install,
    // which starts the progress lines.
    if (auto d = store.DeltaFor(*p)) {
      out << fmt::format("{} {} -> {} is available. Downloading {}: only the change since {} (the whole pack is {})...\n",
                         p->Name, before, p->Version, megabytes(d->Size), d->From, megabytes(p->Artifact.Size));
    } else {
      out << fmt::format("{} {} -> {} is available. Downloading {}...\n", p->Name, before, p->Version,
                         megabytes(p->Artifact.Size));
    }
    out << std::flush;
    auto notes = std::make_shared<downloadNotes>(notesFor(out, p->Name + " " + p->Version));
    auto done = store.Install(withNotes(ctx, notes), fetch, *p);
    if (!done) {
      out << fmt::format("{} {} not installed: {}\n", p->Name, p->Version, done.error().Text()) << std::flush;
      ++failures;
      continue;
    }
    // Install has three outcomes: an error, handled above, true for a new install, and false when
    // there was nothing to do. For false the version is asked of the store again instead of being
    // taken from p.
    if (*done) {
      appendLog(dir, fmt::format("installed {} {}", p->Name, p->Version));
      out << fmt::format("{} {} -> {} installed\n", p->Name, before, p->Version) << std::flush;
      any = true;
    } else {
      out << fmt::format("{} {} is up to date\n", p->Name, store.Current(p->Name)) << std::flush;
    }
    // Reached after both successful outcomes; a failed install has already moved on to the next
    // component.
    if (p->Name == "kx") failures += launcher(store, out);
  }
  if (any) out << "The running app picks it up at its next check or restart.\n" << std::flush;
  if (failures > 0) return base::Errorf("{} component(s) did not install", failures);
  return base::Ok();
}

base::Status installKxLauncher(const components::Store& store) {
  const std::string home = platform::HomeDir();
  if (home.empty()) return base::Error("the home folder is not known");
  auto kx = store.Use("kx");
  if (!kx) return kx.error();
  coding::LauncherResult r = coding::InstallLauncherTakeover(home, store.Dir, kx->Folder);
  // Comes after the last use of kx->Folder and before both returns, so the hold is given back
  // whether or not the launcher was installed.
  kx->Release();
  // ErrNoAgent counts as success, so it adds nothing to the caller's failures.
  if (r.Err && !base::Is(*r.Err, coding::ErrNoAgent)) return *r.Err;
  return base::Ok();
}

}  // namespace ombix::cmd
