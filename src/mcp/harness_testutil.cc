#include "mcp/harness_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/json.h"

namespace ombix::mcp::testing {
namespace {

namespace json = base::json;

// Reads one line (without its line feed) from fd; nothing at the end.
std::optional<std::string> readLine(int fd, std::string& buf) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake helper: cannot listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHelper::~FakeHelper() { Stop(); }

void FakeHelper::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : threads_) t.join();
}

void FakeHelper::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHelper::serve(int fd) {
  std::string buf;
  auto auth = readLine(fd, buf);
  bool ok = false;
  if (auth) {
    {
      std::lock_guard<std::mutex> l(mu_);
      authLines_.push_back(*auth);
    }
    auto v = json::Parse(*auth);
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
        h = handler_;
      }
      cv_.notify_all();
      auto v = json::Parse(*line);
      std::optional<std::string> answer =
          v ? h(*v) : std::optional<std::string>(R"({"error":{"code":"invalid_request","message":"message is not valid JSON"},"ok":false})");
      if (!answer || !writeLine(fd, *answer)) break;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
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
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ombix::mcp::testing
