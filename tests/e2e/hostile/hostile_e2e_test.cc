// The running helper against hostile local clients: 500 connections at
// once, 500 slow auth lines of 2 MB, 3 MiB lines before and after the token,
// silence after connecting, wrong tokens and bytes that are not UTF-8, while
// a good stand-in add-in answers relay calls throughout. The helper stays up,
// its threads stay bounded, and (in a build without sanitizers, whose
// allocator says nothing of the program's own) its resident memory peaks
// below 64 MB and comes back to within 8 MB of where it started. Also: the
// same flood under an address-space limit, and an add-in answer with bytes
// that are not UTF-8 reaching the relay at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "home.h"
#include "hub/addin_testutil.h"

namespace ombix::cmd::e2e {
namespace {

namespace json = base::json;

constexpr bool kSanitized = HELPER_SANITIZED;
constexpr long kMiB = 1024;  // /proc/PID/status counts in kB

// A number from /proc/PID/status ("VmRSS", "VmHWM", "Threads"), or -1.
long status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Samples the helper's thread count and resident memory while a test runs.
class Watch {
 public:
  explicit Watch(pid_t pid)
      : pid_(pid), thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            most(threads_, status(pid_, "Threads"));
            most(rss_, status(pid_, "VmRSS"));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  long Threads() const { return threads_; }
  long RSS() const { return rss_; }

 private:
  static void most(std::atomic<long>& v, long now) {
    for (long m = v; now > m && !v.compare_exchange_weak(m, now);) {
    }
  }
  pid_t pid_;
  std::atomic<long> threads_{0}, rss_{0};
  std::jthread thread_;
};

// A loopback connection to port whose reads and writes give up after 5 s;
// -1 when it cannot be made.
int dial(int port) {
  int fd = ombix::hub::testing::DialFD(port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Many connections, closed when the group goes.
struct Conns {
  std::vector<int> fds;
  ~Conns() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the helper has closed fd (end of input or a reset), waiting at
// most limit; the bytes read before are dropped.
bool closedByHelper(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// The first line the helper writes on fd, or nothing when it closes first.
std::optional<std::string> firstLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

std::string authLine(const std::string& token, const std::string& role = "") {
  json::Value v = {{"type", "auth"}, {"token", token}};
  if (!role.empty()) v["role"] = role;
  return json::Write(v) + "\n";
}

json::Value wall(const std::string& id, const std::string& app = "sketchup") {
  return {{"v", 1},
          {"id", id},
          {"app", app},
          {"tool", "create_wall"},
          {"args", {{"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 4000}, {"y", 0}}}, {"height", 2500}, {"thickness", 200}}}};
}

// Relay calls to the good add-in, one after another, until stopped.
class Traffic {
 public:
  explicit Traffic(int control)
      : thread_([this, control](std::stop_token st) {
          ombix::testing::Control relay(control);
          for (int i = 0; i < 5000 && !st.stop_requested(); ++i) {
            auto r = relay.Post("/send", {{"app", "sketchup"}, {"request", wall("g-" + std::to_string(i))}, {"timeoutMs", 15000}});
            if (r && (*r)["response"].value("ok", false)) {
              ++ok_;
            } else {
              std::lock_guard<std::mutex> l(mu_);
              failures_.push_back(r ? json::Write(*r) : r.error().Text());
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  // Stops and gives the failures.
  std::vector<std::string> Stop() {
    thread_.request_stop();
    thread_.join();
    return failures_;
  }
  int OK() const { return ok_; }

 private:
  std::atomic<int> ok_{0};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::jthread thread_;
};

class Hostile : public Home {
 protected:
  // Pairs the helper with the test relay, starts it (after prefix, a
  // command that runs it, when given) and the good add-in.
  void bringUp(const Words& prefix = {}) {
    r_ = relay({"--pairing-code", "135790=hostile-token"});
    ASSERT_TRUE(r_.peer);
    relayEnv_ = {{"OMBIX_APP_RELAY", relayURL(r_.port)}};
    Outcome paired = app({"pair", "135790"}, relayEnv_);
    ASSERT_EQ(paired.status, 0) << paired.err;
    Words argv = prefix;
    argv.push_back(OMBIX_APP_PROGRAM);
    argv.push_back("run");
    auto p = Peer::Start(argv, env(relayEnv_));
    ASSERT_TRUE(p) << p.error().Text();
    helper_ = std::move(*p);
    ASSERT_TRUE(waitForFile(current() + "/bridge.json", 15s)) << helper_->Stderr();
    auto bridge = json::Parse(base::ReadFile(current() + "/bridge.json").value_or(""));
    ASSERT_TRUE(bridge && bridge->contains("port"));
    port_ = (*bridge)["port"].get<int>();
    token_ = (*bridge)["token"].get<std::string>();
    sketchup_ = addin("sketchup");
    ASSERT_TRUE(sketchup_.peer);
    ASSERT_TRUE(addinConnected(sketchup_.control));
    // A few calls first, so that what the helper holds for them counts in
    // where it started.
    ombix::testing::Control relayCtl(r_.control);
    for (int i = 0; i < 5; ++i) {
      auto got = relayCtl.Post("/send", {{"app", "sketchup"}, {"request", wall("w-" + std::to_string(i))}});
      ASSERT_TRUE(got && (*got)["response"].value("ok", false)) << (got ? json::Write(*got) : got.error().Text());
    }
  }

  bool alive() { return !helper_->Wait(0ms); }

  // n connections opened at once and held; the helper closes those over its
  // cap at once, before reading anything.
  void flood(int n) {
    Conns c;
    for (int i = 0; i < n; ++i) {
      int fd = dial(port_);
      ASSERT_GE(fd, 0) << i;
      c.fds.push_back(fd);
    }
    int closed = 0;
    for (int fd : c.fds) closed += closedByHelper(fd, 50ms);
    EXPECT_GE(closed, n - 64 - 8) << "connections over the cap are closed at once";
  }

  // n connections, each sending an auth line of bytes long without a line
  // feed, a piece at a time, side by side.
  void slowLines(int n, std::size_t bytes, const std::string& before = "") {
    Conns c;
    for (int i = 0; i < n; ++i) {
      int fd = dial(port_);
      ASSERT_GE(fd, 0) << i;
      if (!before.empty()) (void)sendAll(fd, before);
      c.fds.push_back(fd);
    }
    std::vector<std::size_t> sent(c.fds.size(), 0);
    std::vector<bool> done(c.fds.size(), false);
    const std::string piece(16384, 'x');
    std::string prefix = R"({"type":"auth","token":")";
    auto until = std::chrono::steady_clock::now() + 20s;
    for (std::size_t open = c.fds.size(); open > 0 && std::chrono::steady_clock::now() < until;) {
      open = 0;
      for (std::size_t i = 0; i < c.fds.size(); ++i) {
        if (done[i]) continue;
        std::string_view chunk = sent[i] == 0 ? std::string_view(prefix) : std::string_view(piece);
        chunk = chunk.substr(0, bytes - sent[i]);
        ssize_t k = ::send(c.fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) sent[i] += static_cast<std::size_t>(k);
        if ((k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || sent[i] >= bytes) {
          done[i] = true;
        } else {
          ++open;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // Connections that pass the auth line (as a harness, or as a bridge with
  // its hello) and then send a line longer than any limit; and the same
  // line before the auth line.
  void longLines() {
    const std::string huge(3 * 1024 * 1024, 'x');
    auto hello = ombix::hub::testing::HelloLine({.app = "revit", .bridgeVersion = "0.9.0"}) + "\n";
    for (int i = 0; i < 24; ++i) {
      int fd = dial(port_);
      ASSERT_GE(fd, 0);
      std::string opening;
      if (i % 3 == 0) opening = authLine(token_, "harness");
      if (i % 3 == 1) opening = authLine(token_) + hello;
      (void)sendAll(fd, opening);
      if (!opening.empty()) {
        EXPECT_EQ(firstLine(fd), R"({"type":"ok"})");
      }
      (void)sendAll(fd, huge + "\n");
      EXPECT_TRUE(closedByHelper(fd, 5s)) << i;
      ::close(fd);
    }
  }

  // Connections that say nothing, and bridges that authenticate and then
  // never say hello: the helper closes each after its 5 s.
  void silence() {
    Conns quiet;
    for (int i = 0; i < 40; ++i) quiet.fds.push_back(dial(port_));
    for (int i = 0; i < 20; ++i) {
      int fd = dial(port_);
      (void)sendAll(fd, authLine(token_));
      quiet.fds.push_back(fd);
    }
    for (int fd : quiet.fds) EXPECT_TRUE(closedByHelper(fd, 8s));
  }

  // Wrong tokens and bytes that are not UTF-8 in auth lines, hellos and
  // harness lines: each is refused or answered, nothing more.
  void wrongTokensAndBadBytes() {
    std::string wrong = token_;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (int i = 0; i < 100; ++i) {
      int fd = dial(port_);
      ASSERT_GE(fd, 0);
      (void)sendAll(fd, i % 2 ? authLine(wrong) : "{\"type\":\"auth\",\"token\":\"\xff\xfe" + token_ + "\"}\n");
      EXPECT_EQ(firstLine(fd), R"({"code":"unauthorized","type":"error"})") << i;
      EXPECT_TRUE(closedByHelper(fd, 2s));
      ::close(fd);
    }
    // A hello whose texts hold such bytes.
    int fd = dial(port_);
    (void)sendAll(fd, authLine(token_));
    EXPECT_EQ(firstLine(fd), R"({"type":"ok"})");
    auto hello = ombix::hub::testing::HelloLine({.app = "rhino", .appVersion = "8.0 \xff\xfe"});
    (void)sendAll(fd, hello + "\n");
    ::close(fd);
    // Harness lines with them: each answered, the connection kept.
    fd = dial(port_);
    (void)sendAll(fd, authLine(token_, "harness"));
    EXPECT_EQ(firstLine(fd), R"({"type":"ok"})");
    for (std::string line : {"{\"op\":\"apps\xff\"}", "\xff\xfe\xfd", "{\"op\":\"call\",\"app\":\"sketchup\",\"tool\":\"\xc0\xaf\"}"}) {
      (void)sendAll(fd, line + "\n");
      auto answer = firstLine(fd);
      ASSERT_TRUE(answer) << line;
      EXPECT_TRUE(json::Parse(*answer).has_value()) << *answer;
    }
    ::close(fd);
  }

  Started r_, sketchup_;
  Env relayEnv_;
  std::unique_ptr<Peer> helper_;
  int port_ = 0;
  std::string token_;
};

TEST_F(Hostile, TheHelperStaysUpAndWithinItsMemoryWhileAGoodAddinKeepsAnswering) {
  bringUp();
  if (HasFatalFailure()) return;
  const pid_t pid = helper_->Pid();
  const long startRSS = status(pid, "VmRSS");
  const long startThreads = status(pid, "Threads");
  Watch watch(pid);
  Traffic traffic(r_.control);

  // Each kind of client in turn; a helper that fell over ends the test.
  flood(500);
  ASSERT_TRUE(alive()) << helper_->Stderr();
  slowLines(500, 2097000);
  ASSERT_TRUE(alive()) << helper_->Stderr();
  longLines();
  ASSERT_TRUE(alive()) << helper_->Stderr();
  silence();
  ASSERT_TRUE(alive()) << helper_->Stderr();
  wrongTokensAndBadBytes();
  ASSERT_TRUE(alive()) << helper_->Stderr();
  flood(500);

  auto failures = traffic.Stop();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(traffic.OK(), 10);
  ASSERT_TRUE(alive()) << helper_->Stderr();

  // Every hostile connection has gone; the helper's threads and memory come
  // back.
  long threads = 0, rss = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(100ms);
    threads = status(pid, "Threads");
    rss = status(pid, "VmRSS");
  } while ((threads > startThreads + 4 || rss > startRSS + 8 * kMiB) && std::chrono::steady_clock::now() < until);
  RecordProperty("startRSSkB", std::to_string(startRSS));
  RecordProperty("peakRSSkB", std::to_string(watch.RSS()));
  RecordProperty("endRSSkB", std::to_string(rss));
  RecordProperty("peakThreads", std::to_string(watch.Threads()));
  std::cout << "resident kB: start " << startRSS << ", peak " << watch.RSS() << ", end " << rss << "; threads: start "
            << startThreads << ", peak " << watch.Threads() << ", end " << threads << "; address space kB: peak " << status(pid, "VmPeak") << "\n";
  EXPECT_LE(threads, startThreads + 4);
  EXPECT_LE(watch.Threads(), startThreads + 64 + 16) << "threads for connections still greeting are capped";
  if (!kSanitized) {
    EXPECT_LT(watch.RSS(), 64 * kMiB);
    EXPECT_LT(status(pid, "VmHWM"), 64 * kMiB);
    EXPECT_LE(rss, startRSS + 8 * kMiB);
  }
  EXPECT_EQ(stop(*helper_), 0) << helper_->Stderr();
}

// Under an address-space limit, a flood of connections costs connections,
// never the helper: with room for a thread per admitted connection (but far
// too little for one per connection, each stack taking 8 MiB), and with so
// little that the system refuses some of those threads too. The limit is set
// on the running helper, above what it has mapped by then.
struct Limit {
  long extraMiB;
  bool refusesThreads;
};

void PrintTo(const Limit& l, std::ostream* os) { *os << l.extraMiB << " MiB more"; }

class HostileUnderLimit : public Hostile, public ::testing::WithParamInterface<Limit> {};

TEST_P(HostileUnderLimit, AFloodCostsConnectionsNotTheHelper) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit leaves";
  bringUp();
  if (HasFatalFailure()) return;
  const pid_t pid = helper_->Pid();
  const long mapped = status(pid, "VmSize");
  Outcome limited = run("prlimit", {"--pid", std::to_string(pid),
                                    "--as=" + std::to_string((mapped + GetParam().extraMiB * kMiB) * 1024)});
  ASSERT_EQ(limited.status, 0) << limited.err;
  const long startThreads = status(pid, "Threads");
  Watch watch(pid);
  for (int round = 0; round < 3; ++round) {
    Conns c;
    for (int i = 0; i < 500; ++i) c.fds.push_back(dial(port_));
    std::this_thread::sleep_for(300ms);
    c.CloseAll();
  }
  slowLines(200, 2097000);
  ASSERT_TRUE(alive()) << helper_->Stderr();
  if (GetParam().refusesThreads) {
    EXPECT_LT(watch.Threads(), startThreads + 64) << "the limit left room for every admitted connection's thread";
  }
  ombix::testing::Control relayCtl(r_.control);
  auto got = relayCtl.Post("/send", {{"app", "sketchup"}, {"request", wall("after")}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["response"].value("ok", false), true) << json::Write(*got);
  EXPECT_EQ(stop(*helper_), 0) << helper_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(AddressSpace, HostileUnderLimit,
                         ::testing::Values(Limit{1024, false}, Limit{160, true}),
                         [](const ::testing::TestParamInfo<Limit>& p) {
                           return std::to_string(p.param.extraMiB) + "MiBMore";
                         });

// An add-in whose answer holds bytes that are not UTF-8 (a CAD program with
// a legacy code page): the relay has the answer at once, each such byte as
// U+FFFD.
TEST_F(Hostile, AnAnswerWithBytesThatAreNotUTF8ReachesTheRelayAtOnce) {
  bringUp();
  if (HasFatalFailure()) return;
  auto rhino = ombix::hub::testing::Addin::Start(
      port_, token_, {.app = "rhino"}, [](ombix::hub::testing::Addin& self, const std::string& line, int) {
        auto id = json::Parse(line).value()["id"].get<std::string>();
        self.Send(R"({"v":1,"id":")" + id + R"(","ok":true,"tool":"create_level","result":{"id":"L-1","name":"Erdgescho)"
                  "\xdf\xff\xfe" R"("}})");
      });
  ASSERT_TRUE(rhino);
  ombix::testing::Control relayCtl(r_.control);
  json::Value got;
  auto until = std::chrono::steady_clock::now() + 10s;
  do {  // until the relay's app list has rhino
    auto st = relayCtl.Get("/state");
    if (st && json::Write((*st)["apps"]).find("rhino") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  auto t0 = std::chrono::steady_clock::now();
  json::Value level = {{"v", 1}, {"id", "u-1"}, {"app", "rhino"}, {"tool", "create_level"},
                       {"args", {{"name", "Ground"}, {"elevation", 0}}}};
  auto sent = relayCtl.Post("/send", {{"app", "rhino"}, {"request", level}, {"timeoutMs", 20000}});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*sent)["response"].value("ok", false), true) << json::Write(*sent);
  EXPECT_EQ((*sent)["response"]["result"].value("name", ""), "Erdgescho\uFFFD\uFFFD\uFFFD") << json::Write(*sent);
  EXPECT_EQ(stop(*helper_), 0) << helper_->Stderr();
}

}  // namespace
}  // namespace ombix::cmd::e2e
