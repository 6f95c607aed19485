// The peers the WebSocket client's end-to-end tests and benchmark run
// against, all on loopback and all started by the test itself: node
// processes on the `ws` package, tinyproxy, certificates made with the
// openssl command, and a scripted server in this process for what no
// library sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support.h"

namespace ombix::wsclient::testing {

using namespace std::chrono_literals;

std::string SourceDir();

// A child process with its standard input and output on pipes (standard
// error is shared with the test). Destroying it closes its input, sends
// SIGTERM to it and waits for it.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Started() const { return pid_ > 0; }
  // Writes line and a line feed to the child's standard input.
  void WriteLine(const std::string& line);
  // Takes the first line not taken yet for which pred holds, waiting up to limit.
  std::optional<std::string> TakeLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit = 10s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

// A node script from tests/e2e/wsclient (or elsewhere) that prints JSON
// event lines, the first {"event":"listening","port":N}.
class NodePeer {
 public:
  // Waits for the event ready (the port, when it has one, in its "port").
  NodePeer(const std::string& script, const std::vector<std::string>& args = {},
           std::string_view ready = "listening");
  int Port() const { return port_; }
  bool Ready() const { return ready_; }
  void Send(const std::string& line) { proc_.WriteLine(line); }
  // The next event of that name not taken yet.
  std::optional<base::json::Value> TakeEvent(std::string_view event, std::chrono::milliseconds limit = 10s);

 private:
  Process proc_;
  int port_ = 0;
  bool ready_ = false;
};

// A throwaway CA and server certificates signed by it, made once per process
// in a temporary folder.
struct Certs {
  std::string dir;
  std::string caPEM;
  std::string caFile;
  std::string certFile, keyFile;            // localhost and 127.0.0.1
  std::string otherCertFile, otherKeyFile;  // other.example only
  static const Certs& Get();
};

// tinyproxy on a free loopback port; with Basic authorisation when user is not empty.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  int Port() const { return port_; }

 private:
  ::ombix::testing::TempDir dir_;  // outlives the proxy, which logs into it
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

int FreePort();
bool WaitForPort(int port, std::chrono::milliseconds limit);

// A TCP server on a free loopback port in this process. Each accepted
// connection runs script on the server's thread with a blocking socket
// (reads time out after 5 s); connections are served one after another.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Script helpers.
std::string ReadHead(int fd);  // up to and with the empty line; "" when the peer went away
void WriteAll(int fd, std::string_view data);
std::string HeaderValue(const std::string& head, std::string_view name);
std::string AcceptFor(const std::string& key);
// Reads the upgrade request and answers 101 with the right accept key, plus
// extra bytes in the same write; returns the request head.
std::string Upgrade(int fd, std::string_view extra = {});
// A server frame (unmasked).
std::string Frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
// Reads one client frame and unmasks it; nothing when none comes.
struct ClientFrame {
  std::uint8_t opcode;
  std::string payload;
};
std::optional<ClientFrame> ReadClientFrame(int fd);
// Copies bytes both ways between fd and a fresh connection to 127.0.0.1:port until either ends.
void Pipe(int fd, int port);

// A value one thread sets and another reads.
class Recorder {
 public:
  void Set(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
    set_ = true;
    cv_.notify_all();
  }
  // The value once the server thread recorded it: the client may see the
  // server's answer before that thread got to record what it read.
  std::string Get(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return set_; });
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::string v_;
};

}  // namespace ombix::wsclient::testing
