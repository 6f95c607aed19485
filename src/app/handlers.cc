// The two sides that bring tool calls to the App: the platform's requests
// over the relay link (handlePlatform and its batch form) and the lines of
// coding assistants through the door (handleHarness, harnessCall with the
// user's confirmation), plus the material sync's report. Each carried call
// leaves one audit line.
#include <cmath>
#include <limits>
#include <set>

#include "app/app.h"
#include "base/mutex.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace ombix::app {

namespace json = base::json;
using protocol::Failure;
constexpr auto Failed = protocol::Answer::Failed;

namespace {

// Details for calls refused before they reached the hub: they did not run, so their outcome is
// known.
const json::Value& notRunDetails() {
  static const json::Value d = {{"outcomeUnknown", false}};
  return d;
}

// Cancels a call's context when the handler returns, so that its timer goes.
struct Release {
  base::ContextPtr ctx;
  ~Release() { ctx->Cancel(); }
};

// One door line as the harness sends it.
struct harnessMessage {
  std::string Op;
  std::string App;
  std::string Tool;
  std::optional<json::Value> Args;  // an object when present
};

// Reads a door line; nothing when it is not an object of that shape.
std::optional<harnessMessage> readHarness(std::string_view line) {
  auto v = json::Parse(line);
  if (!v.has_value() || !v->is_object()) return std::nullopt;
  harnessMessage m;
  for (auto [name, field] : {std::pair{"op", &m.Op}, {"app", &m.App}, {"tool", &m.Tool}}) {
    const json::Value* f = json::Field(*v, name);
    // An absent or null member stays an empty string, while one of another type rejects the whole
    // line: {"op":"show"} is accepted, {"op":5} is not.
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *field = f->get<std::string>();
  }
  // Null counts as absent here too; an array or a plain value rejects the line.
  if (const json::Value* a = json::Field(*v, "args"); a && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    m.Args = *a;
  }
  return m;
}

}  // namespace

// Gives an id that can be echoed in a refusal even when the request itself is invalid. Anything
// but 1 to 64 ASCII letters, digits, "_" or "-" becomes "unknown": "a-1" is kept, "a 1" is not.
std::string idOf(const protocol::Message& raw) {
  if (!raw.Value) return "unknown";
  auto id = json::StringField(*raw.Value, "id");
  if (!id || id->empty() || id->size() > 64) return "unknown";
  for (char c : *id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "unknown";
  }
  return *id;
}

std::pair<bool, std::string> failureCode(std::string_view answer) {
  auto o = protocol::Answer(std::string(answer)).Whole();
  return {o.OK, o.Code};
}

// The result is set into "wants to ... in ...", so each text starts with a plain verb.
std::string describe(const protocol::Request& request) {
  if (request.Tool == "undo") {
    long long steps = 1;
    if (auto n = json::NumberField(request.Args, "steps")) {
      // A fraction is cut, so 2.7 reads as 2. Values of 1e15 or more in size, or not finite, leave
      // the default 1; casting a double that long long cannot hold would be undefined.
      const double t = std::trunc(*n);
      // Whole steps, kept within what the text can say.
      if (std::isfinite(t) && std::fabs(t) < 1e15) steps = static_cast<long long>(t);
    }
    return fmt::format("undo {} step(s)", steps);
  }
  if (request.Tool == "export") return "export the model, replacing a file that already exists";
  return "run " + request.Tool;
}

// Answers in the shape of the request: a batch gets one refusal per element, each under its own
// id. An empty batch, or one whose raw parts do not match its parsed elements, gets a single
// refusal.
protocol::Answer restarting(const protocol::Message& raw, bool batch) {
  const protocol::Error refusal(protocol::kCodeAppUnavailable, kRestartingMessage, notRunDetails());
  if (batch && raw.Value && raw.Value->is_array() && !raw.Value->empty() && raw.Parts.size() == raw.Value->size()) {
    std::vector<protocol::Answer> out;
    for (std::size_t i = 0; i < raw.Parts.size(); ++i) out.push_back(Failed(idOf(raw.Element(i)), "", refusal));
    return protocol::Answer::Join(std::move(out));
  }
  return Failed(idOf(raw), "", refusal);
}

// For door lines refused before a call is tried. A call that was tried and failed is reported
// inside "response" by harnessCall instead, with "ok" true outside.
std::string harnessError(std::string_view code, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("error").BeginObject().Member("code", code).Member("message", message).EndObject();
  w.Member("ok", false);
  w.EndObject();
  return w.Take();
}

std::string App::nextID() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  // The counter separates ids made in the same millisecond. fetch_add returns the old value, hence
  // the 1 added. The form, such as "h-1769847300999-1", uses only characters that idOf accepts.
  return fmt::format("h-{}-{}", ms, calls_.fetch_add(1) + 1);
}

// Does nothing without a model source. A failure is not returned; it shows only as a "models" line
// in the audit log, beside the call's own line.
void App::prefetchModel(const base::ContextPtr& ctx, const protocol::Request& request) {
  if (!opts_.Models) return;
  const auto start = now();
  if (!opts_.Models->Prefetch(ctx, request.App, request.Raw, kPrefetchTimeout).has_value()) {
    // The add-in draws the call's own parts instead; the call goes on.
    audit("models", request.App, request.Tool, false, "model_unavailable", start);
  }
}

protocol::Answer App::handlePlatform(const base::ContextPtr& ctx, const std::string& app,
                                     const protocol::Message& request) {
  const bool batch = request.Batch();
  // The guard below is made only after enter succeeded, so a refused request never calls leave.
  if (!enter()) return restarting(request, batch);
  struct Leave {
    App* a;
    ~Leave() { a->leave(); }
  } leaving{this};
  // Runs under this function's guard, so the batch form does not enter again.
  if (batch) return handlePlatformBatch(ctx, app, request);

  const auto start = now();
  auto parsed = v_->ParseRequest(request);
  if (!parsed.has_value()) {
    // Without a parsed request the tool is unknown and the app is the one the call came in under.
    audit("platform", app, "", false, parsed.error().Code, start);
    return Failed(idOf(request), "", parsed.error());
  }
  const protocol::Request& req = parsed.value();
  // The app in the request body must match the one the call was addressed to; otherwise it would
  // be routed to a different add-in.
  if (req.App != app) {
    audit("platform", app, req.Tool, false, protocol::kCodeInvalidRequest, start);
    return Failed(req.ID, req.Tool,
                  protocol::Error(protocol::kCodeInvalidRequest, "the request names a different app than the call"));
  }
  protocol::Answer answer;
  if (opts_.Models) {
    // One limit covers both steps: time spent preparing the model is taken from what routing has
    // left.
    Release call{base::Context::WithTimeout(ctx, hub::CallTimeout)};
    prefetchModel(call.ctx, req);
    answer = hub_->Route(call.ctx, req);
  } else {
    // Without a model to prepare, the hub's own limit (the same 90 s from
    // the same moment) is the call's, and no timer is made for it.
    answer = hub_->Route(ctx, req);
  }
  const auto outcome = answer.Whole();
  audit("platform", req.App, req.Tool, outcome.OK, outcome.Code, start);
  return answer;
}

// The caller must have entered already. The batch is checked completely before the first model is
// prepared or anything is routed.
protocol::Answer App::handlePlatformBatch(const base::ContextPtr& ctx, const std::string& app,
                                          const protocol::Message& request) {
  const auto start = now();

  const std::size_t n = request.Value && request.Value->is_array() ? request.Value->size() : 0;
  // Parts holds the raw text of the elements and Value their parsed form; they are paired by index
  // below, so the counts must agree.
  if (n == 0 || n > hub::kMaxBatch || request.Parts.size() != n) {
    return Failed("unknown", "", protocol::Error(protocol::kCodeInvalidRequest, "batch must contain 1 to 16 requests"));
  }
  // Collected before parsing, because a refusal needs the id of each element, also of those after
  // the one that stopped the loop.
  std::vector<protocol::Message> elems;
  elems.reserve(n);
  for (std::size_t i = 0; i < n; ++i) elems.push_back(request.Element(i));
  std::vector<protocol::Request> reqs;
  std::set<std::string> ids;
  bool bad = false;
  for (const auto& e : elems) {
    auto p = v_->ParseRequest(e);
    // A repeated id is refused as well, since two answers under one id could not be told apart.
    if (!p.has_value() || p->App != app || ids.count(p->ID)) {
      bad = true;
      break;
    }
    // The id is noted before the request is moved out of p.
    ids.insert(p->ID);
    reqs.push_back(std::move(p).value());
  }
  if (bad) {
    // All or nothing: the platform sent these calls together, so none of
    // them runs when one cannot.
    const protocol::Error refusal(protocol::kCodeInvalidRequest, "a request in the batch is invalid; none were run",
                                  notRunDetails());
    // If the second of three requests is bad, three failures go back in the order sent, each with
    // its own id.
    std::vector<protocol::Answer> out;
    for (const auto& e : elems) out.push_back(Failed(idOf(e), "", refusal));
    return protocol::Answer::Join(std::move(out));
  }
  protocol::Answer answer;
  if (opts_.Models) {
    Release call{base::Context::WithTimeout(ctx, hub::CallTimeout)};
    // Models are prepared one after another under the shared limit, so a slow one leaves less time
    // for the rest and for the routing.
    for (const auto& r : reqs) prefetchModel(call.ctx, r);
    answer = hub_->RouteBatch(call.ctx, reqs);
  } else {
    answer = hub_->RouteBatch(ctx, reqs);  // the hub's limit alone, as above
  }

  if (answer.Read && answer.Array) {
    // Outcomes are matched to requests by position, and one beyond the requests is logged without
    // a tool. Each line counts from the same start, so "ms" is the time of the whole batch.
    for (std::size_t i = 0; i < answer.Outcomes.size(); ++i) {
      const auto& o = answer.Outcomes[i];
      audit("platform", app, i < reqs.size() ? std::string_view(reqs[i].Tool) : std::string_view(), o.OK, o.Code, start);
    }
  }
  return answer;
}

std::string App::handleHarness(const base::ContextPtr& ctx, std::string_view line) {
  auto msg = readHarness(line);
  if (!msg) return harnessError(protocol::kCodeInvalidRequest, "message is not valid JSON");

  if (msg->Op == "call") {
    // Only "call" has to enter; the other ops are still answered while the App refuses calls.
    if (!enter()) return harnessError("unavailable", kRestartingMessage);
    struct Leave {
      App* a;
      ~Leave() { a->leave(); }
    } leaving{this};
    return harnessCall(ctx, msg->App, msg->Tool, msg->Args ? &*msg->Args : nullptr);
  }
  if (msg->Op == "show") {
    std::function<void()> show;
    {
      base::MutexLock l(tasksMu_);
      // Copied under the lock and started outside it, so the callback does not run with tasksMu_
      // held.
      show = opts_.OnShow;
    }
    if (show) startTask(std::move(show));
    // The answer neither waits for the callback nor tells whether one was set.
    return R"({"ok":true})";
  }
  if (msg->Op == "kx_status") {
    json::Writer w;
    w.BeginObject();
    w.Member("host", opts_.KXState ? opts_.KXState() : std::string("none"));
    w.Member("link", std::string(link_->State()));
    w.Member("ok", true);
    w.EndObject();
    return w.Take();
  }
  if (msg->Op == "apps") {
    json::Writer w;
    w.BeginObject();
    // Inserted as written, so ToJSON must give complete JSON.
    w.Key("apps").Raw(hub::ToJSON(hub_->Apps()));
    w.Member("ok", true);
    w.EndObject();
    return w.Take();
  }
  return harnessError(protocol::kCodeInvalidRequest, "unknown op");
}

protocol::Message App::buildHarnessRequest(const std::string& app, const std::string& tool, const json::Value& args,
                                           bool confirmed) {
  json::Value v = json::Value::object();
  v["app"] = app;
  v["args"] = args;
  // Left out rather than set to false, so the first try carries no such member.
  if (confirmed) v["confirmed"] = true;
  // Each build takes a new id, which gives the confirmed repeat a different one from the first
  // try.
  v["id"] = nextID();
  v["tool"] = tool;
  v["v"] = protocol::kVersion;
  // The text has to be written before v is moved into the message.
  std::string raw = json::Write(v);
  return protocol::Message::Of(std::move(raw), std::move(v));
}

// Sends an assistant's call through the same request check and hub as a platform call. If the
// answer asks for confirmation, the user is asked and the call is sent once more.
std::string App::harnessCall(const base::ContextPtr& ctx, const std::string& app, const std::string& tool,
                             const json::Value* argsIn) {
  const auto start = now();
  const json::Value args = argsIn ? *argsIn : json::Value::object();
  // "ok" here means that the door handled the line; whether the tool succeeded stands in the
  // response.
  auto answered = [](std::string_view response) {
    json::Writer w;
    w.BeginObject();
    w.Member("ok", true);
    w.Key("response").Raw(response);
    w.EndObject();
    return w.Take();
  };

  auto parsed = v_->ParseRequest(buildHarnessRequest(app, tool, args, false));
  if (!parsed.has_value()) {
    audit("harness", app, tool, false, parsed.error().Code, start);
    return answered(Failure("h-invalid", tool, parsed.error()));
  }
  protocol::Answer answer;
  {
    // The block ends this limit before the user is asked, so the time taken to answer cannot use
    // it up. The confirmed call is then routed with the caller's ctx.
    Release call{base::Context::WithTimeout(ctx, hub::CallTimeout)};
    prefetchModel(call.ctx, parsed.value());
    answer = hub_->Route(call.ctx, parsed.value());
  }
  auto outcome = answer.Whole();
  if (!outcome.OK && outcome.Code == protocol::kCodeConfirmationRequired) {
    const std::string question =
        fmt::format("Your coding assistant wants to {} in {}. Allow it?", describe(parsed.value()), app);
    if (opts_.Asker->Ask(ctx, "Ombix", question)) {
      // The same call once more, confirmed, under an id of its own: the
      // refused one never ran, and the add-in must not take this one for it.
      auto again = v_->ParseRequest(buildHarnessRequest(app, tool, args, true));
      // If the user declines, or the repeat does not parse, the first answer, asking for
      // confirmation, is what goes back.
      if (again.has_value()) {
        answer = hub_->Route(ctx, again.value());
        // Read again, because the audit line below must describe the final answer.
        outcome = answer.Whole();
      }
    }
  }
  // One line covers both tries, and its "ms" includes the time the user took to decide.
  audit("harness", app, tool, outcome.OK, outcome.Code, start);
  return answered(answer.Raw);
}

void App::reportMaterials(const MaterialResult& result, const std::optional<base::Error>& err) {
  const auto start = now();
  // An error with no version is logged as materials missing altogether. An error with a version,
  // or failed items without an error, is logged as textures missing. A clean sync leaves no line.
  if (err && result.Version.empty()) {
    audit("materials", "", "", false, "materials_unavailable", start);
  } else if (err || !result.Failed.empty()) {
    audit("materials", "", "", false, "textures_unavailable", start);
  }
}

}  // namespace ombix::app
