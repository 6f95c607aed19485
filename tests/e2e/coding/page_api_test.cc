// The Coding tools page's API over real HTTP: the page served in this process
// with the real setup tool runner and its stand-in, and recording fakes for
// the key, the models, the update, the sites and the sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "coding/key.h"
#include "coding/page.h"
#include "standins.h"
#include "support.h"

namespace ombix::coding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kKey[] = "sk-ombix-secret-4f1d";
constexpr char kMain[] = "https://ombix.com";
constexpr char kSecond[] = "https://chat.delvoran.com";

// What the fakes were asked and what they answer; guarded by mu.
struct Fakes {
  std::mutex mu;
  std::condition_variable cv;
  int keys = 0, updates = 0, models = 0;
  std::optional<base::Error> keyErr, updateErr, modelsErr;
  bool updateFixes = false;
  std::vector<std::string> modelList{"claude-sonnet-4", "gpt-5"};
  std::vector<std::string> logs, chosen;
  std::string site, account;
  bool holdChoice = false, released = false;
  std::optional<base::Error> chooseErr;
  std::string keyAfterChoice = kKey;
};

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json doc() const { return json::parse(body, nullptr, false); }
};

class PageAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USERPROFILE", home_.path().c_str(), 1);
    tool_ = testing::InstallSetupStandin(state_.path() + "/components");
    page_ = std::make_unique<Page>(makePage(true));
    open();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(f_.mu);
      f_.released = true;
    }
    f_.cv.notify_all();
    page_.reset();
  }

  Page makePage(bool withChoice) {
    Page p = codingPage(state_.path());
    p.Key = [this](const base::ContextPtr&) -> base::Result<AppKey> {
      std::lock_guard<std::mutex> l(f_.mu);
      ++f_.keys;
      if (f_.keyErr) return *f_.keyErr;
      return AppKey{f_.keyAfterChoice, "https://gw.example/v1", "https://gw.example"};
    };
    p.Models = [this](const base::ContextPtr&) -> base::Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> l(f_.mu);
      ++f_.models;
      if (f_.modelsErr) return *f_.modelsErr;
      return f_.modelList;
    };
    p.Update = [this](const base::ContextPtr&) -> base::Status {
      std::lock_guard<std::mutex> l(f_.mu);
      ++f_.updates;
      if (f_.updateErr) return *f_.updateErr;
      if (f_.updateFixes) tool_.Configure(json::object());
      return base::Ok();
    };
    p.Log = [this](const std::string& s) {
      std::lock_guard<std::mutex> l(f_.mu);
      f_.logs.push_back(s);
    };
    p.Sites = [] { return std::vector<std::string>{kMain, kSecond}; };
    p.Site = [this] {
      std::lock_guard<std::mutex> l(f_.mu);
      return std::make_pair(f_.site, f_.account);
    };
    if (withChoice) {
      p.ChooseSite = [this](const base::ContextPtr& ctx, const std::string& s) -> base::Status {
        std::unique_lock<std::mutex> l(f_.mu);
        f_.chosen.push_back(s);
        f_.cv.wait(l, [&] { return !f_.holdChoice || f_.released || ctx->IsDone(); });
        if (f_.chooseErr) return *f_.chooseErr;
        f_.site = s;
        f_.account = "new@example.com";
        f_.keyAfterChoice = "sk-second-account-9a";
        return base::Ok();
      };
    }
    p.Versions = [] { return VersionSet{"0.9.21", "1.4.0", ""}; };
    return p;
  }

  void open() {
    auto a = page_->Open();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    address_ = *a;
    auto hash = address_.find("/#");
    ASSERT_NE(hash, std::string::npos);
    secret_ = address_.substr(hash + 2);
    port_ = std::stoi(address_.substr(std::string("http://127.0.0.1:").size(), hash));
  }

  std::string self() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Headers page(httplib::Headers more = {}) const {
    more.emplace("X-Ombix-Page", secret_);
    return more;
  }

  Answer request(const std::string& method, const std::string& path, const httplib::Headers& headers,
                 const std::string& body = "") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30s);
    httplib::Headers h = headers;
    if (h.find("Host") == h.end()) h.emplace("Host", self());
    httplib::Result r = method == "GET"    ? c.Get(path, h)
                        : method == "PUT"  ? c.Put(path, h, body, "application/json")
                                           : c.Post(path, h, body, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return {};
    }
    return Answer{r->status, r->body, r->headers};
  }
  Answer get(const std::string& path) const { return request("GET", path, page()); }
  Answer post(const std::string& path, const json& body) const { return request("POST", path, page(), body.dump()); }

  std::vector<json> runs() const { return tool_.Runs(); }
  std::vector<std::vector<std::string>> argLists() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : runs()) out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
  }
  static std::string envOf(const json& run, const std::string& name) {
    for (const auto& e : run["env"]) {
      std::string s = e.get<std::string>();
      if (s.rfind(name + "=", 0) == 0) return s.substr(name.size() + 1);
    }
    return "";
  }
  // The stand-in's state file as a set-up would leave it.
  void setUpTools(const std::vector<std::string>& ids) {
    json h = json::object();
    for (const auto& id : ids) h[id] = {{"base", "https://gw.example"}};
    std::filesystem::create_directories(home_.path() + "/.ombix");
    std::ofstream(home_.path() + "/.ombix/setup-state.json") << json{{"harnesses", h}}.dump();
  }
  void waitSiteIdle() {
    for (int i = 0; i < 400; ++i) {
      if (!get("/api/site").doc().value("busy", true)) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the site choice did not end";
  }

  testing::TempDir state_, home_;
  testing::SetupStandin tool_;
  Fakes f_;
  std::unique_ptr<Page> page_;
  std::string address_, secret_;
  int port_ = 0;
};

TEST_F(PageAPITest, OtherHostsOriginsAndSecretsAreRefusedBeforeAnyWork) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"localhost with the port", page({{"Host", "localhost:" + p}}), 421, "wrong host\n"},
      {"no port", page({{"Host", "127.0.0.1"}}), 421, "wrong host\n"},
      {"another name", page({{"Host", "rebind.example:" + p}}), 421, "wrong host\n"},
      {"another port", page({{"Host", "127.0.0.1:1"}}), 421, "wrong host\n"},
      {"another origin", page({{"Origin", "http://127.0.0.2:" + p}}), 403, "wrong origin\n"},
      {"origin null", page({{"Origin", "null"}}), 403, "wrong origin\n"},
      {"origin localhost", page({{"Origin", "http://localhost:" + p}}), 403, "wrong origin\n"},
      {"no secret", {}, 401, "open this page from the Ombix app's menu\n"},
      {"wrong secret", {{"X-Ombix-Page", secret_.substr(1) + "x"}}, 401, "open this page from the Ombix app's menu\n"},
      {"longer secret", {{"X-Ombix-Page", secret_ + "x"}}, 401, "open this page from the Ombix app's menu\n"},
      {"empty secret", {{"X-Ombix-Page", ""}}, 401, "open this page from the Ombix app's menu\n"},
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/status"}, {"GET", "/api/models"}, {"POST", "/api/action"}, {"GET", "/api/site"}, {"POST", "/api/site"}};
  for (const auto& c : cases) {
    for (const auto& [method, path] : routes) {
      std::string body = path == "/api/site" ? json{{"site", kSecond}}.dump() : R"({"op":"enable","tool":"kx"})";
      Answer a = request(method, path, c.headers, body);
      EXPECT_EQ(a.status, c.status) << c.name << " " << method << " " << path;
      EXPECT_EQ(a.body, c.body) << c.name << " " << path;
      for (const auto& [k, v] : a.headers) EXPECT_THAT(k, Not(HasSubstr("Access-Control-"))) << c.name;
    }
  }
  // The page itself and unknown paths are behind the host check too.
  EXPECT_EQ(request("GET", "/", {{"Host", "localhost:" + p}}).status, 421);
  EXPECT_EQ(request("GET", "/nothing", {{"Host", "localhost:" + p}}).status, 421);

  EXPECT_TRUE(runs().empty());
  std::lock_guard<std::mutex> l(f_.mu);
  EXPECT_EQ(f_.keys, 0);
  EXPECT_EQ(f_.models, 0);
  EXPECT_TRUE(f_.chosen.empty());
}

TEST_F(PageAPITest, ThePageItsHeadersAndTheServersPlainAnswers) {
  Answer a = request("GET", "/", {});
  EXPECT_EQ(a.status, 200);
  std::ifstream in(testing::SourceDir() + "/src/coding/page.html", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(a.body, want.str());
  auto header = [&](const char* name) { return a.headers.count(name) ? a.headers.find(name)->second : "-"; };
  EXPECT_EQ(header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(header("X-Frame-Options"), "DENY");
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("Referrer-Policy"), "no-referrer");

  Answer missing = get("/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(get("/index.html").status, 404);
  Answer wrongMethod = request("PUT", "/api/status", page(), "{}");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.headers.find("Allow")->second, "GET");
  EXPECT_EQ(post("/", json::object()).status, 405);
  EXPECT_EQ(request("PUT", "/api/site", page(), "{}").headers.find("Allow")->second, "GET, POST");
  EXPECT_TRUE(runs().empty());
}

TEST_F(PageAPITest, StatusCarriesTheVersionsAndAnUnreadableStatusIsAnError) {
  setUpTools({"kx"});
  Answer a = get("/api/status");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.find("Content-Type")->second, "application/json");
  EXPECT_NE(a.body.back(), '\n');
  json doc = a.doc();
  EXPECT_EQ(doc["versions"], (json{{"app", "0.9.21"}, {"kx", "1.4.0"}, {"setup", ""}}));
  EXPECT_EQ(doc["tools"][0]["id"], "kx");
  EXPECT_TRUE(doc["tools"][0]["setUp"].get<bool>());
  // Members in ascending name order, inside the tools too.
  EXPECT_LT(a.body.find("\"tools\""), a.body.find("\"versions\""));
  EXPECT_LT(a.body.find("\"asksMode\""), a.body.find("\"id\""));

  for (const json& odd : {json::array({1, 2}), json("tools"), json(nullptr)}) {
    tool_.Configure({{"status", odd}});
    Answer bad = get("/api/status");
    EXPECT_EQ(bad.status, 502) << odd;
    EXPECT_EQ(bad.body, "{\"error\":\"the setup tool gave a status that could not be read\"}\n");
  }
  tool_.Configure({{"fail", {{"code", 3}, {"stderr", "state file is locked"}}}});
  Answer failed = get("/api/status");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.doc(), (json{{"error", "state file is locked"}}));
}

TEST_F(PageAPITest, AnOutOfDateSetupToolIsUpdatedOnceAndRunAgain) {
  const std::string stuck = "Ombix could not update its setup tool on this computer. Reinstall the app from " +
                            std::string(DownloadAddress()) + ".";
  struct Case {
    std::string name;
    bool fixes;
    std::optional<base::Error> updateErr;
    int status;
    json answer;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"the update brings a new tool", true, std::nullopt, 200, nullptr, 2},
      {"still old after the update", false, std::nullopt, 502, {{"code", "setup_stuck"}, {"error", stuck}}, 2},
      {"updates off", false, ErrUpdatesOff, 502,
       {{"code", "setup_updates_off"},
        {"error",
         "The setup tool on this computer is out of date and automatic updates are off. Turn on Update automatically "
         "in the Ombix app's menu, then open this page again."}},
       1},
      {"the update fails", false, base::Error("connection refused"), 502,
       {{"code", "setup_update_failed"},
        {"error", "Ombix could not update its setup tool just now. Check the connection, then press Try again."}},
       1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(f_.mu);
      f_.updates = 0;
      f_.updateFixes = c.fixes;
      f_.updateErr = c.updateErr;
      f_.logs.clear();
    }
    auto before = runs().size();
    tool_.Configure({{"old", true}});
    Answer a = get("/api/status");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.doc(), c.answer) << c.name;
    }
    EXPECT_EQ(runs().size() - before, c.runs) << c.name;
    std::lock_guard<std::mutex> l(f_.mu);
    EXPECT_EQ(f_.updates, 1) << c.name;
    if (c.name == "the update fails") {
      EXPECT_THAT(f_.logs, ElementsAre("could not update the setup tool: connection refused"));
    }
  }

  // Without an updater the page says at once that the tool is stuck.
  page_.reset();
  Page bare = codingPage(state_.path());
  page_ = std::make_unique<Page>(std::move(bare));
  open();
  tool_.Configure({{"old", true}});
  Answer a = get("/api/status");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.doc()["code"], "setup_stuck");
}

TEST_F(PageAPITest, ActionsBecomeTheirCommandLines) {
  tool_.Configure({{"toolIds", {"kx", "claude", "codex", "pi"}}, {"toolPatch", {{"codex", {{"keyOurs", false}}}}}});
  setUpTools({"kx", "codex"});
  struct Case {
    json body;
    int status;
    std::string error;                           // for a refusal
    std::vector<std::vector<std::string>> args;  // the runs, the status runs included
    bool keyed = false;
  };
  const std::vector<Case> cases = {
      {{{"op", "setup"}, {"tools", {"kx", "kx", "codex"}}}, 200, "", {{"--yes", "--only=kx,codex"}}, true},
      {{{"op", "setup"}, {"tools", json::array()}}, 400, "choose at least one tool", {}},
      {{{"op", "setup"}, {"tools", {"kx", "vim"}}}, 400, "unknown tool", {}},
      {{{"op", "enable"}, {"tool", "claude-app"}}, 200, "", {{"--yes", "--only=claude-app"}}, true},
      {{{"op", "enable"}, {"tool", "kx,codex"}}, 400, "unknown tool", {}},
      {{{"op", "reset"}}, 400, "unknown tool", {}},
      {{{"op", "refresh"}}, 200, "", {{"--refresh"}}},
      {{{"op", "mode"}, {"tool", "pi"}, {"mode", "default"}}, 400, "only Claude Code and Codex have a mode", {{"--status"}}},
      {{{"op", "mode"}, {"tool", "codex"}, {"mode", "default"}}, 400,
       "this tool's key was changed by hand; turn it off and on again to use your Ombix key", {{"--status"}}},
      {{{"op", "mode"}, {"tool", "claude"}, {"mode", "main"}}, 400, "mode is default or beside", {{"--status"}}},
      {{{"op", "mode"}, {"tool", "claude"}, {"mode", "beside"}}, 200, "",
       {{"--status"}, {"--only=claude", "--mode=beside"}}, true},
      {{{"OP", "reset"}, {"Tool", "codex"}}, 200, "", {{"--uninstall", "--only=codex"}}},
      {{{"op", "model"}, {"model", "-rm"}}, 400, "not a model name", {}},
      {{{"op", "model"}, {"model", "claude-sonnet-4"}}, 200, "",
       {{"--status"}, {"--yes", "--only=kx,claude", "--model=claude-sonnet-4"}}, true},
      {{{"op", "uninstall"}}, 200, "", {{"--uninstall"}}},
      {{{"op", "model"}, {"model", "catalog"}}, 400, "set up a tool first", {{"--status"}}},
      {{{"op", "dance"}}, 400, "unknown action", {}},
      {{{"op", "setup"}, {"tools", "kx"}}, 400, "bad request", {}},
      {json::array({"op"}), 400, "bad request", {}},
  };
  for (const auto& c : cases) {
    auto before = runs().size();
    int keysBefore;
    {
      std::lock_guard<std::mutex> l(f_.mu);
      keysBefore = f_.keys;
    }
    Answer a = post("/api/action", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.body.back(), '\n') << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.doc(), (json{{"error", c.error}})) << c.body;
    }
    auto all = runs();
    std::vector<std::vector<std::string>> got;
    for (auto i = before; i < all.size(); ++i) got.push_back(all[i]["args"].get<std::vector<std::string>>());
    EXPECT_EQ(got, c.args) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(envOf(all.back(), "OMBIX_API_KEY"), c.keyed ? kKey : "") << c.body;
      EXPECT_EQ(envOf(all.back(), "OMBIX_BASE_URL"), c.keyed ? "https://gw.example" : "") << c.body;
      EXPECT_TRUE(a.doc()["output"].is_string()) << c.body;
    }
    std::lock_guard<std::mutex> l(f_.mu);
    EXPECT_EQ(f_.keys - keysBefore, c.status == 200 && c.keyed ? 1 : 0) << c.body;
  }
}

TEST_F(PageAPITest, BodiesKeysAndFailedRuns) {
  const std::string action = R"({"op":"refresh"})";
  Answer fits = request("POST", "/api/action", page(), action + std::string(kMostBody - action.size(), ' '));
  EXPECT_EQ(fits.status, 200) << fits.body;
  Answer tooLong = request("POST", "/api/action", page(), action + std::string(kMostBody + 1 - action.size(), ' '));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(request("POST", "/api/site", page(), std::string(kMostBody + 1, ' ')).status, 400);
  EXPECT_EQ(request("POST", "/api/action", page(), "{\"op\":").status, 400);

  // The key never comes back, neither in an output nor in an error.
  tool_.Configure({{"echoKey", true}});
  Answer echoed = post("/api/action", {{"op", "enable"}, {"tool", "kx"}});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_THAT(echoed.body, HasSubstr("[key]"));
  tool_.Configure({{"echoKey", true}, {"fail", {{"code", 1}, {"stderr", "gateway said no to the key\n"}}}});
  Answer failed = post("/api/action", {{"op", "enable"}, {"tool", "kx"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_THAT(failed.doc()["error"].get<std::string>(), HasSubstr("gateway said no"));
  EXPECT_THAT(failed.doc()["output"].get<std::string>(), HasSubstr("[key]"));
  for (const auto& a : {echoed, failed}) EXPECT_THAT(a.body, Not(HasSubstr(kKey)));

  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.keyErr = base::Error("this computer is not signed in");
  }
  auto before = runs().size();
  Answer noKey = post("/api/action", {{"op", "enable"}, {"tool", "kx"}});
  EXPECT_EQ(noKey.status, 502);
  EXPECT_EQ(noKey.doc(), (json{{"error", "could not get your coding key: this computer is not signed in"}}));
  EXPECT_EQ(runs().size(), before);
}

TEST_F(PageAPITest, ModelsAnswerTheirListOrWhyNot) {
  Answer a = get("/api/models");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"models\":[\"claude-sonnet-4\",\"gpt-5\"]}\n");
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.modelList.clear();
  }
  EXPECT_EQ(get("/api/models").body, "{\"models\":[]}\n");
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.modelsErr = ErrNotSignedIn;
  }
  Answer out = get("/api/models");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, "{\"code\":\"not_signed_in\",\"error\":\"not signed in\"}\n");
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.modelsErr = base::Error("the gateway answered 500");
  }
  Answer failed = get("/api/models");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.doc(), (json{{"code", "models_failed"}, {"error", "could not load the model list"}}));
}

TEST_F(PageAPITest, OneChangeAtATimeWhileStatusIsStillAnswered) {
  tool_.Configure({{"sleepMs", 1500}});
  Answer first;
  std::jthread slow([&] { first = post("/api/action", {{"op", "enable"}, {"tool", "kx"}}); });
  std::this_thread::sleep_for(400ms);
  Answer second = post("/api/action", {{"op", "enable"}, {"tool", "codex"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"another change is still running\"}\n");
  EXPECT_EQ(post("/api/site", {{"site", kSecond}}).status, 409);
  // Polls go on beside the change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/status").status, 200);
  EXPECT_EQ(get("/api/site").status, 200);
  slow.join();
  EXPECT_EQ(first.status, 200) << first.body;
  tool_.Configure(json::object());
  EXPECT_EQ(post("/api/action", {{"op", "enable"}, {"tool", "codex"}}).status, 200);
}

TEST_F(PageAPITest, SiteStateAndTheChecksBeforeAChoice) {
  Answer s = get("/api/site");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"sites":["https://ombix.com","https://chat.delvoran.com"],"site":"","signedInAs":"","busy":false})"
                    "\n");
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.site = kMain;
    f_.account = "ana@example.com";
  }
  Answer already = post("/api/site", {{"site", kMain}});
  EXPECT_EQ(already.status, 200);
  EXPECT_EQ(already.body, "{\"output\":\"Already signed in on this site.\"}\n");
  for (const json& body : {json{{"site", std::string(kSecond) + "/"}}, json{{"site", "https://evil.example"}},
                           json{{"site", ""}}}) {
    Answer a = post("/api/site", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.doc(), (json{{"error", "choose one of the sites offered"}}));
  }
  EXPECT_EQ(post("/api/site", {{"site", 7}}).doc(), (json{{"error", "bad request"}}));
  {
    std::lock_guard<std::mutex> l(f_.mu);
    EXPECT_TRUE(f_.chosen.empty());
  }

  // A page without sites says null; one without a sign-in cannot choose.
  Page other = makePage(false);
  other.Sites = nullptr;
  auto at = [](const std::string& addr) {
    auto hash = addr.find("/#");
    return std::make_pair(std::stoi(addr.substr(17, hash - 17)), addr.substr(hash + 2));
  };
  auto addr = other.Open();
  ASSERT_TRUE(addr.has_value());
  auto [port, sec] = at(*addr);
  auto r = httplib::Client("127.0.0.1", port).Get("/api/site", {{"X-Ombix-Page", sec}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"sites":null,"site":"https://ombix.com","signedInAs":"ana@example.com","busy":false})"
                     "\n");
  other.Close();
  other.Sites = [] { return std::vector<std::string>{kMain, kSecond}; };
  addr = other.Open();
  ASSERT_TRUE(addr.has_value());
  std::tie(port, sec) = at(*addr);
  auto r2 = httplib::Client("127.0.0.1", port).Post("/api/site", {{"X-Ombix-Page", sec}},
                                                    json{{"site", kSecond}}.dump(), "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 501);
  EXPECT_EQ(r2->body, "{\"error\":\"choosing a site is not available here\"}\n");
}

TEST_F(PageAPITest, ASwitchKeysAgainExactlyTheToolsThatCarriedOurKey) {
  tool_.Configure({{"toolPatch", {{"codex", {{"keyOurs", false}}}}}});
  setUpTools({"kx", "claude", "codex"});
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.site = kMain;
    f_.account = "ana@example.com";
    f_.holdChoice = true;
  }
  Answer started = post("/api/site", {{"site", kSecond}});
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "{\"status\":\"started\"}\n");
  EXPECT_TRUE(get("/api/site").doc()["busy"].get<bool>());
  EXPECT_EQ(post("/api/action", {{"op", "refresh"}}).status, 409);
  EXPECT_EQ(post("/api/site", {{"site", kSecond}}).status, 409);
  auto before = runs().size();
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.released = true;
  }
  f_.cv.notify_all();
  waitSiteIdle();
  auto all = runs();
  ASSERT_EQ(all.size() - before, 2u);
  EXPECT_EQ(all[before]["args"], json({"--status"}));
  EXPECT_EQ(all[before + 1]["args"], json({"--yes", "--only=kx,claude"}));
  EXPECT_EQ(envOf(all[before + 1], "OMBIX_API_KEY"), "sk-second-account-9a");
  Answer done = get("/api/site");
  EXPECT_EQ(done.body, R"({"sites":["https://ombix.com","https://chat.delvoran.com"],"site":"https://chat.delvoran.com","signedInAs":"new@example.com","busy":false})"
                       "\n");
  EXPECT_EQ(post("/api/action", {{"op", "refresh"}}).status, 200);

  // A failed re-key keeps the sign-in and says what to do.
  tool_.Configure({{"fail", {{"code", 1}, {"stderr", "disk full"}}}});
  EXPECT_EQ(post("/api/site", {{"site", kMain}}).status, 202);
  waitSiteIdle();
  EXPECT_EQ(get("/api/site").doc()["error"],
            "Signed in on ombix.com, but your coding tools still use the previous account's key. Turn each tool "
            "that is on off and on again to give it the new key.");
  std::lock_guard<std::mutex> l(f_.mu);
  EXPECT_THAT(f_.logs, ElementsAre("re-key after a switch: disk full"));
}

TEST_F(PageAPITest, AChoiceThatIsNoSwitchOrFailsSetsNoToolUp) {
  setUpTools({"kx"});
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.site = kMain;  // signed out there
  }
  auto before = runs().size();
  EXPECT_EQ(post("/api/site", {{"site", kMain}}).status, 202);
  waitSiteIdle();
  EXPECT_EQ(runs().size(), before);
  {
    std::lock_guard<std::mutex> l(f_.mu);
    f_.chooseErr = base::Error("sign-in was cancelled in the browser");
  }
  EXPECT_EQ(post("/api/site", {{"site", kSecond}}).status, 202);
  waitSiteIdle();
  EXPECT_EQ(get("/api/site").doc()["error"], "sign-in was cancelled in the browser");
  EXPECT_EQ(runs().size(), before);
  std::lock_guard<std::mutex> l(f_.mu);
  EXPECT_EQ(f_.keys, 0);
}

TEST_F(PageAPITest, CloseEndsTheServerAtOnceAndAnotherOpenHasANewSecret) {
  auto again = page_->Open();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, address_);

  tool_.Configure({{"sleepMs", 1500}});
  // The request thread gets its port and headers as copies: the second
  // open below changes the fixture's while the request may still be going.
  std::jthread slow([port = port_, headers = page({{"Host", self()}})] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5s);
    (void)c.Post("/api/action", headers, R"({"op":"refresh"})", "application/json");
  });
  std::this_thread::sleep_for(400ms);
  page_->Close();
  // The run is still going: Close did not wait for it.
  EXPECT_TRUE(runs().empty());
  httplib::Client c("127.0.0.1", port_);
  EXPECT_FALSE(c.Get("/", {{"Host", self()}}));

  const std::string oldSecret = secret_;
  const int oldPort = port_;
  open();
  EXPECT_NE(secret_, oldSecret);
  EXPECT_EQ(secret_.size(), 32u);
  EXPECT_EQ(secret_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  (void)oldPort;
  Answer stale = request("GET", "/api/status", {{"X-Ombix-Page", oldSecret}});
  EXPECT_EQ(stale.status, 401);
  slow.join();
}

}  // namespace
}  // namespace ombix::coding
