// The "update" command: checks the signed manifest from the command line,
// can download (never apply) the program's release into the downloads
// folder, where the running helper's next check takes it up, and checks and
// installs the components with progress lines. It runs in its own process,
// beside a running helper: the component store's locks and the downloads
// folder's lock keep the two from writing the same place at once. One
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "components/store.h"
#include "update/fetcher.h"

namespace ombix::cmd {

// "update [--download | --components]".
base::Status updateCommand(std::span<const std::string> args);

// The state folder, the release line, the build's key and the machine's
// fetcher around doUpdate, printing on standard output.
base::Status runUpdate(bool download, bool app, bool components);

// checkApp when app, then checkComponents when components (also after the
// first failed); their errors one per line.
base::Status doUpdate(const base::ContextPtr& ctx, bool download, bool app, bool components, const std::string& dir,
                      const update::Fetcher& fetch, const std::string& updateBase, std::string_view key,
                      const std::string& platformKey, std::ostream& out);

// The program's release: "Up to date.", or its version and notes, and with
// download the verified file in the downloads folder of dir.
base::Status checkApp(const base::ContextPtr& ctx, bool download, const std::string& dir, const update::Fetcher& fetch,
                      const std::string& updateBase, std::string_view key, const std::string& platformKey,
                      std::ostream& out);

// The components: each published one up to date or installed, with progress.
base::Status checkComponents(const base::ContextPtr& ctx, const std::string& dir, const update::Fetcher& fetch,
                             const std::string& updateBase, std::string_view key, const std::string& platformKey,
                             std::ostream& out);

// Puts the "kx" launcher in place for the current kx of store; a kx without
// its agent yet counts as done.
base::Status installKxLauncher(const components::Store& store);

// Sizes in whole MB of 1,048,576 bytes, rounded up: "0 MB" for 0 or less.
std::string megabytes(std::int64_t bytes);
// "%d s" below 90 s (at least 1), else "%d min" rounded to the nearest.
std::string waitText(base::Duration d);

// The progress printer of one download: at most one line every every, none
// for the first report, which only starts the clock.
struct downloadNotes {
  std::ostream* out = nullptr;
  std::string label;
  std::function<base::SteadyClock::time_point()> now;
  base::Duration every = std::chrono::seconds(10);
  std::optional<base::SteadyClock::time_point> start, last;

  void report(std::int64_t done, std::int64_t total);
};

}  // namespace ombix::cmd
