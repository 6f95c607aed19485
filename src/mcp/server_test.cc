/*
 * Runs the server over string streams with a fake door in the helper's place, and compares its
 * reply lines with exact JSON text. Where order doesn't matter, serve feeds a whole input, waits
 * for Serve to return and gives the sorted replies and the log; resultOf narrows that to one
 * request. The two tests with slow calls run Serve on a thread of its own and hold the calls
 * inside the door's answer until a flag is set, so the replies that leave meanwhile show what is
 * not held up. That flag is guarded by a mutex, and the thread is joined before the locals it uses
 * go.
 */
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <streambuf>
#include <thread>

#include "protocol/protocol.h"

namespace ombix::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace json = base::json;

// A door whose answers the test sets; it records the calls it was given.
class FakeDoor : public mcp::Door {
 public:
  // An empty list differs from none: with it Apps succeeds and reports no app, while without a
  // list Apps fails.
  std::optional<std::vector<std::string>> apps = std::vector<std::string>{"rhino"};  // nothing: helper down
  // Runs on the server's worker threads, several at once when calls overlap, so a replacement must
  // lock whatever it shares.
  std::function<base::Result<std::string>(const std::string& app)> answer = [](const std::string&) {
    return base::Result<std::string>(std::string(R"({"id":"h-1-1","ok":true,"result":{},"tool":"create_wall","v":1})"));
  };

  struct Sent {
    std::string app, tool, args;
  };
  std::vector<Sent> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  base::Result<mcp::Apps> Apps(const base::ContextPtr&) override {
    if (!apps) return base::Error("dial tcp 127.0.0.1:47821: connect: Connection refused");
    return mcp::Apps{*apps};
  }
  base::Result<std::string> Call(const base::ContextPtr&, std::string_view app, std::string_view tool,
                                 const json::Value& args) override {
    {
      // Recorded before the answer, so that a failing or still blocked call counts too. The lock
      // ends before answer runs: held through a blocking answer, it would let in one call at a
      // time and stop Calls as well.
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({std::string(app), std::string(tool), json::Write(args)});
    }
    return answer(std::string(app));
  }

 private:
  // Guards calls_ only. apps and answer are read without it, so a test sets them before Serve
  // starts.
  std::mutex mu_;
  std::vector<Sent> calls_;
};

// An output that collects whole lines and lets a test wait for them.
class LineSink : public std::streambuf {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool WaitLines(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return lines_.size() >= n; });
  }

 protected:
  // Passes a single character on to xsputn and must not hold mu_ while doing so: xsputn locks it,
  // and a std::mutex cannot be locked twice by one thread.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  // A line may arrive in several writes; partial_ carries the unfinished piece over, so "ab" and
  // then "c\n" give the one line "abc". Text whose line feed never comes stays out of lines_.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_ += s[i];
      }
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
};

protocol::Validator validator() {
  auto v = protocol::New();
  EXPECT_TRUE(v) << v.error().Text();
  return *v;
}

struct Run {
  std::vector<std::string> lines;
  std::string log;
};

// Serves input to the end and gives the reply lines (sorted: replies may
// leave in any order) and the log.
Run serve(FakeDoor& door, const std::string& input) {
  std::ostringstream log;
  Server server(validator(), &door, "0.9.21", &log);
  std::istringstream in(input);
  LineSink sink;
  std::ostream out(&sink);
  EXPECT_TRUE(server.Serve(base::Context::Background(), in, out));
  auto lines = sink.Lines();
  // Byte order: replies that start with {"error" come before those that start with {"id", and the
  // expected lists are written that way.
  std::sort(lines.begin(), lines.end());
  return {lines, log.str()};
}

// The result of a single request line.
json::Value resultOf(FakeDoor& door, const std::string& request) {
  auto run = serve(door, request + "\n");
  // Fails the test without ending it. The caller gets an empty value, and lines[0] is not touched
  // when there was no reply.
  if (run.lines.size() != 1) {
    ADD_FAILURE() << "replies: " << run.lines.size();
    return json::Value();
  }
  auto v = json::Parse(run.lines[0]);
  if (!v) return json::Value();
  return (*v)["result"];
}

TEST(Server, InitializeAnswersTheClientsProtocolVersion) {
  FakeDoor door;
  auto run = serve(door, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                         "\n");
  // Compared as text, so the alphabetical order of the keys is tested too. A request without
  // params gets the default version.
  EXPECT_THAT(run.lines,
              ElementsAre(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
                          R"("instructions":"Draw in the person's open CAD apps. Units are millimetres, Z is up. Undo and )"
                          R"(overwriting exports ask the person on their own screen.","protocolVersion":"2024-11-05",)"
                          R"("serverInfo":{"name":"ombix-app","version":"0.9.21"}}})"));
  // A non-empty text comes back as the version; an empty text, a number and null params fall back
  // to the default instead of failing.
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18"},
      {R"({"protocolVersion":""})", "2024-11-05"},
      {R"({"protocolVersion":7})", "2024-11-05"},
      {"null", "2024-11-05"},
  };
  for (const auto& c : cases) {
    auto r = resultOf(door, std::string(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":)") + c.params + "}");
    EXPECT_EQ(r["protocolVersion"], c.want) << c.params;
  }
}

TEST(Server, ToolListFollowsTheConnectedApps) {
  // The expected tools come from the validator in its own order, and the loop below pairs them
  // with the reply by index, so the order of the list is tested as well.
  auto v = validator();
  std::vector<protocol::ToolInfo> infos;
  for (auto& info : v.ToolInfos()) {
    if (!protocol::IsNotForAgents(info.Name)) infos.push_back(info);
  }
  ASSERT_EQ(infos.size(), 28u);

  // The enum holds the connected apps in the door's order. With none connected it offers all four
  // and the description says so; with the helper down it offers all four without that suffix, as
  // nothing is known about the apps.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> apps;
    std::vector<std::string> wantEnum;
    std::string suffix;
  } cases[] = {
      {"one app", std::vector<std::string>{"rhino"}, {"rhino"}, ""},
      {"two apps", std::vector<std::string>{"revit", "autocad"}, {"revit", "autocad"}, ""},
      {"none connected", std::vector<std::string>{}, {"sketchup", "rhino", "autocad", "revit"},
       " No CAD app is connected right now."},
      {"helper down", std::nullopt, {"sketchup", "rhino", "autocad", "revit"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoor door;
    door.apps = c.apps;
    json::Value r = resultOf(door, R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    const json::Value& tools = r["tools"];
    ASSERT_TRUE(tools.is_array());
    ASSERT_EQ(tools.size(), 28u);
    EXPECT_EQ(tools.front()["name"], "cad_create_level");
    EXPECT_EQ(tools.back()["name"], "cad_create_footing");
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const json::Value& t = tools[i];
      const protocol::ToolInfo& info = infos[i];
      EXPECT_EQ(t["name"], "cad_" + info.Name);
      EXPECT_EQ(t["description"], info.Description + c.suffix);
      // A copy, since "app" is erased from it further down. The reference app points into this
      // copy and must not be used after that.
      json::Value schema = t["inputSchema"];
      const json::Value& app = schema["properties"]["app"];
      EXPECT_EQ(json::Write(app), json::Write(json::Value{
                                      {"description", "Which CAD app to draw in. May be left out when only one is connected."},
                                      {"enum", c.wantEnum},
                                      {"type", "string"}}));
      if (schema.contains("required")) {
        for (const auto& req : schema["required"]) EXPECT_NE(req, "app") << info.Name;
      }
      // Apart from "app", the tool's own argument schema as it stands.
      schema["properties"].erase("app");
      EXPECT_EQ(json::Write(schema), json::Write(info.Args.JSON())) << info.Name;
    }
  }
}

TEST(Server, ToolCalls) {
  const std::string ok = R"({"id":"h-1-1","ok":true,"result":{"entityId":"w1"},"tool":"create_wall","v":1})";
  const std::string failed =
      R"({"error":{"code":"geometry_failed","message":"the wall could not be drawn"},"id":"h-1-2","ok":false,"tool":"create_wall","v":1})";
  // One tools/call request per case. A case with a nullptr answer must be refused before the
  // door's Call, so its wantSent is empty. Refusals and failures come back as results with isError
  // set, not as JSON-RPC errors.
  struct Case {
    const char* name;
    std::string params;  // the "params" member, or empty for none
    std::optional<std::vector<std::string>> apps;
    std::function<base::Result<std::string>(const std::string&)> answer;
    // For a call that reached the door this is its answer word for word, even when that is not
    // JSON ("{oops"), or the text of its error.
    std::string wantText;
    bool wantError;
    // The app is passed on its own and taken out of the arguments: {"app":"revit","steps":2}
    // arrives as app revit with {"steps":2}. An empty "app" counts as left out, and absent
    // arguments arrive as {}.
    std::vector<std::string> wantSent;  // "app tool args" per call the door got
  } cases[] = {
      {"no params", "", {{"rhino"}}, nullptr, "invalid tool call", true, {}},
      {"name not a text", R"({"name":5})", {{"rhino"}}, nullptr, "invalid tool call", true, {}},
      {"arguments not an object", R"({"name":"cad_undo","arguments":[1]})", {{"rhino"}}, nullptr, "invalid tool call",
       true, {}},
      {"not offered", R"({"name":"cad_render_scenes","arguments":{}})", {{"rhino"}}, nullptr,
       "unknown tool cad_render_scenes", true, {}},
      {"unprefixed", R"({"name":"create_wall","arguments":{}})", {{"rhino"}}, nullptr, "unknown tool create_wall", true,
       {}},
      {"unknown", R"({"name":"cad_fly","arguments":{}})", {{"rhino"}}, nullptr, "unknown tool cad_fly", true, {}},
      {"two apps, none named", R"({"name":"cad_create_wall","arguments":{"height":3000}})", {{"rhino", "revit"}},
       nullptr, "name the app to use: 2 CAD apps are connected", true, {}},
      {"no app connected", R"({"name":"cad_create_wall","arguments":{}})", {{}}, nullptr,
       "name the app to use: 0 CAD apps are connected", true, {}},
      {"helper down", R"({"name":"cad_create_wall","arguments":{}})", std::nullopt, nullptr,
       "Ombix is not running: dial tcp 127.0.0.1:47821: connect: Connection refused", true, {}},
      {"the one app", R"({"name":"cad_create_wall","arguments":{"height":3000,"app":""}})", {{"rhino"}},
       [&](const std::string&) { return base::Result<std::string>(ok); }, ok, false,
       {R"(rhino create_wall {"height":3000})"}},
      {"app named", R"({"name":"cad_undo","arguments":{"app":"revit","steps":2}})", {{"rhino", "revit"}},
       [&](const std::string&) { return base::Result<std::string>(ok); }, ok, false, {R"(revit undo {"steps":2})"}},
      {"arguments absent", R"({"name":"cad_list_entities"})", {{"autocad"}},
       [&](const std::string&) { return base::Result<std::string>(ok); }, ok, false, {"autocad list_entities {}"}},
      {"failure answer", R"({"name":"cad_create_wall","arguments":{"app":"rhino"}})", {{"rhino"}},
       [&](const std::string&) { return base::Result<std::string>(failed); }, failed, true,
       {"rhino create_wall {}"}},
      {"unreadable answer", R"({"name":"cad_create_wall","arguments":{"app":"rhino"}})", {{"rhino"}},
       [](const std::string&) { return base::Result<std::string>(std::string("{oops")); }, "{oops", true,
       {"rhino create_wall {}"}},
      {"door fails", R"({"name":"cad_create_wall","arguments":{"app":"rhino"}})", {{"rhino"}},
       [](const std::string&) { return base::Result<std::string>(base::Error("read tcp 127.0.0.1:47821: EOF")); },
       "read tcp 127.0.0.1:47821: EOF", true, {"rhino create_wall {}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoor door;
    door.apps = c.apps;
    // Assigning the nullptr would leave an empty std::function, which throws when called.
    if (c.answer) door.answer = c.answer;
    std::string request = R"({"jsonrpc":"2.0","id":3,"method":"tools/call")";
    if (!c.params.empty()) request += R"(,"params":)" + c.params;
    request += "}\n";
    auto run = serve(door, request);
    ASSERT_EQ(run.lines.size(), 1u);
    json::Value want = {{"content", json::Value::array({{{"text", c.wantText}, {"type", "text"}}})},
                        {"isError", c.wantError}};
    EXPECT_EQ(run.lines[0], R"({"id":3,"jsonrpc":"2.0","result":)" + json::Write(want) + "}");
    std::vector<std::string> sent;
    for (const auto& s : door.Calls()) sent.push_back(s.app + " " + s.tool + " " + s.args);
    EXPECT_EQ(sent, c.wantSent);
    // Only a failing Call is noted. The "helper down" case fails in Apps and leaves the log empty.
    EXPECT_EQ(run.log, std::string(c.name) == "door fails" ? "call failed: read tcp 127.0.0.1:47821: EOF\n" : "");
  }
}

TEST(Server, LinesAndMethods) {
  FakeDoor door;
  // Five of the fourteen lines get no reply: the two blank ones, both notifications (one although
  // it carries id 9) and the unknown method without an id. A ping without an id is answered all
  // the same, with id null.
  auto run = serve(door,
                   "\n   \n"
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":3}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"resources/list"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"ping"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})"
                   "\r\n"
                   R"({"jsonrpc":"2.0","id":[1, 2.50],"method":"ping"})"
                   "\n"
                   "not json\n"
                   R"({"jsonrpc":2,"id":4,"method":"ping"})"
                   "\n"
                   R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])"
                   "\n"
                   R"({"jsonrpc":"2.0","id":6,"method":"Ping"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // no final line feed
  // The three parse errors answer the text that is not JSON, the numeric "jsonrpc" and the array
  // of requests; their id is null even where the line held one (4 and 5). Other ids keep their
  // value and number form: 2.50 keeps its zero, only the space is dropped, and "<" is written as
  // an escape. Method names are matched by case, so "Ping" is unknown.
  EXPECT_THAT(run.lines, ElementsAre(R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":6,"jsonrpc":"2.0"})",
                                     R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})",
                                     R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                                     R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                                     R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                                     R"({"id":"a\u003cb","jsonrpc":"2.0","result":{}})",
                                     R"({"id":8,"jsonrpc":"2.0","result":{}})",
                                     R"({"id":[1,2.50],"jsonrpc":"2.0","result":{}})",
                                     R"({"id":null,"jsonrpc":"2.0","result":{}})"));
}

TEST(Server, SlowCallDoesNotDelayAPing) {
  FakeDoor door;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the tool call back until release is set. It captures locals by reference, so the serving
  // thread has to end before they do.
  door.answer = [&](const std::string&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    return base::Result<std::string>(std::string(R"({"ok":true})"));
  };
  Server server(validator(), &door, "0.9.21");
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cad_undo","arguments":{}}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                        "\n");
  LineSink sink;
  std::ostream out(&sink);
  std::thread serving([&] { EXPECT_TRUE(server.Serve(base::Context::Background(), in, out)); });
  // The first line can only be the ping's, although the call stands first in the input: the call
  // cannot finish before release. A server taking one request after the other would run into the
  // time limit here.
  ASSERT_TRUE(sink.WaitLines(1));
  EXPECT_THAT(sink.Lines(), ElementsAre(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
  {
    // Changed under mu, so that the waiting call cannot test the flag, miss the notify and then
    // sleep for good.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  serving.join();  // Serve returns only once the call is answered
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[1],
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}],"isError":false}})");
}

// Input lines may hold 2 MiB; a longer one is answered as unreadable and
// the lines after it are still served.
TEST(Server, InputLinesUpToTheLimit) {
  FakeDoor door;
  // Pads the request with trailing spaces, which JSON allows, to reach an exact length. A size
  // below the request's own length would cut it off.
  auto ping = [](int id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
    line.resize(size, ' ');
    return line;
  };
  // The limit leaves out the line feed: kMaxLine bytes are served, one more is refused. The third
  // line shows that reading resumes after an overlong one; the fourth is overlong and ended by the
  // end of the input.
  auto run = serve(door, ping(1, protocol::kMaxLine) + "\n" + ping(2, protocol::kMaxLine + 1) + "\n" +
                             ping(3, 100) + "\n" + ping(4, protocol::kMaxLine + 1));
  EXPECT_THAT(run.lines, ElementsAre(R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                                     R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                                     R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                     R"({"id":3,"jsonrpc":"2.0","result":{}})"));
}

// Many slow tool calls at once run on a few workers, the rest waiting their
// turn, and the quick methods are still answered meanwhile.
TEST(Server, SlowCallsRunOnAFewWorkers) {
  FakeDoor door;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Both guarded by mu; most keeps the highest number of calls that were inside the door at the
  // same time.
  int running = 0, most = 0;
  door.answer = [&](const std::string&) {
    std::unique_lock<std::mutex> l(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // Waiting gives up mu, so that further calls can enter and be counted while this one is held.
    cv.wait(l, [&] { return release; });
    --running;
    return base::Result<std::string>(std::string(R"({"ok":true})"));
  };
  Server server(validator(), &door, "0.9.21");
  std::string input;
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"cad_undo","arguments":{"app":"rhino"}}})" "\n";
  }
  // Stands behind all forty calls, so it is answered only if lines are still read while calls wait
  // for a worker.
  input += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
  std::istringstream in(input);
  LineSink sink;
  std::ostream out(&sink);
  std::thread serving([&] { EXPECT_TRUE(server.Serve(base::Context::Background(), in, out)); });
  ASSERT_TRUE(sink.WaitLines(1));
  EXPECT_THAT(sink.Lines(), ElementsAre(R"({"id":"p","jsonrpc":"2.0","result":{}})"));
  {
    // Without this wait most could still be 0, and the bound below would hold with no call
    // started.
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return running > 0; }));
  }
  std::this_thread::sleep_for(100ms);  // time for more to start, were they allowed to
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_LE(most, 8);
    // Stays true, so the calls still queued pass through the door without being held.
    release = true;
  }
  cv.notify_all();
  serving.join();
  EXPECT_EQ(sink.Lines().size(), static_cast<std::size_t>(kCalls) + 1);
  EXPECT_EQ(door.Calls().size(), static_cast<std::size_t>(kCalls));
}

// An input that gives its text and then fails.
class FailingInput : public std::streambuf {
 public:
  // The pointers go into the member, not the parameter, which has been moved from. The object must
  // stay where it is, since a copy would still point at the old text.
  explicit FailingInput(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Reached once the text is used up. The standard istream functions catch the exception and set
  // badbit, which tells a failed read from a plain end.
  int_type underflow() override { throw std::runtime_error("device error"); }

 private:
  std::string text_;
};

TEST(Server, ReadErrorEndsServingAfterTheAnswers) {
  FakeDoor door;
  Server server(validator(), &door, "0.9.21");
  FailingInput failing(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       "\n");
  std::istream in(&failing);
  LineSink sink;
  std::ostream out(&sink);
  // The failure comes only after the ping's line was read, so its reply must be out before the
  // error is returned.
  auto st = server.Serve(base::Context::Background(), in, out);
  EXPECT_FALSE(st);
  EXPECT_THAT(sink.Lines(), ElementsAre(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
}

}  // namespace
}  // namespace ombix::mcp
