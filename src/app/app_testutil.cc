#include "app/app_testutil.h"

#include <fstream>
#include <map>

#include "base/files.h"
#include "protocol/protocol.h"

namespace ombix::app::testing {

namespace json = base::json;

namespace {

// The result's shape follows the tool; a tool not named here gets a made-up entity id derived from
// the request's, so id "7" gives "E-7" and a request without an id gives "E-x".
std::string okAnswer(const json::Value& request) {
  const std::string tool = request.value("tool", "");
  json::Value result;
  if (tool == "list_entities" || tool == "query_drawing") {
    result = json::Value{{"entities", json::Value::array()}};
  } else if (tool == "undo") {
    result = json::Value{{"undone", 1}};
  } else if (tool == "export") {
    result = json::Value{{"format", "dwg"}, {"path", "model.dwg"}, {"bytes", 1}};
  } else if (tool == "get_geometry_summary" || tool == "delete_entities" || tool == "modify_entities") {
    result = json::Value::object();
  } else {
    result = json::Value{{"id", "E-" + request.value("id", std::string("x"))}};
  }
  json::Writer w;
  w.BeginObject()
      .Member("v", 1)
      .Member("id", request.value("id", std::string()))
      .Member("ok", true)
      .Member("tool", tool)
      .Member("result", result)
      .EndObject();
  return w.Take();
}

std::string helloLine(const std::string& app) {
  json::Value caps = json::Value::object();
  // Claims support for each tool the protocol names, so a tool added there is announced here
  // without a change.
  for (auto tool : protocol::ToolNames) caps[std::string(tool)] = json::Value{{"supported", true}};
  json::Writer w;
  w.BeginObject()
      .Member("type", std::string_view("hello"))
      .Member("v", 1)
      .Member("app", app)
      .Member("platform", std::string_view("windows"))
      .Member("appVersion", std::string_view("24.0"))
      .Member("bridgeVersion", std::string_view("0.9.0"))
      .Member("capabilities", caps)
      .EndObject();
  return w.Take();
}

}  // namespace

std::string AnswerLine(const std::string& line) {
  auto v = json::Parse(line);
  // A line that does not parse still gets an answer, an empty object, so the sender is not left
  // waiting.
  if (!v.has_value()) return "{}";
  if (!v->is_array()) return okAnswer(*v);
  std::string out = "[";
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (i) out += ',';
    out += okAnswer((*v)[i]);
  }
  return out + "]";
}

std::unique_ptr<Addin> Addin::Start(int port, const std::string& token, const std::string& app, Script script) {
  auto conn = base::LineConn::Dial(base::Context::Background(), "127.0.0.1", port);
  if (!conn.has_value()) return nullptr;
  std::unique_ptr<Addin> a(new Addin());
  a->conn_ = std::move(*conn);
  auto deadline = [] { return base::SteadyClock::now() + 5s; };
  if (!a->conn_->Write(R"({"type":"auth","token":")" + token + "\"}\n", 5s).has_value()) return nullptr;
  auto ok = a->conn_->ReadLine(deadline());
  // The reply is compared as exact text: an extra member or a space would count as a refusal.
  if (!ok.has_value() || *ok != R"({"type":"ok"})") return nullptr;
  if (!a->conn_->Write(helloLine(app) + "\n", 5s).has_value()) return nullptr;
  a->script_ = script ? std::move(script) : [](const std::string& line) -> std::optional<std::string> {
    return AnswerLine(line);
  };
  // Started last, because the thread uses script_ and becomes the connection's reader; until here
  // Start itself reads the replies.
  a->reader_ = std::jthread([p = a.get()] {
    for (;;) {
      auto line = p->conn_->ReadLine(std::nullopt);
      if (!line.has_value()) return;
      {
        std::lock_guard<std::mutex> l(p->mu_);
        p->received_.push_back(*line);
      }
      p->cv_.notify_all();
      // Runs after the line is stored and outside the lock, so whoever sees the answer also finds
      // the request in Received, and a slow script does not block Received.
      if (auto answer = p->script_(*line)) (void)p->conn_->Write(*answer + "\n", 5s);
    }
  });
  return a;
}

Addin::~Addin() {
  // The reader waits without a deadline, so the connection has to be shut down before the thread
  // is joined. reader_ is the last member and is therefore destroyed, and joined, first, while the
  // members it uses still exist.
  if (conn_) conn_->Shutdown();
}

std::vector<std::string> Addin::Received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

bool Addin::WaitReceived(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Counts lines since Start, not new ones, so it returns at once when n have already come; false
  // means the limit passed first.
  return cv_.wait_for(l, limit, [&] { return received_.size() >= n; });
}

bool TestAsker::Ask(const base::ContextPtr&, std::string_view title, std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  asked_.emplace_back(std::string(title), std::string(text));
  return yes_;
}

std::vector<std::pair<std::string, std::string>> TestAsker::Questions() {
  std::lock_guard<std::mutex> l(mu_);
  return asked_;
}

base::Status MemorySecrets::Delete(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  // Deleting an absent name succeeds too. The lookup takes the string_view as it is, and the erase
  // goes by iterator.
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return base::Ok();
}

base::Result<std::string> MemorySecrets::Get(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return store::ErrNotFound;
  return it->second;
}

base::Status MemorySecrets::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> l(mu_);
  values_[std::string(name)] = std::string(value);
  return base::Ok();
}

std::vector<json::Value> AuditLines(const std::string& dir) {
  std::vector<json::Value> out;
  std::ifstream in(base::JoinPath(dir, "audit.log"));
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    // An unparsable line is kept as a string value, so line counts stay true and a failing test
    // can print the text. A missing log gives an empty list.
    out.push_back(v.has_value() ? std::move(v).value() : json::Value("unreadable: " + line));
  }
  return out;
}

}  // namespace ombix::app::testing
