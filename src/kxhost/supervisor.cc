/*
 * Keeps one host process running and relays lines to and from it. Run loops over once, which
 * starts the process, reads its output on the calling thread and uses three helper threads: one
 * writes queued requests, one looks for a newer folder, one closes the input and kills a host that
 * stays. These share the run's LineQueue, its swapped flag and a context whose cancel ends the
 * run. The member queue is set only while requests are accepted, so other threads read it under mu
 * to learn whether a host is running.
 */
#include "kxhost/supervisor.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "env/env.h"
#include "platform/process.h"

namespace ombix::kxhost {

const base::Error ErrNotInstalled = base::Error::Sentinel("not installed");
const base::Error ErrComponentUpdated = base::Error::Sentinel("component updated");

namespace {

using base::Duration;
using namespace std::chrono_literals;

constexpr std::size_t kQueueLines = 64;
constexpr std::size_t kFirstBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxLine = std::size_t{4} << 20;
constexpr Duration kWatchEvery = 2s;
constexpr Duration kStopLimit = 15s;
constexpr Duration kQuickRun = 60s;

// The id starts with kOwnID, so ReadHostLine keeps the answer from the studio. The newline is part
// of the text because the queue carries complete lines.
constexpr std::string_view kWatchRequest = "{\"id\":\"kxhost-supervisor:watch\",\"op\":\"host/watch_busy\"}\n";
constexpr std::string_view kOwnID = "kxhost-supervisor:";

// The operations a request may name. No "host/" operation is listed, so Send refuses those and
// only the supervisor's own lines carry them.
constexpr std::array<std::string_view, 10> kOps = {
    "session/new",   "session/prompt", "session/list",    "session/stop", "session/close",
    "folder/list",   "approval/answer", "approval/open",  "history/list", "history/read"};

// Names are compared with exact case, which is why the proxy variables stand here in both
// spellings and an entry such as "Path=x" is not passed on.
constexpr std::array<std::string_view, 31> kHostEnvNames = {
    "PATH",         "HOME",          "USER",          "LOGNAME",        "SHELL",          "LANG",
    "LC_ALL",       "TMPDIR",        "TEMP",          "TMP",            "USERPROFILE",    "APPDATA",
    "LOCALAPPDATA", "SYSTEMROOT",    "COMSPEC",       "PATHEXT",        "WINDIR",         "HTTPS_PROXY",
    "HTTP_PROXY",   "NO_PROXY",      "https_proxy",   "http_proxy",     "no_proxy",       "SSL_CERT_FILE",
    "SSL_CERT_DIR", "KX_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// Numbers travel as double-precision values, whatever the text held.
void numbersAsDoubles(base::json::Value& v) {
  // An integer a double cannot hold exactly loses its low digits: 12345678901234567891 goes out as
  // 12345678901234567000.
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

}  // namespace

// The running host's input: complete lines in order, at most kQueueLines.
// Close lets the writer take what is left and then close the host's input;
// Stop ends the writer at once.
class LineQueue {
 public:
  bool TryPush(std::string line) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Refuses instead of waiting, because callers hold the supervisor's mu here and a slow host
      // would otherwise block them all.
      if (closed_ || stopped_ || lines_.size() >= kQueueLines) return false;
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Every line waiting now, joined; nothing when stopped, or when closed and
  // empty (closed then says so).
  std::optional<std::string> Pop(bool& closed) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stopped_ || closed_ || !lines_.empty(); });
    closed = false;
    // Stop is tested before the lines, so waiting lines stay behind for Drain. closed_ counts only
    // once lines_ is empty, so after Close the accepted lines still go out first.
    if (stopped_) return std::nullopt;
    if (lines_.empty()) {
      closed = true;
      return std::nullopt;
    }
    std::string out = std::move(lines_.front());
    lines_.pop_front();
    // Joining everything makes one Write of many lines and frees every slot; while that Write
    // blocks, another 64 lines can gather.
    while (!lines_.empty()) {
      out += lines_.front();
      lines_.pop_front();
    }
    return out;
  }
  std::vector<std::string> Drain() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool stopped_ = false;
};

struct Supervisor::RunState {
  std::shared_ptr<LineQueue> queue;
  // Set by the watcher before it ends the run and read by once after the watcher is joined.
  std::atomic<bool> swapped{false};
};

Supervisor::Supervisor() = default;
Supervisor::~Supervisor() = default;

base::Clock& Supervisor::clock() { return Clock ? *Clock : base::Clock::Real(); }

void Supervisor::log(const std::string& line) {
  if (Log) Log(line);
}

std::shared_ptr<base::Slot<bool>> Supervisor::pokeSlot() {
  std::lock_guard<std::mutex> l(mu);
  if (!poke) poke = std::make_shared<base::Slot<bool>>();
  return poke;
}

void Supervisor::Poke() { pokeSlot()->Offer(true); }

// The pause in Run and the watcher both wait here on the same slot. They never compete for a poke,
// since once joins the watcher before it returns.
int Supervisor::pauseOrPoke(const base::ContextPtr& ctx, Duration d) {
  auto p = pokeSlot();
  if (p->TryTake()) return 1;
  auto wake = base::Context::WithCancel(ctx);
  auto id = p->AddListener([wake] { wake->Cancel(); });
  // A poke can land between TryTake and AddListener, when no listener hears it. Without this check
  // the sleep would then run its full length.
  if (p->Ready()) wake->Cancel();
  bool slept = clock().Sleep(wake, d);
  p->RemoveListener(id);
  wake->Cancel();
  // The end of ctx is tested first, so it wins over a poke that came at the same time.
  if (ctx->IsDone()) return -1;
  if (p->TryTake()) return 1;
  return slept ? 0 : -1;
}

void Supervisor::Run(const base::ContextPtr& ctx) {
  pokeSlot();
  Duration pause = MinPause;
  while (!ctx->IsDone()) {
    auto began = clock().Steady();
    base::Error err = once(ctx);
    Duration lasted = clock().Steady() - began;
    bool missing = err.Is(ErrNotInstalled);
    {
      std::lock_guard<std::mutex> l(mu);
      notInstalled = missing;
    }
    if (ctx->IsDone()) break;
    // A swap is no failure: the new version starts without a pause or a log line, and the growing
    // pause starts over.
    if (err.Is(ErrComponentUpdated)) {
      pause = MinPause;
      continue;
    }
    if (missing) {
      pause = MaxPause;
    } else if (lasted <= kQuickRun) {
      // Doubling comes before the wait, so with the default 2 s the first quick failure waits 4 s,
      // then 8 s and so on to 256 s, then 300 s instead of 512 s. A run of exactly 60 s still
      // counts as quick.
      pause = std::min(pause * 2, MaxPause);
    } else {
      pause = MinPause;
    }
    log("kx host: " + err.Text() + "; starting it again in " + FormatDuration(pause));
    int woke = pauseOrPoke(ctx, pause);
    if (woke < 0) break;
    if (woke == 1) pause = MinPause;
  }
  if (Done) Done->Fire();
}

base::Error Supervisor::once(const base::ContextPtr& ctx) {
  if (!Dir) return ErrNotInstalled;
  // This use of the folder is held until the process has been waited for and the threads are
  // joined, or until the start fails, so the store sees the folder as used for the whole run.
  auto inUse = Dir();
  if (!inUse.has_value()) return ErrNotInstalled;
  const std::string folder = inUse->Folder;
  auto release = [&inUse] {
    if (inUse->Release) inUse->Release();
  };
  auto child = base::Context::WithCancel(ctx);

  platform::Command cmd;
  cmd.Program = Binary(folder);
  cmd.Env = HostEnv(Env);
  cmd.Env.push_back("KX_HOST_STATE=" + StateDir);
  bool hasRoot = std::any_of(cmd.Env.begin(), cmd.Env.end(), [](const std::string& e) {
    return base::EqualFoldASCII(std::string_view(e).substr(0, e.find('=')), "SYSTEMROOT");
  });
  // HostEnv lets only the exact spelling SYSTEMROOT through, so an entry "SystemRoot=..." is
  // already gone here and the process's own value takes its place.
  if (auto root = env::ProcessLookup("SYSTEMROOT"); root && !hasRoot) cmd.Env.push_back("SYSTEMROOT=" + *root);

  auto started = platform::Stream::Start(cmd, [this](std::string_view chunk) {
    logWriter([this](const std::string& line) { log(line); }, chunk);
  });
  if (!started.has_value()) {
    child->Cancel();
    release();
    return started.error();
  }
  std::unique_ptr<platform::Stream> host = std::move(*started);

  // The end of the run closes the host's input; a host that still runs 15 s
  // later is killed.
  auto exited = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // child ends through ctx, through the watcher, or through once after the output has ended.
    // Sleep is true only when the full 15 s passed; cancelling exited cuts it short once the
    // process is gone.
    child->Wait();
    host->CloseInput();
    if (clock().Sleep(exited, kStopLimit)) host->Kill();
  });

  RunState run;
  run.queue = std::make_shared<LineQueue>();
  std::thread writer([&host, q = run.queue] {
    for (;;) {
      bool closed = false;
      auto lines = q->Pop(closed);
      if (!lines) {
        if (closed) host->CloseInput();
        return;
      }
      if (!host->Write(*lines).has_value()) return;
    }
  });
  {
    // Setting queue and pushing the watch request under one lock makes that request the first line
    // the host gets, ahead of any Send. A host that never reports a count stays at busy 0.
    std::lock_guard<std::mutex> l(mu);
    queue = run.queue;
    busy = 0;
    pendingNoticeSent = false;
    run.queue->TryPush(std::string(kWatchRequest));
  }
  Duration limit = SwapMaxWait > Duration::zero() ? SwapMaxWait : swapMaxWait;
  std::thread watcher([&] { watch(child, run, folder, limit); });

  // The host's output, line by line.
  bool refusalLogged = false;
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    HostLine h = ReadHostLine(line);
    switch (h.kind) {
      case HostLine::kNotObject:
        log("kx host printed a line that is not a JSON object; not sent");
        return;
      case HostLine::kBusy: {
        std::lock_guard<std::mutex> l(mu);
        busy = h.busy;
        return;
      }
      case HostLine::kOwnAnswer:
        if (!h.ok && !refusalLogged) {
          refusalLogged = true;
          log("kx host does not take the app's update requests (an older host); updates do not wait for sessions");
        }
        return;
      case HostLine::kForStudio:
        if (Out) Out(line);
        return;
    }
  };
  std::optional<base::Error> readErr;
  std::string buf;
  buf.reserve(kFirstBuffer);
  std::size_t scanned = 0;
  std::vector<char> chunk(kFirstBuffer);
  const base::Error tooLong("a line is longer than 4 MiB");
  while (!readErr) {
    std::size_t start = 0;
    for (;;) {
      // scanned skips the part already searched. With "ab\ncd" in buf, "ab" is handled, "cd"
      // stays, scanned becomes 2 and the next search starts at the newly read bytes.
      auto nl = buf.find('\n', scanned);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLine) {
        readErr = tooLong;
        break;
      }
      handle(std::string_view(buf).substr(start, nl - start));
      start = scanned = nl + 1;
    }
    if (readErr) break;
    buf.erase(0, start);
    scanned = buf.size();
    // Catches a long line before its newline arrives, so buf grows past the limit by one chunk at
    // most. A line of exactly 4 MiB still passes.
    if (buf.size() > kMaxLine) {
      readErr = tooLong;
      break;
    }
    auto n = host->Read(chunk.data(), chunk.size());
    if (!n.has_value()) {
      readErr = n.error();
      break;
    }
    if (*n == 0) {
      // At the end of the output, a last line without a newline is handled like the others.
      if (!buf.empty()) handle(buf);
      break;
    }
    buf.append(chunk.data(), *n);
  }
  if (readErr) {
    log("kx host output could not be read (" + readErr->Text() + "); restarting it");
    host->Kill();
  }

  {
    // Clearing queue first makes Send refuse new lines, so Drain below sees everything that was
    // accepted and not taken by the writer.
    std::lock_guard<std::mutex> l(mu);
    if (queue == run.queue) queue.reset();
  }
  run.queue->Stop();
  child->Cancel();
  for (std::size_t i = 0, n = run.queue->Drain().size(); i < n; ++i) {
    log("kx host stopped before taking a request; dropped");
  }
  // exited must be cancelled after Wait, not before: a host that ended its output but still runs
  // is killed only because the stopper's 15 s are still counting.
  platform::Outcome outcome = host->Wait();
  exited->Cancel();
  writer.join();
  watcher.join();
  stopper.join();
  child->Cancel();
  release();
  // Tested before the outcome, because a replaced host may have been killed and would otherwise
  // count as a failure with a pause.
  if (run.swapped.load()) return ErrComponentUpdated;
  if (auto failure = outcome.Failure()) return *failure;
  return base::Error("exited");
}

void Supervisor::watch(const base::ContextPtr& ctx, RunState& run, const std::string& folder, Duration limit) {
  bool waiting = false;
  base::SteadyClock::time_point began{};
  for (;;) {
    if (pauseOrPoke(ctx, kWatchEvery) < 0) return;
    auto current = Dir();
    if (!current.has_value()) continue;
    // Only the folder's name is compared here, so the use is given back at once; the next run
    // takes its own.
    if (current->Release) current->Release();
    if (current->Folder == folder) continue;
    int count = busyCount();
    if (count > 0) {
      if (!waiting) {
        // Rounds up to whole minutes: 30 min stays 30, and 90 s becomes 2.
        auto minutes = std::max<long long>(1, (limit + 1min - 1ns) / 1min);
        log(fmt::format("kx update ready: waiting for {} busy remote session(s), at most {} min", count, minutes));
        NotifyUpdatePending(static_cast<int>(minutes));
        waiting = true;
        began = clock().Steady();
      }
      // The wait counts from the first look that found sessions busy, not from the moment the new
      // version was installed.
      if (clock().Steady() - began < limit) continue;
      log("kx update ready: remote sessions still busy after " + FormatDuration(limit) + "; restarting the host now");
    } else if (waiting) {
      log("kx update ready: remote sessions are idle; restarting the host now");
    }
    {
      std::lock_guard<std::mutex> l(mu);
      // Once queue is reset Send reports that no host is running, while lines accepted earlier are
      // still written before the host's input is closed.
      if (queue == run.queue) {
        queue.reset();
        run.queue->Close();
      }
    }
    run.swapped.store(true);
    // The host gets 15 s to exit on its own after the input closes. Cancelling then starts the
    // stopper's 15 s, so a host that ignores both is killed after about 30 s.
    if (clock().Sleep(ctx, kStopLimit)) ctx->Cancel();
    return;
  }
}

base::Status Supervisor::Send(std::string_view message) {
  auto parsed = base::json::Parse(message);
  // Text that is not JSON at all is no request either.
  if (!parsed.has_value()) return base::Error("not a kx request");
  return SendParsed(*parsed);
}

base::Status Supervisor::SendParsed(const base::json::Value& message) {
  std::string line = TRY(RequestLineOf(message));
  line += '\n';
  // Locks mu and then the queue's own mutex. LineQueue never calls back into the supervisor, so
  // the reverse order cannot arise.
  std::lock_guard<std::mutex> l(mu);
  if (!queue) return base::Error("the kx host is not running");
  if (!queue->TryPush(std::move(line))) return base::Error("the kx host is not keeping up; try again");
  return base::Ok();
}

base::Result<std::string> RequestLine(std::string_view message) {
  auto parsed = base::json::Parse(message);
  // Text that is not JSON at all is no request either.
  if (!parsed.has_value()) return base::Error("not a kx request");
  return RequestLineOf(std::move(*parsed));
}

base::Result<std::string> RequestLineOf(base::json::Value v) {
  auto op = base::json::StringField(v, "op");
  if (!v.is_object() || !op || std::find(kOps.begin(), kOps.end(), *op) == kOps.end()) {
    return base::Error("not a kx request");
  }
  // The host reads the one "op" that was checked, whatever other spellings
  // of it the message carried.
  for (auto it = v.begin(); it != v.end();) {
    // Removes "op" itself as well as "Op" or "OP"; the checked value is then put back under the
    // one lower-case key.
    if (base::EqualFoldASCII(it.key(), "op")) {
      it = v.erase(it);
    } else {
      ++it;
    }
  }
  v["op"] = *op;
  numbersAsDoubles(v);
  return base::json::Write(v);
}

HostLine ReadHostLine(std::string_view line) {
  HostLine h;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto v = base::json::Parse(line);
  if (!v.has_value() || !v->is_object()) return h;
  if (base::json::StringField(*v, "event") == "host/busy") {
    // A missing count or NaN leaves busy at 0. The clamp comes before the cast, since casting a
    // double outside the integer's range is undefined; 1e12 becomes 1000000000.
    h.kind = HostLine::kBusy;
    // Counts beyond what a session count can be are clamped.
    if (auto n = base::json::NumberField(*v, "busy"); n && *n == *n) h.busy = static_cast<long long>(std::clamp(*n, -1e9, 1e9));
    return h;
  }
  // Only a string id can match, so an answer with the id 7 goes to the studio.
  if (auto id = base::json::StringField(*v, "id"); id && std::string_view(*id).starts_with(kOwnID)) {
    h.kind = HostLine::kOwnAnswer;
    h.ok = base::json::BoolField(*v, "ok") == true;
    return h;
  }
  h.kind = HostLine::kForStudio;
  return h;
}

void Supervisor::NotifyUpdatePending(int minutes) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!queue || pendingNoticeSent) return;
    std::string line = fmt::format("{{\"id\":\"kxhost-supervisor:pending\",\"minutes\":{},\"op\":\"host/update_pending\"}}\n",
                                   std::max(1, minutes));
    if (queue->TryPush(std::move(line))) {
      // Marked as sent only when the queue took the line, so a later call in this run can try
      // again after a drop.
      pendingNoticeSent = true;
    } else {
      dropped = true;
    }
  }
  // Logged after mu is released, because a Log callback that asks for State would lock mu a second
  // time.
  if (dropped) log("kx update pending notice dropped: the host is not keeping up");
}

std::string Supervisor::State() {
  std::lock_guard<std::mutex> l(mu);
  // Tells whether requests are accepted, not whether a process exists: during a swap it is no
  // longer "running" while the old host may still be shutting down.
  if (queue) return "running";
  return notInstalled ? "not_installed" : "stopped";
}

bool Supervisor::Busy() { return busyCount() > 0; }

int Supervisor::busyCount() {
  std::lock_guard<std::mutex> l(mu);
  // The clamp makes the count fit an int. Negative counts stay negative and so count as not busy.
  return queue ? static_cast<int>(std::clamp<long long>(busy, -1, 1 << 30)) : 0;
}

std::string Binary(const std::string& folder) { return base::JoinPath(base::JoinPath(folder, "bin"), "kx-host.exe"); }

std::vector<std::string> HostEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const auto& e : environment) {
    auto eq = e.find('=');
    // Entries without "=" are skipped, and "=x" has an empty name that matches nothing in the
    // list.
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    if (std::find(kHostEnvNames.begin(), kHostEnvNames.end(), name) != kHostEnvNames.end()) out.push_back(e);
  }
  return out;
}

std::string StateDirIn(const std::string& stateFolder) { return base::JoinPath(stateFolder, "kx"); }

std::string FormatDuration(Duration d) {
  if (d == Duration::zero()) return "0s";
  std::string sign = d < Duration::zero() ? "-" : "";
  if (d < Duration::zero()) d = -d;
  if (d < 1s) {
    if (d < 1us) return sign + fmt::format("{}ns", d.count());
    if (d < 1ms) return sign + fmt::format("{:g}µs", static_cast<double>(d.count()) / 1e3);
    return sign + fmt::format("{:g}ms", static_cast<double>(d.count()) / 1e6);
  }
  auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  Duration rest = d - h - m;
  std::string s = rest % 1s == Duration::zero() ? fmt::format("{}s", rest / 1s)
                                                 : fmt::format("{:g}s", static_cast<double>(rest.count()) / 1e9);
  // Once a larger unit is shown the smaller ones follow even at zero: 3601 s gives 1h0m1s and 300
  // s gives 5m0s.
  if (h.count() > 0) return sign + fmt::format("{}h{}m", h.count(), m.count()) + s;
  if (m.count() > 0) return sign + fmt::format("{}m", m.count()) + s;
  return sign + s;
}

void logWriter(const std::function<void(const std::string&)>& log, std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, so a last piece with no line
    // end is logged too.
    std::string_view line = chunk.substr(0, nl);
    chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && log) log("kx host: " + std::string(line));
  }
}

}  // namespace ombix::kxhost
