// Round trip of one Call through the hub to a stand-in add-in that answers
// at once, against a plain line echo over loopback TCP in the same run: one
// caller, and four callers busy at once (one app each, or one echo
// connection each). Reports p50 and p99 latency in microseconds and calls
// per second; also the hub's own work per call without the sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/lineconn.h"
#include "hub/hub.h"
#include "hub/lines.h"
#include "hub/match.h"

namespace {

using namespace ombix;
using namespace std::chrono_literals;

// Both ends use this one token: Env hands it to the hub and each QuickAddin sends it in its auth
// line.
const std::string kToken(64, 'b');
// The position in this list ties things together: entry k of Env's addins, requests and echoConns
// belongs to kApps[k], and a benchmark thread picks its entry by its index modulo the size.
constexpr std::array<const char*, 4> kApps = {"sketchup", "rhino", "autocad", "revit"};

// Binds with the port left at 0, so the kernel picks a free one; getsockname then reads it back
// for the callers of dial.
int listenAny(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("echo listen");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::shared_ptr<base::LineConn> dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return std::make_shared<base::LineConn>(fd);
}

// The app name goes into the JSON unescaped, so it must hold no quotes or backslashes. The id is
// the same for each app, and BM_HubWorkPerCall's fixed answer relies on it.
std::string requestText(const char* app) {
  return std::string(R"({"v":1,"id":"bench-1","app":")") + app +
         R"(","tool":"create_wall","args":{"start":{"x":0,"y":0},"end":{"x":4000,"y":0},"height":2800,"thickness":200}})";
}

// The plain baseline: every line that comes in goes back as it is.
class Echo {
 public:
  Echo() {
    ln_ = listenAny(&port_);
    // One thread accepts and starts a further thread for each connection. Only the accepting
    // thread touches conns_ and servers_ while it runs, so they need no lock.
    accept_ = std::jthread([this] {
      for (;;) {
        int fd = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_shared<base::LineConn>(fd);
        conns_.push_back(c);
        servers_.emplace_back([c] {
          for (;;) {
            // Waits with no deadline; the Shutdown in the destructor is what ends it.
            auto line = c->ReadLine(std::nullopt);
            if (!line.has_value() || !c->Write(*line + "\n", 10s)) return;
          }
        });
      }
    });
  }
  // The order matters. Shutting the listener down makes accept4 fail, which ends the accepting
  // thread. The descriptor is closed last, so its number cannot be reused while a thread may still
  // accept on it.
  ~Echo() {
    ::shutdown(ln_, SHUT_RDWR);
    // Joined before conns_ is read, since this thread appends to it.
    accept_.join();
    for (auto& c : conns_) c->Shutdown();
    // Destroying a jthread joins it, so this would hang if the connections were not shut down
    // first.
    servers_.clear();
    ::close(ln_);
  }
  int port() const { return port_; }

 private:
  int ln_ = -1, port_ = 0;
  std::vector<std::shared_ptr<base::LineConn>> conns_;
  std::vector<std::jthread> servers_;
  std::jthread accept_;
};

// An add-in that answers every request at once with a success answer built
// from the request's id (found by text search, as cheap as an add-in can be).
class QuickAddin {
 public:
  // Does the handshake in the caller's thread: auth, one line read back within 5 s and not
  // examined, then a hello that declares each tool in ToolNames as supported.
  QuickAddin(int port, const std::string& app) : conn_(dial(port)) {
    std::string caps;
    for (auto tool : protocol::ToolNames) {
      caps += (caps.empty() ? "" : ",");
      caps += "\"" + std::string(tool) + "\":{\"supported\":true}";
    }
    (void)conn_->Write(R"({"type":"auth","token":")" + kToken + "\"}\n", 10s);
    (void)conn_->ReadLine(base::SteadyClock::now() + 5s);
    (void)conn_->Write(R"({"type":"hello","v":1,"app":")" + app +
                           R"(","platform":"windows","appVersion":"1","bridgeVersion":"0.9.0","capabilities":{)" + caps +
                           "}}\n",
                       10s);
    // Started only after the handshake, so that it cannot take the line that answers the auth.
    reader_ = std::jthread([this] {
      for (;;) {
        auto line = conn_->ReadLine(std::nullopt);
        if (!line.has_value()) return;
        auto at = line->find("\"id\":\"");
        if (at == std::string::npos) continue;
        // Steps over the six characters of the search text. In a line that begins
        // {"v":1,"id":"bench-1" the match is at 7, the id starts at 13 and the next quote is at
        // 20, which gives bench-1.
        at += 6;
        auto id = line->substr(at, line->find('"', at) - at);
        (void)conn_->Write(R"({"v":1,"id":")" + id + R"(","ok":true,"tool":"create_wall","result":{"id":"W-1"}})" "\n",
                           10s);
      }
    });
  }
  ~QuickAddin() { conn_->Shutdown(); }

 private:
  std::shared_ptr<base::LineConn> conn_;
  // Declared after conn_, so it is destroyed and joined first, while the connection its loop uses
  // still exists.
  std::jthread reader_;
};

struct Env {
  protocol::Validator v = protocol::New().value();
  std::unique_ptr<hub::Hub> h;
  std::vector<std::unique_ptr<QuickAddin>> addins;
  std::vector<protocol::Request> requests;
  Echo echo;
  std::vector<std::shared_ptr<base::LineConn>> echoConns;

  // Requests are parsed here to keep parsing out of the timings. The add-ins' constructors return
  // once the hello is written, so the loop at the end waits until the hub lists all four; a call
  // made earlier could find its app absent.
  Env() {
    h = hub::New(v, kToken);
    int port = h->Listen(0).value();
    for (const char* app : kApps) {
      addins.push_back(std::make_unique<QuickAddin>(port, app));
      requests.push_back(v.ParseRequest(requestText(app)).value());
      echoConns.push_back(dial(echo.port()));
    }
    while (h->Apps().size() < kApps.size()) std::this_thread::sleep_for(1ms);
  }
  ~Env() {
    for (auto& c : echoConns) c->Shutdown();
    h->Close();
  }
};

// Set in main before the benchmarks run and deleted after them; the benchmark threads share it.
Env* env = nullptr;

// Sorts the caller's samples in place and reads the percentiles by index: with 1000 samples p50 is
// us[500] and p99 is us[990]. Without samples it sets no latency counters.
void report(benchmark::State& state, std::vector<double>& us) {
  state.SetItemsProcessed(state.iterations());
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_EchoRoundTrip(benchmark::State& state) {
  // Up to four threads get a connection each. Two threads on one connection could read each
  // other's lines.
  auto& conn = env->echoConns[static_cast<std::size_t>(state.thread_index()) % kApps.size()];
  std::string line = requestText("sketchup") + "\n";
  std::vector<double> us;
  // Room for 65536 samples up front, so that the vector seldom has to grow and copy during the
  // run.
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = base::SteadyClock::now();
    (void)conn->Write(line, 10s);
    auto back = conn->ReadLine(std::nullopt);
    us.push_back(std::chrono::duration<double, std::micro>(base::SteadyClock::now() - t0).count());
    benchmark::DoNotOptimize(back);
  }
  report(state, us);
}

void BM_HubCall(benchmark::State& state) {
  // With four threads each calls a different app, so no add-in has two of these calls waiting at
  // once.
  const auto& req = env->requests[static_cast<std::size_t>(state.thread_index()) % kApps.size()];
  auto ctx = base::Context::Background();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = base::SteadyClock::now();
    auto answer = env->h->Call(ctx, req);
    us.push_back(std::chrono::duration<double, std::micro>(base::SteadyClock::now() - t0).count());
    // Checked after the sample is taken, so the text search does not count in the latency.
    if (answer.find("\"ok\":true") == std::string::npos) state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(answer);
  }
  report(state, us);
}

// The hub's own work on one call, without the sockets: the request's
// compact form, and the matching and checking of the answer line.
void BM_HubWorkPerCall(benchmark::State& state) {
  const auto& req = env->requests[0];
  // Carries the id and tool of requests[0], so that it answers the call built below.
  const std::string answer = R"({"v":1,"id":"bench-1","ok":true,"tool":"create_wall","result":{"id":"W-1"}})";
  for (auto _ : state) {
    hub::pendingCall call({&req}, false);
    auto line = base::json::Compact(req.Raw);
    auto out = hub::matchAnswer(env->v, call, answer);
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HubWorkPerCall);
// Wall time is used because a caller spends much of a round trip blocked on a socket, which CPU
// time would leave out.
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_HubCall)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Built only once the arguments are accepted, so a bad command line opens no sockets and starts
  // no add-ins.
  env = new Env();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete env;
  return 0;
}
