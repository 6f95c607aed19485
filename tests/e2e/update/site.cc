/*
 * Runs a private nginx in a temporary folder and reads back what clients asked of it. Start()
 * makes the certificates, picks three ports, writes the configuration and returns once every port
 * accepts connections. Put() then changes the served folder without a restart, and Requests()
 * parses the access log, whose format is set in Start() and must stay in step with the parser.
 * RunCommand() and WaitForPort() stand on their own for other tests.
 */
#include "site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace ombix::testing {
namespace {

using namespace std::chrono_literals;

// The search resumes behind the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A completed connect is the whole test; no data is sent, so a TLS port can be probed without a
// handshake.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "\x22" is how nginx writes a double quote inside a logged value.
std::string unescapeLogged(std::string v) {
  // A logged \x22abc\x22 becomes "abc" with its quotes. nginx writes "-" for an absent header, so
  // a header whose value is just "-" also reads as absent.
  v = replaceAll(v, "\\x22", "\"");
  return v == "-" ? "" : v;
}

}  // namespace

// The deadline is looked at only after a failed attempt, so even a zero limit tries once. The
// steady clock keeps changes of the system time out of the wait.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!accepts(port)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

base::Status RunCommand(std::vector<std::string> argv, std::chrono::seconds limit) {
  // The name is copied for the error messages because argv is moved away in the next step.
  std::string what = argv.empty() ? "" : argv[0];
  auto p = TRY(Peer::Start(std::move(argv)));
  auto st = p->Wait(limit);
  if (!st) return base::Errorf("{}: did not finish", what);
  if (*st != 0) return base::Errorf("{}: exit {}: {}", what, *st, p->Stderr());
  return base::Ok();
}

// The steps depend on each other: the CA key signs the server's request, and the extension file
// must exist before that signing. The certificates last two days, so they are made anew for each
// site.
base::Status MakeTestCertificate(const std::string& dir) {
  auto in = [&](const char* name) { return dir + "/" + name; };
  // A CA of its own and a server certificate for 127.0.0.1 and localhost.
  TRY(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", in("ca.key"), "-out", in("ca.crt"), "-days", "2", "-subj", "/CN=Ombix Test CA"}));
  TRY(RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  in("server.key"), "-out", in("server.csr"), "-subj", "/CN=127.0.0.1"}));
  // The names go into an extension file because clients match the host against subjectAltName, and
  // the signing step takes its extensions from here.
  TRY(base::WritePrivate(in("ext.cnf"),
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "extendedKeyUsage=serverAuth\n"));
  TRY(RunCommand({"openssl", "x509", "-req", "-in", in("server.csr"), "-CA", in("ca.crt"), "-CAkey", in("ca.key"),
                  "-CAcreateserial", "-out", in("server.crt"), "-days", "2", "-extfile", in("ext.cnf")}));
  return base::Ok();
}

// Any failure on the way returns early, and the half-built site is destroyed with its folder and,
// if started, its nginx.
base::Result<std::unique_ptr<UpdateSite>> UpdateSite::Start(const std::string& front, const std::string& back,
                                                            const std::string& http) {
  std::unique_ptr<UpdateSite> s(new UpdateSite());
  s->dir_ = std::make_unique<TempDir>();
  const TempDir& d = *s->dir_;
  s->www_ = d / "www";
  TRY(base::MakePrivateDirs(s->www_));
  // nginx creates its own temporary folders but not their parent, so tmp must exist before it
  // starts.
  TRY(base::MakePrivateDirs(d / "tmp"));

  TRY(MakeTestCertificate(d.path()));
  s->caFile_ = d / "ca.crt";

  // The ports are chosen first because the configuration and the callers' placeholders both need
  // the numbers.
  s->port_ = FreePort();
  s->other_ = FreePort();
  s->back_ = FreePort();
  auto fill = [&](std::string text) {
    text = replaceAll(text, "{www}", s->www_);
    text = replaceAll(text, "{back}", std::to_string(s->back_));
    text = replaceAll(text, "{port}", std::to_string(s->port_));
    return replaceAll(text, "{other}", std::to_string(s->other_));
  };
  // Both TLS servers share this text, so a file has the same path and certificate on either port.
  std::string tls = "    ssl_certificate " + d / "server.crt" + ";\n    ssl_certificate_key " + d / "server.key" +
                    ";\n    root " + s->www_ + ";\n";
  // The test folder is owner-only, so the workers run as its owner.
  std::string conf = "user root;\nworker_processes 1;\ndaemon off;\npid " + d / "nginx.pid" + ";\nerror_log " +
                     d / "error.log" + " info;\nevents { worker_connections 256; }\nhttp {\n" +
                     "  log_format probe '$server_port $request_uri $status \"$http_range\" \"$http_if_range\"';\n" +
                     "  access_log " + d / "access.log" + " probe;\n" +
                     "  client_body_temp_path " + d / "tmp/body" + ";\n  proxy_temp_path " + d / "tmp/proxy" +
                     ";\n  fastcgi_temp_path " + d / "tmp/fastcgi" + ";\n  uwsgi_temp_path " + d / "tmp/uwsgi" +
                     ";\n  scgi_temp_path " + d / "tmp/scgi" + ";\n" +
                     "  default_type application/octet-stream;\n  sendfile on;\n" + fill(http) +
                     "  server {\n    listen 127.0.0.1:" + std::to_string(s->port_) + " ssl;\n" + tls + fill(front) +
                     "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(s->other_) + " ssl;\n" + tls +
                     "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(s->back_) + ";\n    access_log off;\n" +
                     fill(back) + "  }\n}\n";
  TRY(base::WritePrivate(d / "nginx.conf", conf));
  // "daemon off" keeps nginx a direct child, so the wait below can notice its exit and the
  // destructor can stop it.
  s->nginx_ = TRY(Peer::Start({"nginx", "-p", d.path(), "-c", d / "nginx.conf"}));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!(accepts(s->port_) && accepts(s->other_) && accepts(s->back_))) {
    // A zero wait only polls: a rejected configuration ends the loop at once instead of after ten
    // seconds, with nginx's own messages in the error.
    if (s->nginx_->Wait(0ms) || std::chrono::steady_clock::now() > until) {
      auto log = base::ReadFile(d / "error.log");
      return base::Errorf("nginx did not start: {} {}", s->nginx_->Stderr(), log.value_or(""));
    }
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

// nginx goes before dir_, so its files are not deleted while it still runs.
UpdateSite::~UpdateSite() { nginx_.reset(); }

std::string UpdateSite::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// "helper/latest.json" first creates helper below the served folder; a name without a slash goes
// straight into it.
base::Status UpdateSite::Put(const std::string& name, const std::string& data) const {
  auto slash = name.rfind('/');
  if (slash != std::string::npos) TRY(base::MakePrivateDirs(www_ + "/" + name.substr(0, slash)));
  return base::WritePrivate(www_ + "/" + name, data);
}

// Each round reads the whole log again, so the result covers all requests since the start, not
// just new ones. At the limit it returns what there is, possibly fewer than n, so callers that
// need n must check the size. The back server logs nothing and never appears here.
std::vector<UpdateSite::Request> UpdateSite::Requests(std::size_t n, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Request> out;
    std::string log = base::ReadFile(*dir_ / "access.log").value_or("");
    std::size_t pos = 0;
    while (pos < log.size()) {
      std::size_t nl = log.find('\n', pos);
      // A last line without its newline may still be in the middle of being written, so it is left
      // for the next round.
      if (nl == std::string::npos) break;
      std::string line = log.substr(pos, nl - pos);
      pos = nl + 1;
      // port uri status "range" "if-range"
      Request r;
      std::size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(" \"", b + 1);
      std::size_t q = line.find("\" \"", c + 2);
      if (a == std::string::npos || b == std::string::npos || c == std::string::npos || q == std::string::npos) {
        continue;
      }
      r.port = std::atoi(line.substr(0, a).c_str());
      r.uri = line.substr(a + 1, b - a - 1);
      r.status = std::atoi(line.substr(b + 1, c - b - 1).c_str());
      r.range = unescapeLogged(line.substr(c + 2, q - c - 2));
      std::string rest = line.substr(q + 3);
      // The last value still carries its closing quote, which has to go before "-" can be
      // recognised.
      if (!rest.empty() && rest.back() == '"') rest.pop_back();
      r.ifRange = unescapeLogged(rest);
      out.push_back(std::move(r));
    }
    if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace ombix::testing
