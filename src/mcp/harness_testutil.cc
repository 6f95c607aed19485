/*
 * Runs a loopback server that checks each connection's first line, then records the later ones and
 * answers them through a replaceable handler. The constructor starts an accept thread, which gives
 * each connection a thread of its own running serve. Those threads and the test's calls share the
 * records, the handler, the socket list and the stop flag under one mutex. Since the threads use
 * the object's members, Stop has to join them before the object goes away.
 */
#include "mcp/harness_testutil.h"

#include <algorithm>
#include <stdexcept>

#include "base/json.h"

namespace ombix::mcp::testing {
namespace {

namespace json = base::json;
namespace net = base::net;

// Reads one line (without its line feed) from fd; nothing at the end.
std::optional<std::string> readLine(net::Socket fd, std::string& buf) {
  for (;;) {
    // One receive may bring several lines: with "a\nb\n" this call returns "a" and the next
    // returns "b" without receiving. The same buf must therefore serve a connection for its whole
    // life.
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[65536];
    std::ptrdiff_t n = net::Recv(fd, chunk, sizeof chunk);
    if (n < 0 && net::IsInterrupted(net::LastError())) continue;
    // Zero is the peer's close. Bytes still in buf without a line feed are dropped, not returned
    // as a line.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Send may take only part of the text, so the loop goes on with the rest. After false, part of the
// line may already have gone out.
bool writeLine(net::Socket fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    std::ptrdiff_t n = net::Send(fd, rest.data(), rest.size());
    if (n < 0 && net::IsInterrupted(net::LastError())) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string text(const json::Value& v, const char* key) {
  auto s = json::StringField(v, key);
  return s ? *s : std::string();
}

}  // namespace

// The handler owns its copy of apps and only reads it, so it can outlive this call.
FakeHelper::Handler FakeHelper::Standard(std::vector<std::string> apps) {
  return [apps = std::move(apps)](const json::Value& msg) -> std::optional<std::string> {
    std::string op = text(msg, "op");
    json::Value a = json::Value::object();
    if (op == "apps") {
      json::Value list = json::Value::array();
      for (const auto& name : apps) {
        json::Value item = json::Value::object();
        item["app"] = name;
        item["capabilities"] = json::Value::object();
        item["platform"] = "windows";
        list.push_back(std::move(item));
      }
      a["apps"] = std::move(list);
      a["ok"] = true;
    } else if (op == "show") {
      a["ok"] = true;
    } else if (op == "kx_status") {
      a["host"] = "none";
      a["link"] = "connected";
      a["ok"] = true;
    } else if (op == "call") {
      std::string app = text(msg, "app");
      std::string tool = text(msg, "tool");
      json::Value response = json::Value::object();
      response["id"] = "h-1-1";
      response["tool"] = tool;
      response["v"] = 1;
      // With apps {"a"}, a call for "a" echoes its args, while one for "b" fails inside response.
      // The outer ok is true for both, because it only says that the op was handled.
      if (std::find(apps.begin(), apps.end(), app) != apps.end()) {
        json::Value result = json::Value::object();
        const json::Value* args = json::Field(msg, "args");
        result["echo"] = args ? *args : json::Value::object();
        response["ok"] = true;
        response["result"] = std::move(result);
      } else {
        json::Value err = json::Value::object();
        err["code"] = "app_unavailable";
        err["message"] = app + " is not connected to the helper";
        json::Value details = json::Value::object();
        details["outcomeUnknown"] = false;
        err["details"] = std::move(details);
        response["error"] = std::move(err);
        response["ok"] = false;
      }
      a["ok"] = true;
      a["response"] = std::move(response);
    } else {
      json::Value err = json::Value::object();
      err["code"] = "invalid_request";
      err["message"] = "unknown op";
      a["error"] = std::move(err);
      a["ok"] = false;
    }
    return json::Write(a);
  };
}

FakeHelper::FakeHelper(std::string token, Handler handler, int port)
    : token_(std::move(token)), handler_(std::move(handler)) {
  listenFd_ = net::OpenStream(net::Family::kIPv4, false);
  net::SetReuseAddress(listenFd_);
  net::Address sa = net::Address::Loopback4(port);
  if (net::Bind(listenFd_, sa) != 0 || net::Listen(listenFd_, 16) != 0) {
    // The destructor does not run when the constructor throws, so the listener is closed here.
    net::Close(listenFd_);
    throw std::runtime_error("fake helper: cannot listen");
  }
  // With port 0 the system picks the port. Reading it back gives Port() and the wake connection in
  // Stop the real number.
  net::LocalAddress(listenFd_, &sa);
  port_ = sa.Port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHelper::~FakeHelper() { Stop(); }

// Only the first call does the work. A handler must not call this: it runs on one of the threads
// joined here.
void FakeHelper::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shutting down wakes a thread blocked in Recv but leaves the close to serve, which still uses
    // the socket.
    for (net::Socket fd : open_) net::ShutdownBoth(fd);
  }
  // A connection of its own wakes the accept on every system (a shutdown of
  // the listener does only on Linux); the loop then sees it is stopped.
  net::ShutdownBoth(listenFd_);
  net::Socket wake = net::OpenStream(net::Family::kIPv4, false);
  net::Connect(wake, net::Address::Loopback4(port_));
  // The acceptor is joined first because it alone adds to threads_; afterwards the list can be
  // walked without the lock. The lock must be free here, since each serve takes it on its way out.
  acceptor_.join();
  net::Close(wake);
  net::Close(listenFd_);
  for (auto& t : threads_) t.join();
}

void FakeHelper::acceptLoop() {
  for (;;) {
    net::Socket fd = net::Accept(listenFd_, nullptr);
    if (fd == net::kNoSocket) {
      if (net::ClassifyAccept(net::LastError()) == net::AcceptFailure::kRetry) continue;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Checking the flag and adding to open_ under one lock means that Stop either finds this
    // socket in the list or is noticed here.
    if (stopped_) {
      net::Close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHelper::serve(net::Socket fd) {
  std::string buf;
  auto auth = readLine(fd, buf);
  bool ok = false;
  if (auth) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the check, so refused auth lines show up in AuthLines too.
      authLines_.push_back(*auth);
    }
    auto v = json::Parse(*auth);
    // A missing token reads as empty text, so an empty token_ has to refuse every connection
    // rather than match it.
    if (v && v->is_object() && text(*v, "type") == "auth" && !token_.empty() && text(*v, "token") == token_) {
      std::string role = text(*v, "role");
      if (role == "harness") {
        ok = writeLine(fd, R"({"type":"ok"})");
      } else {
        writeLine(fd, R"({"code":"unknown_role","type":"error"})");
      }
    } else {
      writeLine(fd, R"({"code":"unauthorized","type":"error"})");
    }
  }
  if (ok) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++sessions_;
    }
    while (auto line = readLine(fd, buf)) {
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(*line);
        // The handler is copied under the lock but run outside it, so it may call Lines or
        // SetHandler without deadlock. A replacement takes effect from the next line read.
        h = handler_;
      }
      // Waiters wake before the handler runs, so WaitLines returning does not mean that the answer
      // was written.
      cv_.notify_all();
      auto v = json::Parse(*line);
      std::optional<std::string> answer =
          v ? h(*v) : std::optional<std::string>(R"({"error":{"code":"invalid_request","message":"message is not valid JSON"},"ok":false})");
      if (!answer || !writeLine(fd, *answer)) break;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  // Removal and close share one lock, so Stop and DropConnections cannot shut down a socket number
  // that was already closed and reused.
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  net::Close(fd);
}

std::vector<std::string> FakeHelper::Lines() {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::vector<std::string> FakeHelper::AuthLines() {
  std::lock_guard<std::mutex> l(mu_);
  return authLines_;
}

int FakeHelper::Sessions() {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_;
}

// n is a total since construction: with 3 lines recorded, waiting for one more takes n = 4.
// Returns false when the limit passes first.
bool FakeHelper::WaitLines(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return lines_.size() >= n; });
}

void FakeHelper::SetHandler(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

void FakeHelper::DropConnections() {
  std::lock_guard<std::mutex> l(mu_);
  for (net::Socket fd : open_) net::ShutdownBoth(fd);
}

}  // namespace ombix::mcp::testing
