// A stand-in for the running helper's harness side, for tests of the door
// and the MCP server: a loopback listener that checks the auth line and its
// token as the hub does and answers each op line through a handler. It
// records every line it reads. Thread-safe; Stop (or the destructor) ends
// every connection and joins every task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/json.h"

namespace ombix::mcp::testing {

class FakeHelper {
 public:
  // What to do with one op line: the answer to write, or nothing to close
  // the connection without one.
  using Handler = std::function<std::optional<std::string>(const base::json::Value& msg)>;

  // The answers of a helper with these apps connected: "apps" lists them,
  // "show" and "kx_status" are taken, "call" answers {"ok":true,"response":
  // {"id":...,"ok":true,"result":{"echo":<args>}}} for a connected app and a
  // failure answer "app_unavailable" for any other.
  static Handler Standard(std::vector<std::string> apps);

  FakeHelper(std::string token, Handler handler, int port = 0);
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // Every line read after a good auth line, in order (without line feeds).
  std::vector<std::string> Lines();
  // The auth lines read (without line feeds).
  std::vector<std::string> AuthLines();
  // The number of connections that passed auth.
  int Sessions();
  // Waits until at least n op lines were read.
  bool WaitLines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void SetHandler(Handler h);
  // Ends every open connection (the listener stays).
  void DropConnections();
  void Stop();

 private:
  void acceptLoop();
  void serve(base::net::Socket fd);

  std::string token_;
  base::net::Socket listenFd_ = base::net::kNoSocket;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<std::string> lines_, authLines_;
  int sessions_ = 0;
  std::vector<base::net::Socket> open_;
  bool stopped_ = false;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ombix::mcp::testing
