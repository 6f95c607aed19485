// What the package's tests share: a small in-process CAD add-in that joins
// the App's hub as the add-ins do (auth line, hello, one answer line per
// request line) and records what it received; an Asker that answers as told
// and remembers its questions; an in-memory secret store; and readers of the
// audit log; and the test peer through which tests reach the App's own
// workings. Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "confirm/confirm.h"
#include "base/lineconn.h"
#include "store/secrets.h"

namespace ombix::app::testing {

using namespace std::chrono_literals;

// A success answer to each request of a request line (an array for a batch).
std::string AnswerLine(const std::string& line);

class Addin {
 public:
  // The answer line for a request line; nothing sends no answer.
  using Script = std::function<std::optional<std::string>(const std::string& line)>;

  // Connects to the hub at port, authenticates with token and says hello as
  // app; nullptr when the hub refuses. Without a script every request line
  // gets AnswerLine.
  static std::unique_ptr<Addin> Start(int port, const std::string& token, const std::string& app,
                                      Script script = nullptr);
  ~Addin();

  std::vector<std::string> Received();
  bool WaitReceived(std::size_t n, std::chrono::milliseconds limit = 5s);

 private:
  Addin() = default;
  std::shared_ptr<base::LineConn> conn_;
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::jthread reader_;
};

// Answers Ask with a fixed answer and keeps the questions.
class TestAsker : public confirm::Asker {
 public:
  explicit TestAsker(bool yes) : yes_(yes) {}
  void Answer(bool yes) { yes_ = yes; }
  bool Ask(const base::ContextPtr& ctx, std::string_view title, std::string_view text) override;
  std::string Prompt(const base::ContextPtr&, std::string_view, std::string_view) override { return ""; }
  std::vector<std::pair<std::string, std::string>> Questions();

 private:
  std::atomic<bool> yes_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

class MemorySecrets : public store::Secrets {
 public:
  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The audit log's lines in dir, each parsed.
std::vector<base::json::Value> AuditLines(const std::string& dir);

// The App's workings that its callers reach only through the link, the hub
// and the material cache, for tests to drive directly.
class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}
  explicit AppTestPeer(const std::shared_ptr<App>& app) : app_(*app) {}

  bool TEST_enter() { return app_.enter(); }
  void TEST_leave() { app_.leave(); }
  // The relay's and the door's handlers, with the answer's bytes.
  std::string TEST_handlePlatform(const base::ContextPtr& ctx, const std::string& app,
                                  const protocol::Message& request) {
    return app_.handlePlatform(ctx, app, request).Raw;
  }
  std::string TEST_handleHarness(const base::ContextPtr& ctx, std::string_view line) {
    return app_.handleHarness(ctx, line);
  }
  void TEST_reportMaterials(const MaterialResult& result, const std::optional<base::Error>& err) {
    app_.reportMaterials(result, err);
  }
  std::string TEST_nextID() { return app_.nextID(); }

 private:
  App& app_;
};

}  // namespace ombix::app::testing
