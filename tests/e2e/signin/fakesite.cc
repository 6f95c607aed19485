/*
 * Starts two Node scripts as child processes, the fake site and the browser driver, and learns
 * their ports from the first JSON line each prints. Start has to read that line before it can
 * build the Control client, through which Endpoint, Settings and Requests then reach the site.
 * Failures come back as Result or Status, with the child's stderr when no line arrived.
 */
#include "fakesite.h"

#include <algorithm>

namespace ombix::testing {

base::Result<std::unique_ptr<FakeSite>> FakeSite::Start(std::vector<std::string> args) {
  std::unique_ptr<FakeSite> s(new FakeSite());
  // --cert is passed on to the script as well; here it makes Base() say https, while Gateway()
  // stays http.
  if (std::find(args.begin(), args.end(), "--cert") != args.end()) s->scheme_ = "https";
  args.push_back("--exit-with-parent");
  s->peer_ = TRY(Peer::Node("site/site.mjs", args));
  auto ports = s->peer_->ReadJSONLine();
  if (!ports) return base::Error("the fake site did not start: " + s->peer_->Stderr());
  s->port_ = (*ports)["listening"].get<int>();
  s->second_ = (*ports)["second"].get<int>();
  s->gateway_ = (*ports)["gateway"].get<int>();
  s->ctl_ = std::make_unique<Control>((*ports)["control"].get<int>());
  return s;
}

base::Status FakeSite::Endpoint(const std::string& endpoint, base::json::Value how) {
  how["endpoint"] = endpoint;
  TRY(ctl_->Post("/endpoint", how));
  return base::Ok();
}

base::Status FakeSite::Settings(base::json::Value settings) {
  TRY(ctl_->Post("/settings", settings));
  return base::Ok();
}

base::Result<std::vector<base::json::Value>> FakeSite::Requests(const std::string& listener) {
  auto r = TRY(ctl_->Get("/requests?listener=" + listener));
  std::vector<base::json::Value> out;
  for (const auto& v : r["requests"]) out.push_back(v);
  return out;
}

base::Result<BrowserDriver> StartBrowserDriver() {
  BrowserDriver d;
  d.peer = TRY(Peer::Node("browser/browser.mjs", {"--exit-with-parent"}));
  auto line = d.peer->ReadJSONLine(std::chrono::seconds(30));
  if (!line) return base::Error("the browser driver did not start: " + d.peer->Stderr());
  d.control = (*line)["control"].get<int>();
  return d;
}

}  // namespace ombix::testing
