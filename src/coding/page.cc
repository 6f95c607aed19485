/*
 * Serves the Coding tools page on a loopback port and turns its requests into runs of the setup
 * tool. Opening the page starts the server once and gives a link that carries a random secret; the
 * handler then checks host, origin and secret before an API route runs. Tool changes and site
 * choices share one busy flag, so a second one is refused while the first runs. A site choice goes
 * on in the background after its request was answered and reports through the shared state.
 * Closing stops the server, while destruction also ends and joins the background work.
 */
#include "coding/page.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <thread>

#include "base/clock.h"
#include "base/tasks.h"
#include "base/text.h"
#include "coding/key.h"
#include "coding/download.h"
#include "coding/status.h"
#include "signin/http.h"
#include "signin/loopback.h"

namespace ombix::coding {

extern const unsigned char kPageDocument[];
extern const std::size_t kPageDocumentSize;

// These three come out of setupRetry in place of the tool's own error, and setupTroubleAnswer
// turns each into a code and advice for the page. A new one has to be added in both places.
const base::Error ErrStillOld = base::Error::Sentinel("the setup tool is still out of date after an update");
const base::Error ErrOldUpdatesOff =
    base::Error::Sentinel("the setup tool is out of date and automatic updates are off");
const base::Error ErrUpdateFailed = base::Error::Sentinel("the setup tool is out of date and could not be updated");

namespace {

using namespace std::chrono_literals;
using base::json::Value;

constexpr auto kHeaderLimit = 10s;
constexpr auto kUpdateLimit = 120s;
constexpr auto kSiteLimit = 15min;
// Enough request tasks that status and site polls are answered while a
// change runs and while the browser holds connections it opened ahead.
constexpr std::size_t kRequestTasks = 16;

// Everything is denied first and a few sources are let back in, so an image, a font or a request
// to another host would need its own entry here.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";


}  // namespace

// What the page's server tasks and the page share. The request tasks of a
// server reach it by plain pointer: the Page joins them before it goes.
struct Page::Shared {
  // Guards the fields from srv down to siteErr. It is held for short reads and writes, not during
  // a run of the setup tool.
  std::mutex mu;
  std::shared_ptr<signin::LoopbackServer> srv;
  base::ContextPtr srvCtx;  // ends when the server is closed
  int port = 0;
  std::string secret;
  // Set while a tool change or a site choice runs. siteBusy is set and cleared together with it
  // for site choices, so siteBusy implies busy.
  bool busy = false;
  bool siteBusy = false;
  std::string siteErr;

  // Parent of the server's context and of each site choice. Close cancels the server's context
  // alone, so a site choice survives it and ends only with the page.
  base::ContextPtr life = base::Context::WithCancel(base::Context::Background());
  base::Tasks tasks;  // serving loops and site choices

  void setSiteErr(const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    siteErr = text;
  }
};

namespace {

using Funcs = std::shared_ptr<const PageFuncs>;

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// An answer object; members written in ascending name order, a line feed after.
void answer(httplib::Response& res, int status, const Value& v) {
  res.status = status;
  res.set_content(base::json::Write(v) + "\n", "application/json");
}

void failure(httplib::Response& res, int status, const std::string& error) {
  answer(res, status, Value{{"error", error}});
}

// Every run of the setup tool: one that is too old for its command line is
// updated once and run again.
RunResult setupRetry(const base::ContextPtr& ctx, const PageFuncs& f, const std::vector<std::string>& env,
                     const std::vector<std::string>& args) {
  // Makes at most two runs. Any result other than "out of date", success included, is returned as
  // it is.
  RunResult r = f.Setup(ctx, env, args);
  if (!r.Err || !r.Err->Is(ErrOutOfDate)) return r;
  if (f.Update) {
    // The limit covers the update alone; the second run is again bound by the caller's context.
    auto bounded = base::Context::WithTimeout(ctx, kUpdateLimit);
    auto u = f.Update(bounded);
    bounded->Cancel();
    if (!u) {
      if (u.error().Is(ErrUpdatesOff)) return RunResult{"", ErrOldUpdatesOff};
      // The details go to the log, while the caller gets a general error that the page can
      // explain.
      if (f.Log) f.Log("could not update the setup tool: " + u.error().Text());
      return RunResult{"", ErrUpdateFailed};
    }
    r = f.Setup(ctx, env, args);
    if (!r.Err || !r.Err->Is(ErrOutOfDate)) return r;
  }
  // Reached when the tool is still too old after its update, or when there is no update function
  // to call.
  return RunResult{"", ErrStillOld};
}

// The answer of a setup tool that is too old, or nothing for another error.
std::optional<Value> setupTroubleAnswer(const base::Error& err) {
  if (err.Is(ErrStillOld)) {
    return Value{{"code", "setup_stuck"},
                 {"error", "Ombix could not update its setup tool on this computer. Reinstall the app from " +
                               std::string(DownloadAddress()) + "."}};
  }
  if (err.Is(ErrOldUpdatesOff)) {
    return Value{{"code", "setup_updates_off"},
                 {"error",
                  "The setup tool on this computer is out of date and automatic updates are off. Turn on Update "
                  "automatically in the Ombix app's menu, then open this page again."}};
  }
  if (err.Is(ErrUpdateFailed)) {
    return Value{{"code", "setup_update_failed"},
                 {"error", "Ombix could not update its setup tool just now. Check the connection, then press Try again."}};
  }
  return std::nullopt;
}

// The key travels in the environment of the run, so the argument lists never contain it.
std::vector<std::string> keyEnv(const AppKey& k) {
  return {"OMBIX_API_KEY=" + k.Key, "OMBIX_BASE_URL=" + k.AnthropicBase};
}

// The status document, through the retry.
base::Result<SetupStatus> statusRun(const base::ContextPtr& ctx, const PageFuncs& f) {
  RunResult st = setupRetry(ctx, f, {}, {"--status"});
  if (st.Err) return *st.Err;
  return readStatus(st.Output);
}

// Keyed tells the caller to fetch the key before the run. Refresh, reset and uninstall leave it
// false and so need no sign-in.
struct CommandLine {
  std::vector<std::string> Args;
  bool Keyed = false;
};

base::Result<CommandLine> commandLine(const base::ContextPtr& ctx, const PageFuncs& f, const Action& a) {
  const base::Error unknownTool("unknown tool");
  if (a.Op == "setup") {
    if (a.Tools.empty()) return base::Error("choose at least one tool");
    std::vector<std::string> seen;
    for (const auto& t : a.Tools) {
      // One unknown name refuses the whole request, so nothing is set up in part.
      if (!isToolID(t)) return unknownTool;
      // Repeated tools are dropped and the first order kept: kx, pi, kx becomes kx, pi.
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    return CommandLine{{"--yes", "--only=" + joined(seen)}, true};
  }
  if (a.Op == "enable" || a.Op == "reset") {
    if (!isToolID(a.Tool)) return unknownTool;
    if (a.Op == "enable") return CommandLine{{"--yes", "--only=" + a.Tool}, true};
    // Reset is an uninstall limited to one tool; the "uninstall" action below has no such limit.
    return CommandLine{{"--uninstall", "--only=" + a.Tool}, false};
  }
  if (a.Op == "refresh") return CommandLine{{"--refresh"}, false};
  if (a.Op == "uninstall") return CommandLine{{"--uninstall"}, false};
  if (a.Op == "mode") {
    // The current status is needed first: a tool that is set up but carries a key changed by hand
    // is refused instead of having that key overwritten.
    SetupStatus st = TRY(statusRun(ctx, f));
    for (const auto& t : st.Tools) {
      if (t.Id == a.Tool && t.SetUp && !t.KeyOurs) {
        return base::Error("this tool's key was changed by hand; turn it off and on again to use your Ombix key");
      }
    }
    if (a.Tool != "claude" && a.Tool != "codex") return base::Error("only Claude Code and Codex have a mode");
    if (a.Mode != "default" && a.Mode != "beside") return base::Error("mode is default or beside");
    return CommandLine{{"--only=" + a.Tool, "--mode=" + a.Mode}, true};
  }
  if (a.Op == "model") {
    // One letter or digit and up to 127 more characters, 128 in all. As the first cannot be a
    // dash, a name never looks like an option.
    static const RE2 name("[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}");
    if (a.Model != "catalog" && !RE2::FullMatch(a.Model, name)) return base::Error("not a model name");
    RunResult st = setupRetry(ctx, f, {}, {"--status"});
    if (st.Err) return *st.Err;
    auto ids = TRY(keyOursIDs(st.Output));
    // The model is changed for tools that already use our key, so without one there is nothing to
    // apply it to.
    if (ids.empty()) return base::Error("set up a tool first");
    return CommandLine{{"--yes", "--only=" + joined(ids), "--model=" + a.Model}, true};
  }
  return base::Error("unknown action");
}

// Sets up again, with the new account's key, the tools that carry the
// setup tool's key.
base::Status rekeyAfterSwitch(const base::ContextPtr& ctx, const PageFuncs& f) {
  RunResult st = setupRetry(ctx, f, {}, {"--status"});
  if (st.Err) return *st.Err;
  auto ids = TRY(keyOursIDs(st.Output));
  // No tool carries our key, so the switch is complete, and no key is fetched.
  if (ids.empty()) return base::Ok();
  auto key = f.Key(ctx);
  if (!key) return base::Error("could not get your coding key");
  RunResult r = setupRetry(ctx, f, keyEnv(*key), {"--yes", "--only=" + joined(ids)});
  if (r.Err) return *r.Err;
  return base::Ok();
}

// Runs as a background task with busy and siteBusy already set by siteChoice; it has to clear both
// on each path.
void runSite(Page::Shared* sh, const Funcs& f, const std::string& site, bool switched) {
  // One limit for both steps: a slow sign-in leaves less time for setting the tools up again.
  auto ctx = base::Context::WithTimeout(sh->life, kSiteLimit);
  auto chosen = f->ChooseSite(ctx, site);
  if (!chosen) {
    sh->setSiteErr(chosen.error().Text());
  } else if (switched) {
    if (auto r = rekeyAfterSwitch(ctx, *f); !r) {
      if (f->Log) f->Log("re-key after a switch: " + r.error().Text());
      sh->setSiteErr(siteRekeyMsg(site));
    }
  }
  {
    // Cleared after the error text is stored, so a poll that sees the choice finished also sees
    // its final error.
    std::lock_guard<std::mutex> l(sh->mu);
    sh->busy = false;
    sh->siteBusy = false;
  }
  ctx->Cancel();
}

// The body, read through kMostBody; nothing when it is longer or unreadable.
std::optional<std::string> readBody(const httplib::ContentReader* reader) {
  std::string body;
  // Routes without a body pass no reader, which counts as an empty body.
  if (!reader) return body;
  bool tooLong = false;
  bool ok = (*reader)([&](const char* data, std::size_t n) {
    // Checked before appending, so the text never grows past the limit; a body of exactly
    // kMostBody bytes is still accepted.
    if (body.size() + n > kMostBody) {
      tooLong = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLong || !ok) return std::nullopt;
  return body;
}

class Handler {
 public:
  // Takes a plain pointer to the shared state but its own hold on the functions and the context.
  Handler(Page::Shared* sh, Funcs f, base::ContextPtr ctx) : sh_(sh), f_(std::move(f)), ctx_(std::move(ctx)) {}

  void operator()(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const {
    int port;
    std::string secret;
    {
      // Copies are taken and the lock released, so a long request does not hold up the others.
      std::lock_guard<std::mutex> l(sh_->mu);
      port = sh_->port;
      secret = sh_->secret;
    }
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // The exact address is demanded, so even "localhost" with the right port is refused. This
    // keeps out a foreign host name that was made to resolve to this computer.
    if (req.get_header_value("Host") != self) return plain(res, 421, "wrong host");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");

    struct Route {
      std::string_view path, method;
      void (Handler::*fn)(const httplib::Request&, httplib::Response&, const httplib::ContentReader*) const;
      // The page itself cannot be guarded: a browser opening the link sends no custom header. The
      // API routes all require the secret.
      bool guarded;
    };
    static const Route kRoutes[] = {
        {"/", "GET", &Handler::page, false},
        {"/api/status", "GET", &Handler::status, true},
        {"/api/models", "GET", &Handler::models, true},
        {"/api/action", "POST", &Handler::action, true},
        {"/api/site", "GET", &Handler::siteState, true},
        {"/api/site", "POST", &Handler::siteChoice, true},
    };
    // HEAD is looked up as GET and so passes the same checks.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool known = false;
    for (const auto& r : kRoutes) {
      if (r.path != req.path) continue;
      known = true;
      // A path can have several entries, so the search goes on: a POST to "/api/site" passes over
      // the GET entry first. If none fits, the answer is 405 with "GET, POST" as the allowed
      // methods.
      if (r.method != method) continue;
      if (r.guarded && !allowed(req, res, self, secret)) return;
      return (this->*r.fn)(req, res, reader);
    }
    if (!known) return plain(res, 404, "404 page not found");
    std::string allow;
    for (const auto& r : kRoutes) {
      if (r.path != req.path) continue;
      allow += (allow.empty() ? "" : ", ") + std::string(r.method);
    }
    res.set_header("Allow", allow);
    plain(res, 405, "Method Not Allowed");
  }

 private:
  bool allowed(const httplib::Request& req, httplib::Response& res, const std::string& self,
               const std::string& secret) const {
    // A missing Origin is accepted, since browsers leave it out of ordinary same-origin GET
    // requests; the secret is still required below.
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + self) {
      plain(res, 403, "wrong origin");
      return false;
    }
    // An empty secret is refused first, so an empty header can never match a secret that was not
    // set.
    if (secret.empty() || !req.has_header("X-Ombix-Page") ||
        !signin::sameText(req.get_header_value("X-Ombix-Page"), secret)) {
      plain(res, 401, "open this page from the Ombix app's menu");
      return false;
    }
    return true;
  }

  void page(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) const {
    res.status = 200;
    res.set_header("Content-Security-Policy", std::string(kPolicy));
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(std::string(reinterpret_cast<const char*>(kPageDocument), kPageDocumentSize),
                    "text/html; charset=utf-8");
  }

  void status(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) const {
    RunResult r = setupRetry(ctx_, *f_, {}, {"--status"});
    if (r.Err) {
      if (auto a = setupTroubleAnswer(*r.Err)) return answer(res, 502, *a);
      return failure(res, 502, r.Err->Text());
    }
    auto doc = base::json::Parse(r.Output);
    // A document that is not an object would show every tool as off.
    if (!doc || !doc->is_object()) return failure(res, 502, "the setup tool gave a status that could not be read");
    res.status = 200;
    // Without version information the tool's own text is passed on unchanged; otherwise the parsed
    // document is written anew with the versions added.
    if (!f_->Versions) return res.set_content(r.Output, "application/json");
    VersionSet v = f_->Versions();
    (*doc)["versions"] = Value{{"app", v.App}, {"kx", v.KX}, {"setup", v.Setup}};
    res.set_content(base::json::Write(*doc), "application/json");
  }

  void models(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) const {
    auto m = f_->Models(ctx_);
    if (!m) {
      // Being signed out has its own status and code, so the page can tell it from a gateway that
      // failed.
      if (m.error().Is(ErrNotSignedIn)) return answer(res, 401, Value{{"code", "not_signed_in"}, {"error", "not signed in"}});
      return answer(res, 502, Value{{"code", "models_failed"}, {"error", "could not load the model list"}});
    }
    Value list = Value::array();
    for (const auto& name : *m) list.push_back(name);
    answer(res, 200, Value{{"models", list}});
  }

  // Takes busy for one change; false when another runs.
  bool claim() const {
    // Test and set happen under one lock, so of two requests at once exactly one gets true. That
    // one must clear busy again.
    std::lock_guard<std::mutex> l(sh_->mu);
    if (sh_->busy) return false;
    sh_->busy = true;
    return true;
  }

  void action(const httplib::Request&, httplib::Response& res, const httplib::ContentReader* reader) const {
    // The body is read and checked before busy is taken, so a slow or malformed request does not
    // block other changes.
    auto body = readBody(reader);
    auto a = body ? readAction(*body) : base::Result<Action>(base::Error("too long"));
    if (!a) return failure(res, 400, "bad request");
    if (!claim()) return failure(res, 409, "another change is still running");
    // Clears busy on each of the returns below; without it one early return would refuse all later
    // changes.
    struct Release {
      Page::Shared* sh;
      ~Release() {
        std::lock_guard<std::mutex> l(sh->mu);
        sh->busy = false;
      }
    } release{sh_};

    // Built while busy is held, because the mode and model actions run the setup tool for its
    // status first.
    auto cmd = commandLine(ctx_, *f_, *a);
    if (!cmd) {
      if (auto t = setupTroubleAnswer(cmd.error())) return answer(res, 502, *t);
      return failure(res, 400, cmd.error().Text());
    }
    std::vector<std::string> env;
    // The key is fetched after the action has proved valid, so a refused action makes no request
    // for it.
    if (cmd->Keyed) {
      auto key = f_->Key(ctx_);
      if (!key) return failure(res, 502, "could not get your coding key: " + key.error().Text());
      env = keyEnv(*key);
    }
    RunResult r = setupRetry(ctx_, *f_, env, cmd->Args);
    if (r.Err) {
      if (auto t = setupTroubleAnswer(*r.Err)) return answer(res, 502, *t);
      // The tool's output goes along with the error, so what it printed before failing is not
      // lost.
      return answer(res, 502, Value{{"error", r.Err->Text()}, {"output", r.Output}});
    }
    answer(res, 200, Value{{"output", r.Output}});
  }

  void siteState(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) const {
    std::pair<std::string, std::string> in;
    if (f_->Site) in = f_->Site();
    std::vector<std::string> sites;
    if (f_->Sites) sites = f_->Sites();
    bool busy;
    std::string err;
    {
      std::lock_guard<std::mutex> l(sh_->mu);
      // The page is told of a running site choice, not of a tool change, which has its own waiting
      // request.
      busy = sh_->siteBusy;
      err = sh_->siteErr;
    }
    base::json::Writer w;
    w.BeginObject().Key("sites");
    // An empty list is written as null, not as an empty array.
    if (sites.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& s : sites) w.String(s);
      w.EndArray();
    }
    w.Member("site", in.first).Member("signedInAs", in.second).Member("busy", busy);
    if (!err.empty()) w.Member("error", err);
    w.EndObject();
    res.status = 200;
    res.set_content(w.Take() + "\n", "application/json");
  }

  void siteChoice(const httplib::Request&, httplib::Response& res, const httplib::ContentReader* reader) const {
    auto body = readBody(reader);
    auto site = body ? readSiteRequest(*body) : base::Result<std::string>(base::Error("too long"));
    if (!site) return failure(res, 400, "bad request");
    std::vector<std::string> sites;
    if (f_->Sites) sites = f_->Sites();
    // Without a Sites function the list is empty and each choice ends here, before ChooseSite is
    // looked at.
    if (std::find(sites.begin(), sites.end(), *site) == sites.end()) {
      return failure(res, 400, "choose one of the sites offered");
    }
    if (!f_->ChooseSite) return failure(res, 501, "choosing a site is not available here");
    std::pair<std::string, std::string> in;
    if (f_->Site) in = f_->Site();
    // A known site without an account does not count as signed in, so choosing it again starts a
    // new sign-in.
    if (!in.second.empty() && in.first == *site) {
      return answer(res, 200, Value{{"output", "Already signed in on this site."}});
    }
    {
      // Both flags are set and the old error cleared in one hold, so a poll cannot see the new
      // choice together with the previous error.
      std::lock_guard<std::mutex> l(sh_->mu);
      if (sh_->busy) return failure(res, 409, "another change is still running");
      sh_->busy = true;
      sh_->siteBusy = true;
      sh_->siteErr.clear();
    }
    // True only when another site was in use before; a first sign-in has no earlier account whose
    // key must be replaced.
    bool switched = !in.first.empty() && in.first != *site;
    // The task captures the shared state and the functions, not this handler, because the choice
    // may outlast the server that owns it.
    Page::Shared* sh = sh_;
    if (!sh_->tasks.Start([sh, f = f_, s = *site, switched] { runSite(sh, f, s, switched); })) {
      // runSite will not run, so its clearing of the flags has to be done here.
      std::lock_guard<std::mutex> l(sh_->mu);
      sh_->busy = false;
      sh_->siteBusy = false;
      return failure(res, 500, "could not start the site choice");
    }
    // The request ends now; the page learns the outcome by polling GET "/api/site".
    answer(res, 202, Value{{"status", "started"}});
  }

  Page::Shared* sh_;
  Funcs f_;
  base::ContextPtr ctx_;
};

}  // namespace

std::string_view DownloadAddress() { return OMBIX_DOWNLOAD_ADDRESS; }

bool isToolID(std::string_view id) {
  // The whole text must match, so "claude-x" is refused although it starts with a known name.
  // These names go into the tool's arguments.
  static const RE2 tool("kx|claude|codex|pi|prime|dsh|claude-app");
  return RE2::FullMatch(id, tool);
}

base::Result<std::vector<std::string>> keyOursIDs(std::string_view status) {
  SetupStatus st = TRY(readStatus(status));
  std::vector<std::string> ids;
  for (const auto& t : st.Tools) {
    // Leaves out tools that are off, tools whose key was changed by hand, and names that this code
    // does not know.
    if (t.SetUp && t.KeyOurs && isToolID(t.Id)) ids.push_back(t.Id);
  }
  return ids;
}

std::string siteRekeyMsg(std::string_view site) {
  return "Signed in on " + signin::HostPortOf(site) +
         ", but your coding tools still use the previous account's key. Turn each tool that is on off and on "
         "again to give it the new key.";
}


namespace {

// A text member: absent or null leaves it empty; another type fails.
bool textMember(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = base::json::Field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

base::Result<Action> readAction(std::string_view body) {
  const base::Error bad("not an action");
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return bad;
  Action a;
  // An absent member is fine here, but one of the wrong type refuses the action; whether the
  // values make sense is decided in commandLine.
  if (!textMember(*v, "op", a.Op) || !textMember(*v, "tool", a.Tool) || !textMember(*v, "mode", a.Mode) ||
      !textMember(*v, "model", a.Model)) {
    return bad;
  }
  if (const Value* tools = base::json::Field(*v, "tools"); tools && !tools->is_null()) {
    if (!tools->is_array()) return bad;
    for (const auto& t : *tools) {
      if (!t.is_string()) return bad;
      a.Tools.push_back(t.get<std::string>());
    }
  }
  return a;
}

base::Result<std::string> readSiteRequest(std::string_view body) {
  auto v = base::json::Parse(body);
  std::string site;
  if (!v || !v->is_object() || !textMember(*v, "site", site)) return base::Error("not a site request");
  // A missing site comes back as empty text without an error; siteChoice then compares it with the
  // sites offered.
  return site;
}

Page::Page() : sh_(std::make_shared<Shared>()) {}

// The shared state stays at its address, so a running server's pointer to it remains valid. The
// page moved from is left without state, which the destructor and Close check for.
Page::Page(Page&& o) noexcept : PageFuncs(std::move(o)), sh_(std::move(o.sh_)) {}

// The order matters: the server is stopped, then cancelling life ends a running site choice, and
// the wait joins the tasks before the shared state they point to can go.
Page::~Page() {
  if (!sh_) return;
  Close();
  sh_->life->Cancel();
  sh_->tasks.Wait();
}

base::Result<std::string> Page::Open() {
  // Held for the whole start, so two callers cannot start two servers; the second gets the same
  // link.
  std::lock_guard<std::mutex> l(sh_->mu);
  if (!sh_->srv) {
    auto listener = signin::LoopbackListener();
    if (!listener) return listener.error();
    // Made anew for each server, so a link from before a Close no longer works. 24 bytes become 32
    // characters in base64.
    std::string bytes(24, '\0');
    base::Random::Secure().Fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    sh_->secret = signin::base64URL(bytes);
    sh_->port = listener->Port;

    auto srv = std::make_shared<signin::LoopbackServer>();
    srv->adopt(listener->FD);
    srv->set_read_timeout(kHeaderLimit);
    // One request per connection: no idle connection holds a request task
    // or outlives Close.
    srv->set_keep_alive_max_count(1);
    srv->new_task_queue = [] { return new httplib::ThreadPool(kRequestTasks); };
    auto ctx = base::Context::WithCancel(sh_->life);
    // The functions are copied here, so they must be set before Open; a later change does not
    // reach a server that is already running.
    auto h = std::make_shared<Handler>(sh_.get(), std::make_shared<const PageFuncs>(static_cast<const PageFuncs&>(*this)), ctx);
    auto plainRoute = [h](const httplib::Request& req, httplib::Response& res) { (*h)(req, res, nullptr); };
    auto bodyRoute = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
      (*h)(req, res, &r);
    };
    // Each method goes to the same handler for any path, so that unknown paths and wrong methods
    // also pass the host check.
    srv->Get(".*", plainRoute);
    srv->Post(".*", bodyRoute);
    srv->Put(".*", bodyRoute);
    srv->Patch(".*", bodyRoute);
    srv->Delete(".*", bodyRoute);
    srv->Options(".*", plainRoute);

    // Tells the wait below that the loop has returned; if it ended before it was seen running, the
    // wait would otherwise never stop.
    auto ended = std::make_shared<base::Signal>();
    if (!sh_->tasks.Start([srv, ended] {
          srv->listen_after_bind();
          ended->Fire();
        })) {
      base::net::Close(listener->FD);
      return base::Error("could not start the page's server");
    }
    // stop() acts only on a running server.
    while (!srv->is_running() && !ended->Fired()) std::this_thread::sleep_for(1ms);
    if (ended->Fired()) return base::Error("the page's server stopped at once");
    // Stored after the server is known to run, so a failed start leaves no server here and the
    // next Open tries again.
    sh_->srv = std::move(srv);
    sh_->srvCtx = std::move(ctx);
  }
  // Browsers do not send the part after "#" to a server, so the secret stays out of the request
  // line and the referrer.
  return "http://127.0.0.1:" + std::to_string(sh_->port) + "/#" + sh_->secret;
}

void Page::Close() {
  if (!sh_) return;
  std::shared_ptr<signin::LoopbackServer> srv;
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> l(sh_->mu);
    // Taken out under the lock but stopped outside it, because requests still running need the
    // lock to finish. A second Close finds nothing and does nothing.
    srv = std::move(sh_->srv);
    ctx = std::move(sh_->srvCtx);
  }
  if (srv) srv->stop();
  // Reaches the requests still running, whose setup runs and fetches were given this context.
  if (ctx) ctx->Cancel();
}

}  // namespace ombix::coding
