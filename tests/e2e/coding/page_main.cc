// The Coding tools page served for the browser tests: the real Page, its
// setup tool runs through the real runner and the stand-in setup tool in the
// state folder's component store, its key and models through codingPage and
// the fake site, and recording fakes for the update, the sites, the sign-in
// and the versions, driven over a small control port.
//
//   coding_page_server --state DIR [--site URL --token T]
//
// Prints {"control":PORT,"page":ADDRESS} once both listen. Control commands
// (JSON over HTTP on 127.0.0.1):
//   GET  /state    address, keys (key fetches), updates, chosen (sites asked
//                  for), waiting (a choice waits for the word), logs
//   POST /set      {"sites"?, "site"?, "account"?, "update"?: "fixes"|"noop"|"fail"|"off",
//                   "hold"?: bool (choices wait for /release)}
//   POST /release  {"error"?, "account"?}: ends the waiting choice
//   POST /restart  closes the page's server and opens it again: {"address"}
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "coding/key.h"
#include "coding/page.h"
#include "prefs/prefs.h"
#include "store/defaultsecrets.h"
#include "store/secrets.h"

using namespace ombix;
using json = nlohmann::json;

namespace {

struct Fakes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sites{"https://ombix.com", "https://chat.delvoran.com"};
  std::string site, account;
  std::string update = "fixes";
  bool hold = false;
  bool waiting = false;
  std::optional<json> release;
  int keys = 0, updates = 0;
  std::vector<std::string> chosen, logs;
};

std::string setupFolder(const std::string& state) {
  std::ifstream in(state + "/components/ombix-setup/current");
  std::string version;
  std::getline(in, version);
  return state + "/components/ombix-setup/" + version;
}

json body(const httplib::Request& req) {
  json v = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  return v.is_object() ? v : json::object();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string state, site, token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--state") state = argv[i + 1];
    else if (a == "--site") site = argv[i + 1];
    else if (a == "--token") token = argv[i + 1];
    else {
      std::cerr << "coding_page_server: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (state.empty()) {
    std::cerr << "coding_page_server: --state DIR is needed\n";
    return 2;
  }
  if (!site.empty()) {
    auto saved = prefs::Update(state, [&](prefs::Prefs& p) { p.Origin = site; });
    auto stored = store::secretsIn(state)->Set(store::kPairingToken, token);
    if (!saved || !stored) {
      std::cerr << "coding_page_server: could not sign the state folder in\n";
      return 1;
    }
  }

  Fakes f;
  coding::Page page = coding::codingPage(state);
  auto key = page.Key;
  page.Key = [&f, key](const base::ContextPtr& ctx) {
    {
      std::lock_guard<std::mutex> l(f.mu);
      ++f.keys;
    }
    return key(ctx);
  };
  page.Update = [&f, state](const base::ContextPtr&) -> base::Status {
    std::lock_guard<std::mutex> l(f.mu);
    ++f.updates;
    if (f.update == "off") return coding::ErrUpdatesOff;
    if (f.update == "fail") return base::Error("the component server could not be reached");
    if (f.update == "noop") return base::Ok();
    // A newer setup tool: the stand-in forgets that it plays an old one.
    const std::string cfg = setupFolder(state) + "/standin.json";
    json settings = json::parse(std::ifstream(cfg), nullptr, false);
    if (settings.is_object()) {
      settings.erase("old");
      std::ofstream(cfg) << settings.dump();
    }
    return base::Ok();
  };
  page.Log = [&f](const std::string& line) {
    std::lock_guard<std::mutex> l(f.mu);
    f.logs.push_back(line);
  };
  page.Sites = [&f] {
    std::lock_guard<std::mutex> l(f.mu);
    return f.sites;
  };
  page.Site = [&f] {
    std::lock_guard<std::mutex> l(f.mu);
    return std::make_pair(f.site, f.account);
  };
  page.ChooseSite = [&f](const base::ContextPtr& ctx, const std::string& s) -> base::Status {
    std::unique_lock<std::mutex> l(f.mu);
    f.chosen.push_back(s);
    if (f.hold) {
      f.waiting = true;
      f.cv.wait(l, [&] { return f.release.has_value() || ctx->IsDone(); });
      f.waiting = false;
    }
    json word = f.release.value_or(json::object());
    f.release.reset();
    if (word.contains("error")) return base::Error(word["error"].get<std::string>());
    f.site = s;
    f.account = word.value("account", "new@example.com");
    return base::Ok();
  };
  page.Versions = [] { return coding::VersionSet{"0.9.21", "1.4.0", "1.0.0"}; };

  auto opened = page.Open();
  if (!opened) {
    std::cerr << "coding_page_server: " << opened.error().Text() << "\n";
    return 1;
  }
  std::mutex addrMu;
  std::string address = *opened;

  httplib::Server control;
  control.Get("/state", [&](const httplib::Request&, httplib::Response& res) {
    json s;
    {
      std::lock_guard<std::mutex> l(addrMu);
      s["address"] = address;
    }
    std::lock_guard<std::mutex> l(f.mu);
    s["keys"] = f.keys;
    s["updates"] = f.updates;
    s["chosen"] = f.chosen;
    s["waiting"] = f.waiting;
    s["logs"] = f.logs;
    res.set_content(s.dump(), "application/json");
  });
  control.Post("/set", [&](const httplib::Request& req, httplib::Response& res) {
    json b = body(req);
    std::lock_guard<std::mutex> l(f.mu);
    if (b.contains("sites")) f.sites = b["sites"].get<std::vector<std::string>>();
    if (b.contains("site")) f.site = b["site"].get<std::string>();
    if (b.contains("account")) f.account = b["account"].get<std::string>();
    if (b.contains("update")) f.update = b["update"].get<std::string>();
    if (b.contains("hold")) f.hold = b["hold"].get<bool>();
    res.set_content("{}", "application/json");
  });
  control.Post("/release", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(f.mu);
      f.release = body(req);
    }
    f.cv.notify_all();
    res.set_content("{}", "application/json");
  });
  control.Post("/restart", [&](const httplib::Request&, httplib::Response& res) {
    page.Close();
    auto again = page.Open();
    if (!again) {
      res.status = 500;
      res.set_content(json{{"error", again.error().Text()}}.dump(), "application/json");
      return;
    }
    std::lock_guard<std::mutex> l(addrMu);
    address = *again;
    res.set_content(json{{"address", address}}.dump(), "application/json");
  });
  int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "coding_page_server: no control port\n";
    return 1;
  }
  std::cout << json{{"control", port}, {"page", address}}.dump() << std::endl;
  control.listen_after_bind();
  return 0;
}
