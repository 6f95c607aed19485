// Call routing of the hub: the checks before a call leaves the helper, one
// call or batch at a time per add-in connection, the call deadline, and the
// failure answers with what they say about whether anything ran.
#include <algorithm>
#include <array>

#include "base/rawjson.h"
#include "base/mutex.h"
#include "hub/bridge.h"
#include "hub/hub.h"
#include "hub/lines.h"
#include "hub/match.h"

namespace ombix::hub {

using protocol::Error;
using protocol::Request;

namespace {

// The tools that may travel in a batch; every other one runs on its own.
constexpr std::array<std::string_view, 9> kBatchable = {
    "create_wall",   "create_room",    "add_dimension", "place_component", "get_geometry_summary",
    "list_entities", "create_column", "create_beam",    "create_footing"};

bool batchable(std::string_view tool) {
  return std::find(kBatchable.begin(), kBatchable.end(), tool) != kBatchable.end();
}

// One whole number as fmt's %d reads it: blanks skipped, an optional sign,
// at least one digit. Advances i past it.
bool readNumber(std::string_view s, std::size_t& i, long long& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t start = i;
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (v > (1LL << 40)) return false;  // far beyond any version
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  out = negative ? -v : v;
  return true;
}

bool callerCancelled(const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  return err && base::Is(*err, base::ErrCancelled);
}

}  // namespace

bool supportsBatch(const protocol::Hello& hello) {
  if (hello.App == "revit") return false;
  std::string_view version = hello.BridgeVersion;
  // The helper's own AutoCAD bridge names its version this way.
  constexpr std::string_view kHelper = "helper ";
  if (version.substr(0, kHelper.size()) == kHelper) version.remove_prefix(kHelper.size());
  long long n[3];
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= version.size() || version[i] != '.') return false;
      ++i;
    }
    if (!readNumber(version, i, n[k])) return false;
  }
  auto [major, minor, patch] = n;
  if (major > 0) return true;
  if (minor >= 6) return true;
  if (minor == 5) return patch >= (hello.App == "sketchup" ? 1 : 2);
  return false;
}

std::string Hub::Call(const base::ContextPtr& ctx, const Request& request) { return Route(ctx, request).Raw; }

std::string Hub::CallBatch(const base::ContextPtr& ctx, const std::vector<Request>& requests) {
  return RouteBatch(ctx, requests).Raw;
}

protocol::Answer Hub::Route(const base::ContextPtr& ctx, const Request& request) {
  return call(ctx, {&request}, false);
}

protocol::Answer Hub::RouteBatch(const base::ContextPtr& ctx, const std::vector<Request>& requests) {
  std::vector<const Request*> list;
  list.reserve(requests.size());
  for (const auto& r : requests) list.push_back(&r);
  if (requests.empty() || requests.size() > kMaxBatch) {
    return failures(list, true, Error(protocol::kCodeInvalidRequest, "batch must contain 1 to 16 requests", outcome(false)));
  }
  for (const auto& r : requests) {
    if (!batchable(r.Tool)) {
      return failures(list, true, Error(protocol::kCodeInvalidRequest, "this tool must run sequentially", outcome(false)));
    }
  }
  return call(ctx, list, true);
}

protocol::Answer Hub::call(const base::ContextPtr& callerCtx, const std::vector<const Request*>& requests,
                           bool batch) {
  const base::ContextPtr ctx = callerCtx ? callerCtx : base::Context::Background();
  auto fail = [&](Error err) { return failures(requests, batch, err); };
  const Request& first = *requests.front();

  std::shared_ptr<bridge> b;
  {
    base::MutexLock l(mu_);
    auto it = bridges_.find(first.App);
    if (it != bridges_.end()) b = it->second;
  }
  if (!b) return fail(Error(protocol::kCodeAppUnavailable, first.App + " is not connected to the helper"));
  if (batch && !supportsBatch(b->hello)) {
    return fail(Error(protocol::kCodeUnsupportedTool, "update and restart the CAD bridge before batching"));
  }
  for (const Request* r : requests) {
    if (r->App != first.App || !b->hello.Supports(r->Tool)) {
      return fail(Error(protocol::kCodeUnsupportedTool, r->Tool + " is not available in this app"));
    }
    if (v_.Destructive(r->Tool) == protocol::kDestructiveAlways && !r->Confirmed) {
      base::json::Value details = base::json::Value::object();
      details["action"] = r->Tool;
      return fail(Error(protocol::kCodeConfirmationRequired, r->Tool + " needs confirmation", std::move(details)));
    }
  }

  // The hub's own limit is a time that every wait below is bounded by; the
  // caller's context still ends them earlier. (A child context with a
  // deadline would do the same at the price of a timer entry per call.)
  const auto deadline = base::SteadyClock::now() + Limits.Call;
  auto left = [&] { return deadline - base::SteadyClock::now(); };
  auto notRun = [&] {
    if (callerCancelled(ctx)) {
      return fail(Error(protocol::kCodeCancelled, "the call was cancelled before it ran", outcome(false)));
    }
    return fail(Error(protocol::kCodeTimeout, "the call deadline expired and it was not run", outcome(false)));
  };
  auto goneBefore = [&] {
    return fail(Error(protocol::kCodeAppUnavailable, "the CAD app disconnected before the call ran", outcome(false)));
  };
  if (ctx->IsDone() || left() <= base::Duration::zero()) return notRun();

  // The send slot: one call or batch in flight per connection. A connection
  // that has ended is preferred over a free slot, so that a call never goes
  // to a connection known to be gone.
  for (;;) {
    int w = base::WaitFirstFor(ctx, {&b->closed, &b->send}, left());
    if (w == 0) return goneBefore();
    if (w < 0) return notRun();  // the caller's end (-1) or the hub's limit (-2)
    if (b->send.TryTake()) break;
  }
  struct release {
    bridge& b;
    ~release() { b.send.Offer(true); }
  } held{*b};
  if (ctx->IsDone() || left() <= base::Duration::zero()) return notRun();
  if (b->closed.Fired()) return goneBefore();

  auto p = std::make_shared<pendingCall>(requests, batch);
  // What goes on the wire is the request as received, without the white
  // space between its tokens: a line break inside it would end the line.
  std::string line;
  if (batch) {
    line = "[";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i) line += ',';
      line += base::json::Compact(requests[i]->Raw);
    }
    line += ']';
  } else {
    line = base::json::Compact(first.Raw);
  }
  line += '\n';
  // Gives the call up; false when its answer was delivered first.
  auto clearPending = [&] {
    base::MutexLock l(b->mu);
    if (b->pending != p) return false;
    b->pending.reset();
    return true;
  };
  {
    // Set before writing, so that an answer can never arrive unclaimed.
    base::MutexLock l(b->mu);
    b->pending = p;
  }
  if (!b->conn->Write(line, Limits.Write)) {
    (void)clearPending();
    return fail(Error(protocol::kCodeAppUnavailable, "could not reach the CAD app", outcome(true)));
  }

  readOwnAnswer(ctx, *b, *p, deadline);
  int w = base::WaitFirstFor(ctx, {&p->done, &b->closed}, left());
  if (w != 0 && !clearPending()) w = 0;  // the answer came at the same moment
  if (w == 0) {
    // Delivered, or claimed and about to be: the answer reader never blocks
    // between the two.
    auto answer = p->done.Take(nullptr);
    if (!answer || answer->Raw.empty()) {
      return fail(Error(protocol::kCodeAppUnavailable, "could not reach the CAD app", outcome(true)));
    }
    return std::move(*answer);
  }
  if (w == 1) {
    return fail(Error(protocol::kCodeAppUnavailable,
                      "the CAD app disconnected before replying; whether the call ran is unknown", outcome(true)));
  }
  if (callerCancelled(ctx)) return fail(Error(protocol::kCodeCancelled, "the call was cancelled", outcome(true)));
  return fail(Error(protocol::kCodeTimeout, "the CAD app did not answer in time; whether the call ran is unknown",
                    outcome(true)));
}

// The call is the connection's only one in flight, so the next line that
// matches it is its answer: it reads that line itself, with the reader's role
// borrowed from the connection's session, rather than being woken by the
// session once the session has read it, which saves a hand-off between
// threads on every call. Every line read meanwhile goes where the session
// would have sent it. Whatever ends the reading early (the connection's
// end, the caller's, the deadline), the session's reading and the waits
// after this decide as they would have.
void Hub::readOwnAnswer(const base::ContextPtr& ctx, bridge& b, pendingCall& p, base::SteadyClock::time_point deadline) {
  auto lease = b.conn->Borrow(ctx, deadline);
  if (!lease) return;
  while (!p.done.Ready()) {
    auto line = lease->ReadLine(deadline);
    if (!line) return;
    deliver(b, *line);
  }
}

}  // namespace ombix::hub
