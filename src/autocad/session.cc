// The bridge's side of the hub: it joins the hub as AutoCAD's add-in while
// the listener's heartbeat is fresh, answers each request line by an
// exchange of files, and steps aside while another AutoCAD add-in holds the
// hub's AutoCAD slot.
#include <cmath>
#include <thread>

#include "autocad/bridge.h"
#include "base/text.h"
#include "base/lineconn.h"
#include "protocol/protocol.h"

namespace ombix::autocad {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshake = 5s;   // for the hub's answer to the auth line
constexpr auto kWriteLimit = 10s;  // for every line the bridge writes

constexpr char kStale[] =
    "AutoCAD is running a Ombix Arvel listener older than 0.7.2, whose answers Arvel Studio cannot read: "
    "close AutoCAD and open it again after Ombix has updated (on a Mac, APPLOAD the new ombix_arvel.lsp), "
    "then type ARVEL";

// Decodes a request object the way the bridge reads one: member names
// without regard to case, the last of a repeated member winning, a member of
// the wrong kind making the whole message no request.
std::optional<request> decodeRequest(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  request r;
  // A missing or null v leaves the field's default. The 1e9 bound keeps the cast inside a 32-bit
  // int, and the cast drops any fraction, so 1.9 becomes 1.
  if (const json::Value* f = json::Field(v, "v"); f && !f->is_null()) {
    auto n = json::AsNumber(*f);
    if (!n || !std::isfinite(*n) || std::abs(*n) > 1e9) return std::nullopt;
    r.v = static_cast<int>(*n);
  }
  // The three text members share one rule: missing or null keeps the default, and a number, as in
  // "id":7, rejects the whole message.
  for (auto [name, out] : {std::pair{"id", &r.id}, {"app", &r.app}, {"tool", &r.tool}}) {
    const json::Value* f = json::Field(v, name);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *out = f->get<std::string>();
  }
  if (const json::Value* f = json::Field(v, "args"); f && !f->is_null()) {
    if (!f->is_object()) return std::nullopt;
    r.args = *f;
  }
  if (const json::Value* f = json::Field(v, "confirmed"); f && !f->is_null()) {
    if (!f->is_boolean()) return std::nullopt;
    r.confirmed = f->get<bool>();
  }
  return r;
}

// An opError keeps its own code, message and details, with {} for absent details; any other error
// goes out as internal with its text.
std::string failure(std::string_view id, std::string_view tool, const base::Error& err) {
  if (const opError* op = base::As<opError>(err)) {
    return protocol::Failure(id, tool,
                             protocol::Error(op->code, op->message, op->details.value_or(json::Value::object())));
  }
  return protocol::Failure(id, tool, protocol::Error(protocol::kCodeInternal, err.Text()));
}

// The code of a failure reply, "" for a success or a reply that is none.
std::string replyCode(const std::string& reply) {
  auto v = json::Parse(reply);
  if (!v) return "";
  const json::Value* e = json::Field(*v, "error");
  if (!e) return "";
  return json::StringField(*e, "code").value_or("");
}

json::Value entry(bool supported, std::string note = {}) {
  json::Value e{{"supported", supported}};
  if (!note.empty()) e["note"] = std::move(note);
  return e;
}

}  // namespace

std::string Bridge::State() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_.empty() ? std::string(kStateWaiting) : state_;
}

void Bridge::setState(std::string_view state) {
  std::lock_guard<std::mutex> l(mu_);
  state_ = state;
}

void Bridge::log(const std::string& message) const {
  if (Log) Log("autocad bridge: " + message);
}

// serve blocks for the whole life of a connection, so the pause below comes when one has ended or
// none could be made. A poll of zero or less becomes 1 s, which keeps the loop from spinning.
void Bridge::Run(const base::ContextPtr& ctx) {
  const base::Duration period = poll > base::Duration::zero() ? poll : base::Duration(1s);
  while (!ctx->IsDone()) {
    // Other calls State, so it is asked with no lock held.
    if (Alive() && !(Other && Other())) {
      if (auto st = serve(ctx, period); !st && !ctx->IsDone()) log(st.error().Text());
    }
    // Other is asked afresh, because the slot may have changed hands while serve ran. This also
    // replaces the connected state that serve leaves behind.
    setState(Other && Other() ? kStateExternal : kStateWaiting);
    if (ctx->WaitFor(period)) break;
  }
}

// Waits without a limit, since an idle hub may send nothing for a long time. The watcher in serve
// ends the wait by shutting the connection down.
base::Result<std::string> Bridge::readLine(base::LineConn& reader) { return reader.ReadLine(std::nullopt); }

// Runs one connection in a fixed order: auth, the hub's ok, hello, then a reply for each request
// line. Ok means that the input ended.
base::Status Bridge::serve(const base::ContextPtr& ctx, base::Duration period) {
  if (!Dial) return base::Error("no way to reach the hub");
  app::HubConnection hc = TRY(Dial());
  auto conn = std::make_shared<base::LineConn>(hc.fd);
  // Covers the early returns of TRY too. Declared before the watcher's stopper, it runs after the
  // watcher has been joined.
  struct closer {
    base::LineConn& c;
    ~closer() { c.Shutdown(); }
  } closeOnReturn{*conn};

  auto send = [&](const json::Value& v) { return conn->Write(json::Write(v) + "\n", kWriteLimit); };

  // The hub must accept the token before the hello goes out; a refusal, or no answer within
  // kHandshake, ends serve before the state becomes connected.
  TRY(send(json::Value{{"type", "auth"}, {"role", "bridge"}, {"token", hc.token}}));
  std::string answer = TRY(conn->ReadLine(base::SteadyClock::now() + kHandshake));
  auto ok = json::Parse(answer);
  if (!ok || !ok->is_object() || json::StringField(*ok, "type").value_or("") != "ok") {
    std::string code = ok && ok->is_object() ? json::StringField(*ok, "code").value_or("") : "";
    return base::Errorf("the hub refused the bridge ({})", code);
  }
  TRY(send(json::Value{{"type", "hello"},
                       {"v", 1},
                       {"app", "autocad"},
                       {"platform", Platform},
                       {"appVersion", appVersion()},
                       {"bridgeVersion", "helper " + Version},
                       {"capabilities", capabilities()}}));
  {
    // The undo budget, count and bounds belong to one connection, so they start afresh. setState
    // cannot be used here: it would lock mu_ a second time on this thread.
    std::lock_guard<std::mutex> l(mu_);
    state_ = kStateConnected;
    undoable_ = 0;
    count_ = 0;
    bounds_.reset();
  }
  if (int n = sweep(); n > 0) log(fmt::format("removed {} request or answer file(s) left from an earlier run", n));
  log("connected (the listener is running)");

  // The watcher: closing the connection ends the read loop below; a call in
  // progress runs on to its answer or its deadline.
  base::Signal served;
  // Wakes on the end of serve (0), on cancellation (-1) or after each period to check the
  // heartbeat. The read loop has no timeout, so a stopped listener would otherwise leave it
  // waiting.
  std::jthread watcher([&] {
    for (;;) {
      int r = base::WaitFirstFor(ctx, {&served}, period);
      if (r == 0) return;
      if (r == -1) {
        conn->Shutdown();
        return;
      }
      // The listener writes no heartbeat while it works on a call, so a stale one means nothing
      // during an exchange.
      if (!exchanging_.load() && !heartbeat()) {
        log("the listener stopped");
        conn->Shutdown();
        return;
      }
    }
  });
  // The signal lets the watcher return at once. The jthread's own stop request would not end it,
  // as its loop does not look at a stop token.
  struct stopper {
    base::Signal& s;
    std::jthread& t;
    ~stopper() {
      s.Fire();
      if (t.joinable()) t.join();
    }
  } stopWatcher{served, watcher};

  for (;;) {
    auto line = readLine(*conn);
    if (!line) {
      if (line.error().Is(base::ErrEndOfInput)) return base::Ok();
      return line.error();
    }
    // An error line can follow the hello at any time, for example when another add-in takes the
    // slot. It is caught here, since Handle would answer it as a bad request.
    if (auto v = json::Parse(*line); v && v->is_object()) {
      const json::Value* type = json::Field(*v, "type");
      if (type && type->is_string() && type->get<std::string>() == "error") {
        return base::Errorf("the hub refused the hello: {}", *line);
      }
    }
    // Requests run one after another: the next line is read after this reply is written.
    std::string reply = Handle(*line);
    TRY(conn->Write(reply + "\n", kWriteLimit));
  }
}

// One deadline covers a whole batch: with a 20 s timeout, a first call of 7 s leaves about 13 s
// for the rest. Text that does not start with [ is a single request.
std::string Bridge::Handle(std::string_view line) {
  const auto deadline = base::WallClock::now() + timeout();
  std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed[0] != '[') return handle(line, deadline);

  auto batch = json::Parse(trimmed);
  if (!batch || !batch->is_array() || batch->empty() || batch->size() > 16) {
    return protocol::Failure("unknown", "",
                             protocol::Error(protocol::kCodeInvalidRequest, "batch must contain 1 to 16 requests"));
  }
  std::string out = "[";
  bool stop = false;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const json::Value& element = (*batch)[i];
    if (i > 0) out += ',';
    if (stop || base::WallClock::now() >= deadline) {
      // Nothing runs after a call that may still be running or could not
      // be delivered.
      std::string id = json::StringField(element, "id").value_or("");
      if (id.empty()) id = "unknown";  // as for any element that names no call
      std::string tool = json::StringField(element, "tool").value_or("");
      out += protocol::Failure(id, tool,
                               protocol::Error(protocol::kCodeTimeout, "the batch stopped before this action ran",
                                               json::Value{{"outcomeUnknown", false}}));
      continue;
    }
    std::string reply = handle(json::Write(element), deadline);
    const std::string code = replyCode(reply);
    if (code == protocol::kCodeTimeout || code == protocol::kCodeAppUnavailable) stop = true;
    out += reply;
  }
  out += ']';
  return out;
}

std::string Bridge::handle(std::string_view line, base::WallClock::time_point deadline) {
  std::optional<request> req;
  if (auto v = json::Parse(line)) req = decodeRequest(*v);
  // An empty id is refused too, as the reply could not be matched to its request.
  if (!req || req->id.empty()) {
    return protocol::Failure("unknown", "", protocol::Error(protocol::kCodeInvalidRequest, "message is not a request"));
  }
  auto result = call(*req, deadline);
  if (!result) return failure(req->id, req->tool, result.error());

  // Taken after call, so the summary includes what this very answer reported. bounds is absent
  // until the listener has given some.
  json::Value summary;
  {
    std::lock_guard<std::mutex> l(mu_);
    summary = json::Value{{"entityCount", count_}};
    if (bounds_) summary["bounds"] = *bounds_;
  }
  return json::Write(json::Value{{"v", 1},
                                 {"id", req->id},
                                 {"ok", true},
                                 {"tool", req->tool},
                                 {"result", std::move(*result)},
                                 {"summary", std::move(summary)}});
}

// The checks that need no listener come first, then the heartbeat and the listener's age, then the
// exchange. Count, bounds and undo budget change here only after an answer with ok true.
base::Result<json::Value> Bridge::call(const request& req, base::WallClock::time_point deadline) {
  std::optional<staged> stage;
  if (req.tool == "export") {
    const json::Value* f = json::Field(req.args, "format");
    std::string format = f && f->is_string() ? f->get<std::string>() : "";
    // Refused before prepareExport, so a wrong format leaves the export folder untouched.
    if (format != "dwg" && format != "dxf") {
      return fail(protocol::kCodeInvalidArgs, "AutoCAD exports dwg and dxf here, not " + format);
    }
    stage = TRY(prepareExport(req, format));
  }
  int steps = 1;
  if (req.tool == "undo") {
    // A missing steps, or one below 1, means 1, and 2.7 becomes 2. The comparison is made in
    // double, so a huge number is refused before the cast to int could overflow.
    double want = 1;
    if (auto n = json::NumberField(req.args, "steps"); n && *n >= 1) want = std::floor(*n);
    int available;
    {
      std::lock_guard<std::mutex> l(mu_);
      available = undoable_;
    }
    if (static_cast<double>(available) < want) {
      return fail(protocol::kCodeGeometryFailed, fmt::format("only {} operation(s) can be undone", available),
                  json::Value{{"available", available}});
    }
    steps = static_cast<int>(want);
  }
  if (!heartbeat()) {
    return fail(protocol::kCodeAppUnavailable, "the AutoCAD listener is not running (type ARVEL in AutoCAD)");
  }
  if (staleListener()) return fail(protocol::kCodeUnsupportedVersion, kStale);

  json::Value body{{"v", 1}, {"id", req.id}, {"tool", req.tool}, {"args", req.args}};
  // A staged export goes out under the stage's name with no export folder. confirmed is true
  // because prepareExport has already dealt with an existing target file.
  if (stage) {
    body["args"]["filename"] = stage->name;
    body["confirmed"] = true;
    body["exportDir"] = "";
  } else {
    body["confirmed"] = req.confirmed;
    body["exportDir"] = ExportDir;
  }
  json::Value answer = TRY(exchange(body, deadline));

  const json::Value* ok = json::Field(answer, "ok");
  // Only the boolean true is success; "ok":"yes" falls through to the error part.
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (const json::Value* summary = json::Field(answer, "summary")) {
        if (auto n = json::NumberField(*summary, "entityCount")) count_ = *n;
        if (const json::Value* b = json::Field(*summary, "bounds"); b && !b->is_null()) bounds_ = *b;
      }
      // Two undoable calls give a budget of 2, and an undo of 1 step leaves 1.
      if (undoableTools.count(req.tool)) ++undoable_;
      if (req.tool == "undo") undoable_ -= steps;
    }
    const json::Value* r = json::Field(answer, "result");
    json::Value result = r && r->is_object() ? *r : json::Value::object();
    if (stage) return finishExport(*stage, result);
    return result;
  }
  // Any part of the error may be absent or of the wrong kind; the code then becomes internal and
  // the message a general one.
  const json::Value* e = json::Field(answer, "error");
  std::string code = e ? json::StringField(*e, "code").value_or("") : "";
  std::string message = e ? json::StringField(*e, "message").value_or("") : "";
  std::optional<json::Value> details;
  if (const json::Value* d = e ? json::Field(*e, "details") : nullptr; d && d->is_object()) details = *d;
  return fail(code.empty() ? std::string(protocol::kCodeInternal) : code,
              message.empty() ? "the listener reported an error" : message, std::move(details));
}

json::Value Bridge::capabilities() const {
  const std::string faces = "the AutoLISP listener draws plans only; the DXF fallback draws ";
  json::Value c = json::Value::object();
  for (const char* t : {"create_level", "create_wall", "add_opening", "create_room", "add_dimension", "list_entities",
                        "get_geometry_summary", "create_layer", "draw_polyline", "draw_circle", "add_text",
                        "delete_entities"}) {
    c[t] = entry(true);
  }
  c["undo"] = entry(true, "undoes only operations made since this bridge connected");
  c["export"] = entry(true, "dwg and dxf; stl, 3dm, skp, pdf and ifc are not exported");
  c["create_roof"] = entry(false, faces + "the roof as 3D faces");
  c["create_stair"] = entry(false, faces + "the steps as 3D faces");
  c["create_slab"] = entry(false, faces + "the slab as 3D faces");
  c["place_component"] = entry(false, faces + "each piece as a block of 3D faces");
  c["finish_model"] = entry(
      true,
      "AIA layers per level, units and a title block, LATITUDE/LONGITUDE/NORTHDIRECTION when AutoCAD takes them, "
      "light symbol blocks, site and north arrow, a UCS and named views, purge; no file properties, photometric "
      "lights or sun dates (they need ActiveX or dialogs)");
  c["apply_material"] =
      entry(false, "the AutoLISP listener cannot make materials; the DXF fallback links library materials to layers");
  c["add_hatch"] = entry(true, "AutoCAD's -HATCH over the boundary");
  c["query_drawing"] = entry(true, "every entity in model space");
  c["modify_entities"] = entry(true, "one UNDO group");
  c["render_scenes"] =
      entry(false, "AutoCAD has no scene renderer Arvel Studio can drive; pictures come from SketchUp");
  // These five depend on the running listener. serve asks once, for the hello, so a change in them
  // shows at the next connection.
  const std::vector<std::string> words = listenerTools();
  for (const char* t : {"takeoff", "classify", "create_column", "create_beam", "create_footing"}) {
    c[t] = listenerToolOf(words, t);
  }
  return c;
}

// Builds a bridge without starting it: Run does the dialling. Timeout and poll keep their
// defaults.
app::AutoCADFactory Factory() {
  return [](app::AutoCADConfig c) -> std::shared_ptr<app::AutoCADBridge> {
    auto b = std::make_shared<Bridge>();
    b->IPCDir = DefaultIPCDir(c.StateDir);
    b->ExportDir = c.ExportDir;
    b->Platform = c.Platform;
    b->Version = c.Version;
    b->Dial = std::move(c.Dial);
    b->Other = std::move(c.Other);
    b->Log = std::move(c.Log);
    return b;
  };
}

}  // namespace ombix::autocad
