// A scripted stand-in CAD add-in for the hub's tests, speaking the bridge
// protocol over loopback TCP as the real add-ins do: auth line, hello with
// chosen capabilities and bridge version, then one line per request, each
// handled by the test's script (answer, answer late, answer with another
// id, answer a batch out of order, hang, close, send an over-long line).
// Also a plain line client for auth and harness tests. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "base/lineconn.h"

namespace ombix::hub::testing {

using namespace std::chrono_literals;

// A connected TCP socket to 127.0.0.1:port (bound to the local IPv4
// address from first, when given); -1 when that fails.
base::net::Socket DialFD(int port, const std::string& from = "");

// A line client on 127.0.0.1.
class Client {
 public:
  // Connects to port; nullptr when that fails. With from, the socket is
  // bound to that local IPv4 address first.
  static std::unique_ptr<Client> Dial(int port, const std::string& from = "");
  bool Send(std::string_view line);     // line and a line feed
  bool SendRaw(std::string_view bytes);  // bytes as they are
  // The next line, or nothing on end of input or time-out (see Ended).
  std::optional<std::string> Read(std::chrono::milliseconds limit = 5s);
  // Whether the last failed Read saw the hub close the connection.
  bool Ended() const { return ended_; }
  // Reads until the hub closes the connection; the lines read meanwhile are
  // kept in lines. False when the connection is still open after limit.
  bool WaitEnded(std::chrono::milliseconds limit, std::vector<std::string>* lines = nullptr);
  // Sends the auth line with token (and role, unless absent) and reads the
  // answer.
  std::optional<std::string> Auth(const std::string& token, std::optional<std::string> role = std::nullopt);
  void Close() { conn_->Shutdown(); }

 private:
  explicit Client(base::net::Socket fd) : conn_(std::make_shared<base::LineConn>(fd)) {}
  std::shared_ptr<base::LineConn> conn_;
  bool ended_ = false;
};

struct AddinOptions {
  std::string app = "sketchup";
  std::string bridgeVersion = "0.9.0";
  std::string appVersion = "24.0.484";
  std::string platform = "windows";
  std::vector<std::string> unsupported = {};  // tools marked "supported": false
  std::vector<std::string> extra = {};        // capability names this helper does not know
};

// The hello line of opts: every tool of the protocol supported unless named
// in unsupported.
std::string HelloLine(const AddinOptions& opts);

// A success answer to one request object (a result that fits the tool).
std::string OkAnswer(const base::json::Value& request);
// A success answer to a request line, or to every request of a batch line
// (an array of answers in the given order, or reversed).
std::string AnswerLine(const std::string& line, bool reversed = false);

class Addin {
 public:
  // What the add-in does with request number n (from 0) whose line is line.
  // The script runs on the add-in's reader, so a script that waits holds up
  // the next line, as a CAD program's main thread does.
  using Script = std::function<void(Addin& self, const std::string& line, int n)>;

  // Connects, authenticates and says hello; nullptr when the hub refuses.
  // Without a script every request is answered at once.
  static std::unique_ptr<Addin> Start(int port, const std::string& token, AddinOptions opts = {},
                                      Script script = nullptr);
  ~Addin();

  bool Send(std::string_view line) { return client_->Send(line); }
  bool SendRaw(std::string_view bytes) { return client_->SendRaw(bytes); }
  void Close() { client_->Close(); }

  // The request lines received so far, in order.
  std::vector<std::string> Received();
  // Waits until n request lines were received.
  bool WaitReceived(std::size_t n, std::chrono::milliseconds limit = 5s);
  // Waits until the hub closed the connection; the lines that were not
  // requests (the hub's error lines) are in Notices.
  bool WaitEnded(std::chrono::milliseconds limit = 5s);
  std::vector<std::string> Notices();

 private:
  Addin() = default;
  void run();

  std::unique_ptr<Client> client_;
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_, notices_;
  bool ended_ = false;
  std::jthread reader_;
};

}  // namespace ombix::hub::testing
