#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace ombix::wsclient::testing {
namespace {

// Runs a command to its end with its output in logFile; its exit status.
int run(const std::vector<std::string>& argv, const std::string& logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string SourceDir() {
  if (const char* d = std::getenv("OMBIX_SOURCE_DIR")) return d;
  return OMBIX_SOURCE_DIR;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // fork and exec rather than posix_spawn, for one thing posix_spawn cannot
  // do: the child is killed when the test dies, even by an abort, so that no
  // peer outlives it (and holds the test runner's output open).
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) return;
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back(partial.substr(0, nl));
        }
        cv_.notify_all();
        partial.erase(0, nl + 1);
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  });
}

Process::~Process() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Process::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Process::TakeLine(const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (pred(*it)) {
        std::string line = *it;
        lines_.erase(it);
        return line;
      }
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(l, until) == std::cv_status::timeout) return std::nullopt;
  }
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args, std::string_view ready)
    : proc_([&] {
        std::vector<std::string> argv = {"node", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }(),
            {"NODE_PATH=" + SourceDir() + "/tests/peers/node_modules"}) {
  if (auto ev = TakeEvent(ready)) {
    ready_ = true;
    if (auto p = base::json::NumberField(*ev, "port")) port_ = static_cast<int>(*p);
  }
}

std::optional<base::json::Value> NodePeer::TakeEvent(std::string_view event, std::chrono::milliseconds limit) {
  std::optional<base::json::Value> found;
  proc_.TakeLine(
      [&](const std::string& line) {
        auto v = base::json::Parse(line);
        if (!v.has_value() || base::json::StringField(*v, "event") != std::string(event)) return false;
        found = std::move(*v);
        return true;
      },
      limit);
  return found;
}

const Certs& Certs::Get() {
  // Removed when the process ends.
  static const ::ombix::testing::TempDir holder;
  static const Certs certs = [] {
    Certs c;
    c.dir = holder.path();
    std::string log = c.dir + "/openssl.log";
    auto path = [&](const char* name) { return c.dir + "/" + name; };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                         "/CN=wsclient test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    bool ok = run(ca, log) == 0;
    auto leaf = [&](const char* name, const char* cn, const char* san) {
      std::vector<std::string> req = {"openssl", "req"};
      req.insert(req.end(), ec.begin(), ec.end());
      req.insert(req.end(), {"-keyout", path((std::string(name) + ".key").c_str()), "-out",
                             path((std::string(name) + ".csr").c_str()), "-subj", std::string("/CN=") + cn});
      std::string ext = path((std::string(name) + ".ext").c_str());
      ok = ok && base::WritePrivate(ext, std::string("subjectAltName=") + san + "\nextendedKeyUsage=serverAuth\n")
                     .has_value();
      ok = ok && run(req, log) == 0;
      ok = ok && run({"openssl", "x509", "-req", "-in", path((std::string(name) + ".csr").c_str()), "-CA",
                      path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-out",
                      path((std::string(name) + ".pem").c_str()), "-extfile", ext},
                     log) == 0;
    };
    leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    leaf("other", "other.example", "DNS:other.example");
    auto pem = base::ReadFile(path("ca.pem"));
    if (!ok || !pem.has_value()) {
      auto l = base::ReadFile(log);
      std::fprintf(stderr, "making test certificates failed:\n%s\n", l.has_value() ? l->c_str() : "");
      std::abort();
    }
    c.caPEM = *pem;
    c.caFile = path("ca.pem");
    c.certFile = path("server.pem");
    c.keyFile = path("server.key");
    c.otherCertFile = path("other.pem");
    c.otherKeyFile = path("other.key");
    return c;
  }();
  return certs;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  int port = FreePort();
  std::string conf = fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Error\nAllow 127.0.0.1\n"
      "DisableViaHeader Yes\n",
      port);
  if (!user.empty()) conf += fmt::format("BasicAuth {} {}\n", user, password);
  if (!base::WritePrivate(dir_ / "tinyproxy.conf", conf).has_value()) return;
  proc_ = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
  if (proc_->Started() && WaitForPort(port, 5s)) port_ = port;
}

ScriptedServer::ScriptedServer(Script script) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      script(fd);
      ::close(fd);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  if (stop_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_ >= 0) ::close(stop_);
  if (listen_ >= 0) ::close(listen_);
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return "";
    head.push_back(c);
  }
  return head;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string HeaderValue(const std::string& head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), name)) {
      return base::TrimSpace(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  return "";
}

std::string AcceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  return out;
}

std::string Upgrade(int fd, std::string_view extra) {
  std::string head = ReadHead(fd);
  if (head.empty()) return head;
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       AcceptFor(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  answer.append(extra);
  WriteAll(fd, answer);
  return head;
}

std::string Frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(std::uint64_t(n) >> s));
  }
  f.append(payload);
  return f;
}

namespace {
bool readN(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = ::recv(fd, c, n, 0);
    if (got <= 0) return false;
    c += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
}  // namespace

std::optional<ClientFrame> ReadClientFrame(int fd) {
  std::uint8_t h[2];
  if (!readN(fd, h, 2)) return std::nullopt;
  std::uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    std::uint8_t b[2];
    if (!readN(fd, b, 2)) return std::nullopt;
    len = (b[0] << 8) | b[1];
  } else if (len == 127) {
    std::uint8_t b[8];
    if (!readN(fd, b, 8)) return std::nullopt;
    len = 0;
    for (auto x : b) len = (len << 8) | x;
  }
  std::uint8_t key[4] = {};
  if ((h[1] & 0x80) && !readN(fd, key, 4)) return std::nullopt;
  ClientFrame f{static_cast<std::uint8_t>(h[0] & 0x0f), std::string(len, '\0')};
  if (!readN(fd, f.payload.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

void Pipe(int fd, int port) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return;
  }
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (done) break;
  }
  ::close(up);
}

}  // namespace ombix::wsclient::testing
