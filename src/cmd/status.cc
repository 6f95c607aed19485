/*
 * Prints the saved account from the preferences, then the apps the running helper reports. The
 * account line needs no helper, so it appears even when the question fails.
 */
#include "cmd/status.h"

#include <chrono>
#include <ostream>

#include "base/context.h"
#include "base/url.h"
#include "cmd/bridgefile.h"
#include "prefs/prefs.h"
#include "store/folders.h"

namespace ombix::cmd {

std::string hostOf(std::string_view address) {
  auto parts = base::SplitURL(address, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace);
  if (!parts) return "";
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

std::string accountLine(const std::string& folder) {
  prefs::Prefs p = prefs::Load(folder).value_or(prefs::Prefs{});
  if (p.Email.empty() || p.Origin.empty()) return "Not signed in on this computer.";
  return "Signed in as " + p.Email + " on " + hostOf(p.Origin) + ".";
}

base::Status status(std::ostream& out) {
  if (auto dir = store::DefaultDir()) out << accountLine(*dir) << "\n" << std::flush;
  std::unique_ptr<mcp::TCPDoor> d = TRY(door());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  auto apps = d->Apps(ctx);
  // Closed before the answer is looked at, so the error return below leaves no open door behind.
  d->Close();
  if (!apps) return apps.error();
  std::string line = "connected apps: ";
  for (std::size_t i = 0; i < apps->Apps.size(); ++i) {
    if (i > 0) line += ", ";
    line += apps->Apps[i];
  }
  out << line << "\n";
  return base::Ok();
}

}  // namespace ombix::cmd
