// The Coding tools page's server: a web page and its JSON API on 127.0.0.1
// where the user turns coding tools on and off, puts their key back, picks a
// default model and chooses the site to sign in on. Other web pages and other
// programs are kept out by the host check, the origin and the page secret.
//
// The tray fills the function fields and calls Open and Close from any
// thread; the server calls the functions on its request tasks, never with its
// lock held. Every change (an action or a site choice) runs alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "coding/runner.h"

namespace ombix::coding {

// What setupRetry gives beside a run's own result.
extern const base::Error ErrStillOld;        // "the setup tool is still out of date after an update"
extern const base::Error ErrOldUpdatesOff;   // "the setup tool is out of date and automatic updates are off"
extern const base::Error ErrUpdateFailed;    // "the setup tool is out of date and could not be updated"

// The program's version and the installed versions of "kx" and
// "ombix-setup" (empty for one not installed).
struct VersionSet {
  std::string App, KX, Setup;
};

// The page's functions, as the tray fills them.
struct PageFuncs {
  // Required: runs the setup tool with extra environment entries and args.
  std::function<RunResult(const base::ContextPtr&, const std::vector<std::string>& env,
                          const std::vector<std::string>& args)>
      Setup;
  // Required: the user's coding key.
  std::function<base::Result<AppKey>(const base::ContextPtr&)> Key;
  // Required: the model names the key may use.
  std::function<base::Result<std::vector<std::string>>(const base::ContextPtr&)> Models;
  // Updates the setup tool; ErrUpdatesOff when automatic updates are off.
  std::function<base::Status(const base::ContextPtr&)> Update;
  std::function<void(const std::string&)> Log;
  std::function<std::vector<std::string>()> Sites;
  // The site in use and the account signed in there (empty when signed out).
  std::function<std::pair<std::string, std::string>()> Site;
  std::function<base::Status(const base::ContextPtr&, const std::string& site)> ChooseSite;
  std::function<VersionSet()> Versions;
};

class Page : public PageFuncs {
 public:
  Page();
  ~Page();  // waits for the tasks of closed servers, whose runs end within their limits
  Page(Page&&) noexcept;
  Page& operator=(Page&&) = delete;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Starts the server with the functions as they are now, unless it runs;
  // gives "http://127.0.0.1:" + port + "/#" + secret.
  base::Result<std::string> Open();
  // Stops the server and closes its listener at once; a tool run in flight
  // ends by itself.
  void Close();

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
};

// The body of POST /api/action.
struct Action {
  std::string Op, Tool;
  std::vector<std::string> Tools;
  std::string Mode, Model;
};

// The most a request body may hold.
inline constexpr std::size_t kMostBody = 4096;

// The readers of request bodies; they fail on what is not a JSON object of
// the right member types.
base::Result<Action> readAction(std::string_view body);
base::Result<std::string> readSiteRequest(std::string_view body);

// Whether id is one of the tools the setup tool knows.
bool isToolID(std::string_view id);

// The identifiers of the tools set up with the setup tool's key, in the
// status document's order.
base::Result<std::vector<std::string>> keyOursIDs(std::string_view status);

// "Signed in on HOST, but ..." with how to give each tool the new key.
std::string siteRekeyMsg(std::string_view site);

// The maker's download address (a build setting).
std::string_view DownloadAddress();

}  // namespace ombix::coding
