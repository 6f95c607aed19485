#include "mcp/door.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/lineconn.h"
#include "protocol/protocol.h"
#include "base/rawjson.h"

namespace ombix::mcp {
namespace {

namespace json = base::json;

const char* const kClosed = "the door is closed";

// The longest answer line: the helper's lines keep the protocol's 2 MiB
// limit, with room for the few bytes around an add-in answer of that size.
constexpr std::size_t kMaxAnswer = protocol::kMaxLine + 1024;

std::string opLine(std::string_view op) {
  json::Value v = json::Value::object();
  v["op"] = std::string(op);
  return json::Write(v);
}

// The answer line as an object, or nothing when it does not read as one.
std::optional<json::Value> readAnswer(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A member that must be of one kind when present; null counts as absent.
enum class Kind { kBool, kString, kArray, kObject };
bool fits(const json::Value* v, Kind k) {
  if (!v || v->is_null()) return true;
  switch (k) {
    case Kind::kBool: return v->is_boolean();
    case Kind::kString: return v->is_string();
    case Kind::kArray: return v->is_array();
    case Kind::kObject: return v->is_object();
  }
  return false;
}

// "ok" read from a decoded answer: nothing when it is of the wrong kind.
std::optional<bool> okOf(const json::Value& a) {
  const json::Value* ok = json::Field(a, "ok");
  if (!fits(ok, Kind::kBool)) return std::nullopt;
  return ok && ok->is_boolean() && ok->get<bool>();
}

std::string textOf(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

TCPDoor::TCPDoor(mcp::Target target, ReloadFunc reload, DoorTiming timing)
    : reload_(std::move(reload)), timing_(timing), target_(std::move(target)) {}

TCPDoor::~TCPDoor() { Close(); }

void TCPDoor::Close() {
  closed_.store(true);
  drop(query_);
  drop(run_);
}

mcp::Target TCPDoor::CurrentTarget() const {
  base::MutexLock l(cfgMu_);
  return target_;
}

void TCPDoor::drop(Lane& lane) {
  base::MutexLock l(lane.cmu);
  if (lane.conn) {
    lane.conn->Shutdown();
    lane.conn.reset();
  }
}

base::Result<bool> TCPDoor::reload() {
  auto t = reload_();
  if (!t) return t.error();
  base::MutexLock l(cfgMu_);
  bool changed = t->Host != target_.Host || t->Port != target_.Port || t->Token != target_.Token;
  target_ = std::move(*t);
  return changed;
}

base::Status TCPDoor::connect(const base::ContextPtr& ctx, Lane& lane) {
  if (closed_.load()) return base::Error(kClosed);
  {
    base::MutexLock l(lane.cmu);
    if (lane.conn) return base::Ok();
  }
  mcp::Target t = CurrentTarget();
  auto conn = TRY(base::LineConn::Dial(ctx, t.Host, t.Port));

  // The auth exchange has its own limit, and the caller's nearer deadline
  // (a start-up that gives the older copy 2 s) wins over it.
  auto deadline = base::SteadyClock::now() + timing_.Auth;
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  json::Value auth = json::Value::object();
  auth["role"] = "harness";
  auth["token"] = t.Token;
  auth["type"] = "auth";
  if (auto st = conn->Write(json::Write(auth) + "\n", deadline); !st) return st.error();
  auto answer = conn->ReadLine(deadline, kMaxAnswer);
  if (!answer) return answer.error();

  std::string type, code;
  if (auto a = readAnswer(*answer)) {
    type = textOf(json::Field(*a, "type"));
    code = textOf(json::Field(*a, "code"));
  }
  if (type != "ok") return base::Errorf("the helper refused this client ({})", code);

  base::MutexLock l(lane.cmu);
  // Close may have dropped the lanes while this connection was made; it must
  // not outlive the door's closing.
  if (closed_.load()) {
    conn->Shutdown();
    return base::Error(kClosed);
  }
  lane.conn = std::move(conn);
  lane.last = timing_.Clock->Steady();
  return base::Ok();
}

TCPDoor::Trip TCPDoor::roundTrip(const base::ContextPtr& ctx, Lane& lane, const std::string& line,
                                 base::Duration limit) {
  std::shared_ptr<base::LineConn> conn;
  {
    base::MutexLock l(lane.cmu);
    conn = lane.conn;
  }
  if (!conn) return {base::Error("the connection to the helper was closed"), false};

  auto deadline = base::SteadyClock::now() + limit;
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;

  if (auto st = conn->Write(line + "\n", deadline); !st) {
    drop(lane);
    return {st.error(), false};
  }
  auto answer = conn->ReadLine(deadline, kMaxAnswer);
  if (!answer) {
    drop(lane);
    return {answer.error(), true};
  }
  base::MutexLock l(lane.cmu);
  lane.last = timing_.Clock->Steady();
  return {std::move(*answer), true};
}

void TCPDoor::vetIdle(Lane& lane) {
  {
    base::MutexLock l(lane.cmu);
    if (!lane.conn) return;
  }
  if (reload_) {
    auto changed = reload();
    if (changed && *changed) {
      // The helper moved or restarted with a new token: the old connection
      // leads nowhere useful.
      drop(lane);
      return;
    }
  }
  {
    base::MutexLock l(lane.cmu);
    if (timing_.Clock->Steady() - lane.last < timing_.Idle) return;
  }
  // An idle connection may have been closed by the helper without our
  // noticing; a call written onto it could never be retried, so a cheap
  // question goes first. A failed probe has already dropped the lane.
  // The probe runs on its own time, not the caller's: its limit alone bounds it.
  (void)roundTrip(base::Context::Background(), lane, opLine("apps"), timing_.Probe);
}

base::Result<std::string> TCPDoor::exchange(const base::ContextPtr& ctx, Lane& lane, bool runLane,
                                            const std::string& line) {
  base::MutexLock l(lane.mu);
  if (runLane) vetIdle(lane);
  std::optional<base::Error> first, last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 && (!reload_ || !reload())) return *first;
    if (auto st = connect(ctx, lane); !st) {
      last = st.error();
    } else {
      Trip trip = roundTrip(ctx, lane, line, timing_.RoundTrip);
      if (trip.line) return std::move(*trip.line);
      // A call line that reached the helper may have run: it is never sent
      // again, whatever happened to its answer.
      if (runLane && trip.written) return trip.line.error();
      last = trip.line.error();
    }
    if (!first) first = last;
  }
  return *last;
}

base::Result<mcp::Apps> TCPDoor::Apps(const base::ContextPtr& ctx) {
  auto line = TRY(exchange(ctx, query_, false, opLine("apps")));
  const base::Error unreadable("the helper did not answer");
  auto a = readAnswer(line);
  if (!a || okOf(*a) != true) return unreadable;
  const json::Value* list = json::Field(*a, "apps");
  if (!fits(list, Kind::kArray)) return unreadable;
  mcp::Apps out;
  if (list && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) return unreadable;
      const json::Value* app = json::Field(item, "app");
      if (!fits(app, Kind::kString)) return unreadable;
      out.Apps.push_back(textOf(app));
    }
  }
  return out;
}

base::Result<KXState> TCPDoor::KXStatus(const base::ContextPtr& ctx) {
  auto line = TRY(exchange(ctx, query_, false, opLine("kx_status")));
  const base::Error unreadable("the running Ombix app does not report kx status");
  auto a = readAnswer(line);
  if (!a || okOf(*a) != true) return unreadable;
  const json::Value* link = json::Field(*a, "link");
  const json::Value* host = json::Field(*a, "host");
  if (!fits(link, Kind::kString) || !fits(host, Kind::kString)) return unreadable;
  return KXState{textOf(link), textOf(host)};
}

base::Status TCPDoor::Show(const base::ContextPtr& ctx) {
  auto line = TRY(exchange(ctx, query_, false, opLine("show")));
  auto a = readAnswer(line);
  if (!a || okOf(*a) != true) return base::Error("the running helper did not take the request");
  return base::Ok();
}

base::Result<std::string> TCPDoor::Call(const base::ContextPtr& ctx, std::string_view app, std::string_view tool,
                                        const base::json::Value& args) {
  json::Value msg = json::Value::object();
  msg["app"] = std::string(app);
  msg["args"] = args.is_null() ? json::Value::object() : args;
  msg["op"] = "call";
  msg["tool"] = std::string(tool);
  auto line = TRY(exchange(ctx, run_, true, json::Write(msg)));

  const base::Error unreadable("the helper sent an unreadable answer");
  auto a = readAnswer(line);
  if (!a) return unreadable;
  auto ok = okOf(*a);
  const json::Value* err = json::Field(*a, "error");
  if (!ok || !fits(err, Kind::kObject)) return unreadable;
  if (!*ok) {
    const json::Value* message = err && err->is_object() ? json::Field(*err, "message") : nullptr;
    const json::Value* code = err && err->is_object() ? json::Field(*err, "code") : nullptr;
    if (!fits(message, Kind::kString) || !fits(code, Kind::kString)) return unreadable;
    return base::Error(textOf(message));
  }
  auto raw = base::json::RawMember(line, "response");
  if (!raw) return std::string();
  return std::string(*raw);
}

}  // namespace ombix::mcp
