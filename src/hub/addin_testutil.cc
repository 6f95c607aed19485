/*
 * Plays the add-in's side of a hub connection. Client wraps a loopback socket for sending and
 * reading lines; Addin builds on it, doing the auth and hello exchange on the caller's thread and
 * then leaving all reading to its own thread. That thread files each line as a request or a
 * notice, wakes the waiting test and runs the script on requests. The lists and the ended flag are
 * shared with the test under mu_. HelloLine, OkAnswer and AnswerLine build the lines that are
 * sent.
 */
#include "hub/addin_testutil.h"

#include "protocol/protocol.h"

namespace ombix::hub::testing {

namespace json = base::json;

base::net::Socket DialFD(int port, const std::string& from) {
  namespace net = base::net;
  net::Socket fd = net::OpenStream(net::Family::kIPv4, false);
  if (fd == net::kNoSocket) return net::kNoSocket;
  if (!from.empty()) {
    // Port 0 lets the system choose the local port. The address must be IPv4 because the socket
    // is.
    auto local = net::Address::Numeric(from, 0);
    if (!local || local->family() != net::Family::kIPv4 || net::Bind(fd, *local) != 0) {
      net::Close(fd);
      return net::kNoSocket;
    }
  }
  if (net::Connect(fd, net::Address::Loopback4(port)) != 0) {
    net::Close(fd);
    return net::kNoSocket;
  }
  return fd;
}

std::unique_ptr<Client> Client::Dial(int port, const std::string& from) {
  base::net::Socket fd = DialFD(port, from);
  if (fd == base::net::kNoSocket) return nullptr;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Client>(new Client(fd));
}

bool Client::Send(std::string_view line) {
  std::string out(line);
  out += '\n';
  return SendRaw(out);
}

bool Client::SendRaw(std::string_view bytes) { return conn_->Write(bytes, 10s).has_value(); }

std::optional<std::string> Client::Read(std::chrono::milliseconds limit) {
  auto line = conn_->ReadLine(base::SteadyClock::now() + limit);
  if (line.has_value()) return std::move(line).value();
  // Any failure but a time-out counts as the end of the connection. A later time-out sets this
  // back to false, and a successful read leaves it as it was.
  ended_ = !base::Is(line.error(), base::ErrIOTimeout);
  return std::nullopt;
}

bool Client::WaitEnded(std::chrono::milliseconds limit, std::vector<std::string>* lines) {
  auto until = base::SteadyClock::now() + limit;
  for (;;) {
    // Each read gets what remains of the limit, so a steady flow of lines cannot stretch the wait.
    // The cast drops fractions: with 0.4 ms left the time is already up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::SteadyClock::now());
    if (left <= 0ms) return false;
    auto line = Read(left);
    if (line) {
      if (lines) lines->push_back(*line);
      continue;
    }
    // The read gave no line, so ended_ now tells a closed connection from a time-out.
    return ended_;
  }
}

std::optional<std::string> Client::Auth(const std::string& token, std::optional<std::string> role) {
  json::Value a = json::Value::object();
  a["type"] = "auth";
  a["token"] = token;
  // An absent role leaves the member out, whereas an empty string is sent as "".
  if (role) a["role"] = *role;
  if (!Send(json::Write(a))) return std::nullopt;
  return Read();
}

std::string HelloLine(const AddinOptions& opts) {
  json::Value caps = json::Value::object();
  for (auto tool : protocol::ToolNames) {
    bool off = std::find(opts.unsupported.begin(), opts.unsupported.end(), tool) != opts.unsupported.end();
    caps[std::string(tool)] = json::Value{{"supported", !off}};
  }
  // Written after the protocol's tools, so a name in both lists ends up supported.
  for (const auto& name : opts.extra) caps[name] = json::Value{{"supported", true}};
  json::Writer w;
  w.BeginObject()
      .Member("type", std::string_view("hello"))
      .Member("v", 1)
      .Member("app", opts.app)
      .Member("platform", opts.platform)
      .Member("appVersion", opts.appVersion)
      .Member("bridgeVersion", opts.bridgeVersion)
      .Member("capabilities", caps)
      .EndObject();
  return w.Take();
}

// The result depends on the tool, and id and tool are copied from the request so that the answer
// can be matched to it.
std::string OkAnswer(const json::Value& request) {
  std::string tool = request.value("tool", "");
  json::Value result;
  if (tool == "list_entities" || tool == "query_drawing") {
    result = json::Value{{"entities", json::Value::array()}};
  } else if (tool == "undo") {
    result = json::Value{{"undone", 1}};
  } else if (tool == "export") {
    result = json::Value{{"format", "dwg"}, {"path", "model.dwg"}, {"bytes", 1}};
  } else if (tool == "get_geometry_summary" || tool == "finish_model" || tool == "apply_material" ||
             tool == "create_layer" || tool == "modify_entities" || tool == "delete_entities" ||
             tool == "classify") {
    result = json::Value::object();
  } else if (tool == "render_scenes") {
    result = json::Value{{"images", json::Value::array()}};
  } else if (tool == "takeoff") {
    result = json::Value{{"items", json::Value::array()}};
  } else {
    // Any other tool gets an id made from the request's: "7" gives "E-7", and a request without an
    // id gives "E-x".
    result = json::Value{{"id", "E-" + request.value("id", std::string("x"))}};
  }
  json::Writer w;
  w.BeginObject()
      .Member("v", 1)
      .Member("id", request.value("id", std::string()))
      .Member("ok", true)
      .Member("tool", tool)
      .Member("result", result)
      .EndObject();
  return w.Take();
}

std::string AnswerLine(const std::string& line, bool reversed) {
  auto v = json::Parse(line);
  // A line that is not JSON is answered with an empty object, which carries no id.
  if (!v.has_value()) return "{}";
  if (!v->is_array()) return OkAnswer(*v);
  std::vector<std::string> parts;
  for (const auto& r : *v) parts.push_back(OkAnswer(r));
  // Each answer keeps its own id, so requests 1, 2, 3 are answered as 3, 2, 1 and can still be
  // told apart.
  if (reversed) std::reverse(parts.begin(), parts.end());
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out + "]";
}

std::unique_ptr<Addin> Addin::Start(int port, const std::string& token, AddinOptions opts, Script script) {
  std::unique_ptr<Addin> a(new Addin());
  a->client_ = Client::Dial(port);
  if (!a->client_) return nullptr;
  auto ok = a->client_->Auth(token);
  // Compared as exact text: another order of members or added white space would count as a
  // refusal.
  if (!ok || *ok != R"({"type":"ok"})") return nullptr;
  if (!a->client_->Send(HelloLine(opts))) return nullptr;
  // Must be set before the reader starts, since the first request may arrive at once.
  a->script_ = script ? std::move(script) : [](Addin& self, const std::string& line, int) {
    self.Send(AnswerLine(line));
  };
  // Started last, so the auth answer is read before a second thread reads from the client. The raw
  // pointer stays valid when the unique_ptr is moved, as the object itself stays where it is.
  a->reader_ = std::jthread([p = a.get()] { p->run(); });
  return a;
}

Addin::~Addin() {
  // Ends the reader's blocked Read. reader_ is the last member declared and so the first
  // destroyed: it joins while the mutex, lists and script still exist. A script that is still
  // waiting holds up the destructor. client_ is null when dialling failed.
  if (client_) client_->Close();
}

void Addin::run() {
  int n = 0;
  for (;;) {
    auto line = client_->Read(std::chrono::hours(1));
    // A time-out ends the loop just as a closed connection does, hence the limit of an hour.
    if (!line) break;
    auto v = json::Parse(*line);
    // Only an object of type "error" is a notice; a batch or a line that does not parse goes to
    // the script as a request.
    bool notice = v.has_value() && v->is_object() && v->value("type", "") == "error";
    {
      // Released before the script runs, so that a script may call Received or WaitReceived
      // without deadlock.
      std::lock_guard<std::mutex> l(mu_);
      (notice ? notices_ : received_).push_back(*line);
    }
    cv_.notify_all();
    // n counts requests alone: a notice between two requests leaves no gap. Waiters were woken
    // before this, so a test can see a request as received while its script is still running.
    if (!notice) script_(*this, *line, n++);
  }
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> Addin::Received() {
  // Returns a copy, as the reader may append to the list at any moment.
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::vector<std::string> Addin::Notices() {
  std::lock_guard<std::mutex> l(mu_);
  return notices_;
}

bool Addin::WaitReceived(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Requests that came before the call count too, and more than n will do. False means the limit
  // passed first.
  return cv_.wait_for(l, limit, [&] { return received_.size() >= n; });
}

bool Addin::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // ended_ is set however the reading ended and stays set, so a late call returns at once.
  return cv_.wait_for(l, limit, [&] { return ended_; });
}

}  // namespace ombix::hub::testing
