#include "mcp/server.h"

#include <fmt/format.h>

#include <atomic>
#include <istream>
#include <memory>
#include <ostream>
#include <thread>

#include "base/mutex.h"
#include "base/pool.h"
#include "base/text.h"
#include "base/rawjson.h"
#include "protocol/protocol.h"

namespace ombix::mcp {
namespace {

namespace json = base::json;

constexpr int kMethodNotFound = -32601;
constexpr int kParseError = -32700;
constexpr int kInternalError = -32603;
// Workers per kind of request, and how many requests of a kind may wait.
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueued = 256;

json::Value toolResult(std::string text, bool isError) {
  json::Value item = json::Value::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  json::Value r = json::Value::object();
  r["content"] = json::Value::array({std::move(item)});
  r["isError"] = isError;
  return r;
}

bool offered(std::string_view tool) { return protocol::IsTool(tool) && !protocol::IsNotForAgents(tool); }

// A member that must be a text when present (null counts as absent).
bool textOrAbsent(const json::Value* v) { return !v || v->is_null() || v->is_string(); }

}  // namespace

Server::Server(protocol::Validator v, mcp::Door* door, std::string version, std::ostream* log)
    : V(std::move(v)), Door(door), Version(std::move(version)), Log(log) {}

namespace {

enum class Read { kLine, kTooLong, kEnd };

// One input line without its line feed into line. A line longer than
// protocol::kMaxLine is read to its end but not kept (kTooLong). kEnd at the
// end of input or on a read error (the stream says which) with nothing read;
// a last line without a line feed is still a line.
Read readLine(std::istream& in, std::string& line) {
  line.clear();
  bool any = false, tooLong = false;
  char chunk[65536];
  for (;;) {
    in.get(chunk, sizeof chunk, '\n');
    auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      any = true;
      if (!tooLong && line.size() + n > protocol::kMaxLine) {
        tooLong = true;
        std::string().swap(line);
      }
      if (!tooLong) line.append(chunk, n);
    }
    if (in.bad()) return Read::kEnd;
    if (in.eof()) break;
    in.clear();  // nothing taken: the next byte is the line feed
    if (in.peek() == '\n') {
      in.ignore(1);
      any = true;
      break;
    }
    if (in.bad()) return Read::kEnd;
    if (in.eof()) break;
  }
  if (!any) return Read::kEnd;
  return tooLong ? Read::kTooLong : Read::kLine;
}

}  // namespace

base::Status Server::Serve(const base::ContextPtr& ctx, std::istream& in, std::ostream& out) {
  out_ = &out;
  // Tool calls wait on the helper (one at a time on the door's run lane);
  // everything else is quick. Each kind has its own workers, so a queue of
  // slow calls never holds up a "ping" or "tools/list".
  base::Pool calls(kWorkers, kQueued), quick(kWorkers, kQueued);
  std::string line;
  for (;;) {
    Read r = readLine(in, line);
    if (r == Read::kEnd) break;
    if (r == Read::kTooLong) {
      reply("", nullptr, kParseError, "parse error");
      continue;
    }
    if (base::TrimSpace(line).empty()) continue;
    auto parsed = std::make_shared<base::Result<json::Value>>(json::Parse(line));
    bool isCall = parsed->has_value() && (*parsed)->is_object() &&
                  json::StringField(**parsed, "method") == std::optional<std::string>("tools/call");
    auto text = std::make_shared<const std::string>(std::move(line));
    if (!(isCall ? calls : quick).Submit([this, ctx, parsed, text] { handle(ctx, *text, *parsed); })) {
      // More waiting than the workers will reach soon, or no thread to be
      // had: this request is refused, the others go on.
      if (auto rawID = base::json::RawMember(*text, "id")) reply(base::json::Compact(*rawID, {.WriterEscapes = true}), nullptr, kInternalError, "the server is busy");
    }
  }
  bool failed = in.bad();
  calls.Close();
  quick.Close();
  if (failed) return base::Error("reading the input failed");
  return base::Ok();
}

void Server::handle(const base::ContextPtr& ctx, const std::string& line, const base::Result<json::Value>& parsed) {
  const json::Value* methodV = parsed && parsed->is_object() ? json::Field(*parsed, "method") : nullptr;
  if (!parsed || !parsed->is_object() || !textOrAbsent(methodV) ||
      !textOrAbsent(json::Field(*parsed, "jsonrpc"))) {
    reply("", nullptr, kParseError, "parse error");
    return;
  }
  const json::Value& req = *parsed;
  std::string method = methodV && methodV->is_string() ? methodV->get<std::string>() : std::string();
  auto rawID = base::json::RawMember(line, "id");
  std::string id = rawID ? base::json::Compact(*rawID, {.WriterEscapes = true}) : std::string();
  const json::Value* params = json::Field(req, "params");

  if (method == "initialize") {
    std::string version(kDefaultProtocolVersion);
    if (params && params->is_object()) {
      if (auto v = json::StringField(*params, "protocolVersion"); v && !v->empty()) version = *v;
    }
    json::Value tools = json::Value::object();
    tools["listChanged"] = false;
    json::Value caps = json::Value::object();
    caps["tools"] = std::move(tools);
    json::Value info = json::Value::object();
    info["name"] = std::string(kServerName);
    info["version"] = Version;
    json::Value r = json::Value::object();
    r["capabilities"] = std::move(caps);
    r["instructions"] = std::string(kInstructions);
    r["protocolVersion"] = version;
    r["serverInfo"] = std::move(info);
    reply(id, &r, 0, "");
  } else if (method == "ping") {
    json::Value r = json::Value::object();
    reply(id, &r, 0, "");
  } else if (method == "tools/list") {
    json::Value r = json::Value::object();
    r["tools"] = tools(ctx);
    reply(id, &r, 0, "");
  } else if (method == "tools/call") {
    json::Value r = call(ctx, params);
    reply(id, &r, 0, "");
  } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
    // Notifications get no answer; a cancellation does not stop a call that
    // already went to the helper.
  } else if (rawID) {
    reply(id, nullptr, kMethodNotFound, "method not found: " + method);
  }
}

void Server::reply(std::string_view rawID, const json::Value* result, int code, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  if (!result) {
    w.Key("error").BeginObject().Member("code", code).Member("message", message).EndObject();
  }
  w.Key("id");
  if (rawID.empty()) {
    w.Null();
  } else {
    w.Raw(rawID);
  }
  w.Member("jsonrpc", std::string_view("2.0"));
  if (result) w.Key("result").Value(*result);
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  base::MutexLock l(outMu_);
  // A reader that went away is not reported: there is no one left to tell.
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

json::Value Server::tools(const base::ContextPtr& ctx) {
  json::Value names = json::Value::array();
  std::string suffix;
  auto apps = Door->Apps(ctx);
  if (apps && !apps->Apps.empty()) {
    for (const auto& a : apps->Apps) names.push_back(a);
  } else {
    for (auto a : protocol::AppNames) names.push_back(std::string(a));
    if (apps) suffix = kNoAppSuffix;
  }
  json::Value app = json::Value::object();
  app["description"] = std::string(kAppArgumentDescription);
  app["enum"] = std::move(names);
  app["type"] = "string";

  json::Value list = json::Value::array();
  for (const auto& info : V.ToolInfos()) {
    if (protocol::IsNotForAgents(info.Name)) continue;
    json::Value schema = info.Args.JSON();
    if (!schema.is_object()) schema = json::Value::object();
    json::Value props = json::Value::object();
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) props = *it;
    props["app"] = app;
    schema["properties"] = std::move(props);
    json::Value tool = json::Value::object();
    tool["description"] = info.Description + suffix;
    tool["inputSchema"] = std::move(schema);
    tool["name"] = std::string(kToolPrefix) + info.Name;
    list.push_back(std::move(tool));
  }
  return list;
}

json::Value Server::call(const base::ContextPtr& ctx, const json::Value* params) {
  if (!params || !params->is_object()) return toolResult("invalid tool call", true);
  const json::Value* nameV = json::Field(*params, "name");
  const json::Value* argsV = json::Field(*params, "arguments");
  if (!textOrAbsent(nameV) || !(!argsV || argsV->is_null() || argsV->is_object())) {
    return toolResult("invalid tool call", true);
  }
  std::string name = nameV && nameV->is_string() ? nameV->get<std::string>() : std::string();
  std::string_view tool(name);
  if (!tool.starts_with(kToolPrefix) || !offered(tool.substr(kToolPrefix.size()))) {
    return toolResult("unknown tool " + name, true);
  }
  tool.remove_prefix(kToolPrefix.size());

  json::Value args = argsV && argsV->is_object() ? *argsV : json::Value::object();
  std::string app;
  if (auto it = args.find("app"); it != args.end()) {
    if (it->is_string()) app = it->get<std::string>();
    args.erase(it);
  }
  if (app.empty()) {
    auto apps = Door->Apps(ctx);
    if (!apps) return toolResult("Ombix is not running: " + apps.error().Text(), true);
    if (apps->Apps.size() != 1) {
      return toolResult(fmt::format("name the app to use: {} CAD apps are connected", apps->Apps.size()), true);
    }
    app = apps->Apps.front();
  }

  auto answer = Door->Call(ctx, app, tool, args);
  if (!answer) {
    note(fmt::format("call failed: {}\n", answer.error().Text()));
    return toolResult(answer.error().Text(), true);
  }
  bool ok = false;
  if (auto a = json::Parse(*answer); a && a->is_object()) ok = json::BoolField(*a, "ok").value_or(false);
  return toolResult(*answer, !ok);
}

void Server::note(const std::string& text) {
  if (!Log) return;
  base::MutexLock l(logMu_);
  Log->write(text.data(), static_cast<std::streamsize>(text.size()));
  Log->flush();
}

}  // namespace ombix::mcp
