// The helpers of the tests that are the same on every system.
#include "support.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/text.h"

namespace ombix::testing {

std::string SourceDir() {
  // A variable that is set but empty counts as unset. Next comes the path compiled in, then the
  // working directory.
  if (const char* d = std::getenv("OMBIX_SOURCE_DIR"); d && *d) return d;
#ifdef OMBIX_SOURCE_DIR
  return OMBIX_SOURCE_DIR;
#else
  return ".";
#endif
}

base::Result<std::string> Golden(const std::string& path, const std::string& rendered) {
  std::string full = SourceDir() + "/" + path;
  if (const char* update = std::getenv("OMBIX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // A failed write returns its error at once, so a stale golden file is not read as if it were
    // new.
    TRY(base::WritePrivate(full, rendered));
  }
  return base::ReadFile(full);
}

std::string PeersDir() { return SourceDir() + "/tests/peers"; }

std::string NodeBinary() {
  if (const char* n = std::getenv("NODE"); n && *n) return n;
  return "node";
}

namespace {
// Bodies register during static initialisation, whose order across source files is not fixed; a
// local static is built on first use, so the map exists for whichever file comes first.
std::map<std::string, ProcessBody>& processBodies() {
  static std::map<std::string, ProcessBody> bodies;
  return bodies;
}
}  // namespace

// A second body under the same name replaces the first. The constant true only lets the call
// initialise a variable.
bool RegisterProcessBody(const std::string& name, ProcessBody body) {
  processBodies()[name] = std::move(body);
  return true;
}

const ProcessBody* detail::FindProcessBody(const std::string& name) {
  auto it = processBodies().find(name);
  return it == processBodies().end() ? nullptr : &it->second;
}

TempDir::TempDir() { path_ = *base::MakeTempDir("ombix-test-"); }

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing, which would end the
  // program from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<unsigned> PosixMode(const std::string& path) {
#if defined(_WIN32)
  return std::nullopt;
#else
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return 0u;
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
#endif
}

// cond is asked before the clock is looked at, so even a zero limit asks once; a wait may overrun
// its limit by one pause and one call of cond.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int FreePort() {
  namespace net = base::net;
  net::Socket fd = net::OpenStream(net::Family::kIPv4, false);
  // Port 0 lets the system choose, and LocalAddress then reads the choice back. The socket is
  // closed before returning, so another process may take the port before the caller does; 0 means
  // that a step failed.
  net::Address a = net::Address::Loopback4(0);
  int port = 0;
  if (fd != net::kNoSocket && net::Bind(fd, a) == 0 && net::LocalAddress(fd, &a) == 0) port = a.Port();
  net::Close(fd);
  return port;
}

namespace {
// No answer at all and a status of 300 or more both become errors naming the path. An empty body
// is a success with a null value, so a peer need not send JSON to acknowledge.
base::Result<base::json::Value> decode(const httplib::Result& res, const std::string& path) {
  if (!res) return base::Errorf("control {}: {}", path, httplib::to_string(res.error()));
  if (res->status >= 300) return base::Errorf("control {}: status {}: {}", path, res->status, res->body);
  if (res->body.empty()) return base::json::Value();
  return base::json::Parse(res->body);
}
}  // namespace

base::Result<base::json::Value> Control::Get(const std::string& path) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  return decode(c.Get(path.c_str()), path);
}

base::Result<base::json::Value> Control::Post(const std::string& path, const base::json::Value& body,
                                              std::chrono::seconds timeout) {
  httplib::Client c("127.0.0.1", port_);
  // Limits the wait for data from the peer, not the length of the whole call.
  c.set_read_timeout(timeout.count(), 0);
  return decode(c.Post(path.c_str(), base::json::Write(body), "application/json"), path);
}

}  // namespace ombix::testing
