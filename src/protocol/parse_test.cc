/*
 * Checks how one shared validator turns text into requests and answers, and JSON values into
 * hellos, and which error comes back for input it refuses. The tables pair an input with the exact
 * error wanted, so they fix the order of the checks as well as their wording: input that breaks
 * several rules must report the first one reached. Other tests look at the built values, the kept
 * raw text, the sample corpus and parsing from many threads. Answer tests first parse the wall
 * request, because an answer can be matched against the request it belongs to.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "protocol/corpus_testutil.h"
#include "protocol/validator.h"

namespace ombix::protocol {
namespace {

using base::json::Value;

// For texts the test itself knows to be good JSON; value() is taken without a check, so broken
// input has to go to the validator directly.
Value J(std::string_view text) { return base::json::Parse(text).value(); }

// The validator is built on the first call and shared by the tests from then on. Initialisation of
// a function's static is guarded by the language, so the first call may even come from several
// threads at once. The object is never deleted, so no destructor runs for it at exit.
const Validator& V() {
  static const Validator* v = new Validator(New().value());
  return *v;
}

const char* kWall =
    R"({"v":1,"id":"r1","app":"sketchup","tool":"create_wall",)"
    R"("args":{"start":{"x":0,"y":0},"end":{"x":6000,"y":0},"height":2800,"thickness":200}})";

// kWall with one member of the envelope (or of args, when the name starts
// with "args.") replaced by json, or removed when json is empty.
std::string wall(const std::string& name, const std::string& json) {
  // Each call parses kWall afresh, so a change made for one row cannot leak into the next.
  Value v = J(kWall);
  Value* target = &v;
  std::string key = name;
  // A prefix test that includes the dot: "args", "argsX" and "args_" stay names of the envelope,
  // while "args.height" becomes the key "height" inside args. Only one level is split off, so a
  // nested value is changed by replacing its whole parent, as the rows for "args.start" do.
  if (name.rfind("args.", 0) == 0) {
    target = &v["args"];
    key = name.substr(5);
  }
  // An empty text means removal, so an empty JSON string has to be passed with its quotes, as in
  // the row that sets id to "\"\"".
  if (json.empty()) {
    target->erase(key);
  } else {
    (*target)[key] = J(json);
  }
  return base::json::Write(v);
}

// What a row expects. When code is empty, message is not looked at.
struct Want {
  std::string code;  // empty: accepted
  std::string message;
};

// Tests the outcome first because error() reads the variant with std::get, which throws when the
// result holds a request.
std::string show(const Parsed<Request>& r) { return r ? "accepted" : r.error().Text(); }

// Rows that break several rules show which check comes first. The message
// {"v":1,"tool":"make_tea","args":5} has no id, no app and a wrong args, yet must report the
// unknown tool. After the tool comes the schema, and last the rule that a wall's start and end
// differ.
TEST(ParseRequest, Table) {
  struct Case {
    std::string message;
    Want want;
  };
  // As many open brackets as kMaxLine allows bytes, 2,097,152, none of them closed. A reader that
  // recursed once per bracket without a limit could run out of stack here instead of returning an
  // error.
  std::string deepArray(2 * 1024 * 1024, '[');
  std::string deepObject;
  // Builds 200 nested objects around the number 1, and the next line closes all of them. The text
  // follows the JSON grammar, so its refusal comes from the nesting depth, which is reported with
  // the same message as a syntax error.
  for (int i = 0; i < 200; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(200, '}');
  const Case cases[] = {
      {kWall, {}},
      {std::string(kWall) + " \r\n", {}},
      {"  \n" + std::string(kWall), {}},
      // Reading.
      {"", {"invalid_request", "message is not valid JSON"}},
      {"not json", {"invalid_request", "message is not valid JSON"}},
      {R"({"v":1,)", {"invalid_request", "message is not valid JSON"}},
      {std::string(kWall) + std::string(kWall), {"invalid_request", "message has trailing data"}},
      {std::string(kWall) + " x", {"invalid_request", "message has trailing data"}},
      {std::string(kWall) + "]", {"invalid_request", "message has trailing data"}},
      {"1 2", {"invalid_request", "message has trailing data"}},
      {std::string(kWall) + std::string(1, '\0'), {"invalid_request", "message has trailing data"}},
      {"{} }{", {"invalid_request", "message has trailing data"}},
      {"{]", {"invalid_request", "message is not valid JSON"}},
      {"\xff", {"invalid_request", "message is not valid JSON"}},
      {"\"\xff\"", {"invalid_request", "message must be a JSON object"}},  // the byte reads as U+FFFD
      {deepArray, {"invalid_request", "message is not valid JSON"}},
      {deepObject, {"invalid_request", "message is not valid JSON"}},
      {"[1]", {"invalid_request", "message must be a JSON object"}},
      {"\"create_wall\"", {"invalid_request", "message must be a JSON object"}},
      // Version before tool, tool before schema.
      {wall("v", ""), {"unsupported_version", "protocol version is not supported"}},
      {wall("v", "\"1\""), {"unsupported_version", "protocol version is not supported"}},
      {wall("v", "2"), {"unsupported_version", "protocol version is not supported"}},
      {wall("v", "1.0"), {}},
      {wall("tool", "\"make_tea\""), {"unsupported_tool", "unknown tool"}},
      {R"({"v":1,"tool":"make_tea","args":5})", {"unsupported_tool", "unknown tool"}},
      {wall("tool", "5"), {"unsupported_tool", "unknown tool"}},
      {wall("tool", "\"Create_Wall\""), {"unsupported_tool", "unknown tool"}},
      // The schema: "args" and below are argument faults.
      {wall("args", ""), {"invalid_args", "args: is required"}},
      {wall("args", "[]"), {"invalid_args", "args: must be object"}},
      {wall("args.height", "0"), {"invalid_args", "args.height: must be greater than 0"}},
      {wall("args.height", "20000000"), {"invalid_args", "args.height: must be at most 1e+07"}},
      {wall("args.start", R"({"x":0,"y":"0"})"), {"invalid_args", "args.start.y: must be number"}},
      {wall("args.colour", "1"), {"invalid_args", "args.colour: is not allowed"}},
      {R"({"v":1,"id":"r1","app":"sketchup","tool":"create_wall","args":{"start":{"x":0,"y":0}}})",
       {"invalid_args", "args.end: is required"}},
      // ... everything else is the envelope's.
      {wall("id", ""), {"invalid_request", "id: is required"}},
      {wall("id", "\"\""), {"invalid_request", "id: is too short"}},
      {wall("id", '"' + std::string(64, 'a') + '"'), {}},
      {wall("id", '"' + std::string(65, 'a') + '"'), {"invalid_request", "id: is too long"}},
      {wall("id", "\"a b\""), {"invalid_request", "id: has the wrong format"}},
      {wall("id", "7"), {"invalid_request", "id: must be string"}},
      {wall("app", "\"archicad\""), {"invalid_request", "app: is not an allowed value"}},
      {wall("app", ""), {"invalid_request", "app: is required"}},
      {wall("confirmed", "\"yes\""), {"invalid_request", "confirmed: must be boolean"}},
      {wall("zz", "1"), {"invalid_request", "zz: is not allowed"}},
      {wall("argsX", "{}"), {"invalid_request", "argsX: is not allowed"}},
      {wall("args_", "{}"), {"invalid_request", "args_: is not allowed"}},
      // Repeated members keep the last.
      {R"({"v":2,"v":1,"id":"r1","app":"sketchup","tool":"undo","args":{}})", {}},
      // A per-tool rule after the schema.
      {wall("args.end", R"({"x":0,"y":0})"), {"invalid_args", "end: start and end must differ"}},
      {R"({"v":1,"id":"r","app":"rhino","tool":"create_room","args":{"name":"R",)"
       R"("boundary":[{"x":0,"y":0},{"x":1000,"y":0},{"x":"2000","y":0}]}})",
       {"invalid_args", "args.boundary[2].x: must be number"}},
  };
  for (const auto& c : cases) {
    auto r = V().ParseRequest(c.message);
    // Keeps a failure report readable, since one row is two megabytes long.
    std::string label = c.message.substr(0, 160);
    if (c.want.code.empty()) {
      EXPECT_TRUE(r.has_value()) << label << ": " << show(r);
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below call error(), which throws on an accepted
    // message. A failure here ends the test, so later rows are not run.
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().Code, c.want.code) << label;
    EXPECT_EQ(r.error().Message, c.want.message) << label;
    // Only a version error carries details, naming the version that is supported. For the other
    // codes the object must be empty, which also keeps "details" out of a failure answer.
    if (c.want.code == "unsupported_version") {
      EXPECT_EQ(r.error().Details, J(R"({"supported":1})"));
    } else {
      EXPECT_TRUE(r.error().Details.empty()) << label;
    }
  }
}

// The members come in an unusual order and the version is written as 1.0, so the test shows that
// neither matters to the parser.
TEST(ParseRequest, BuildsTheRequest) {
  std::string text =
      R"({"args":{"steps":2},"confirmed":true,"tool":"undo","app":"rhino","id":"h-1-2","v":1.0})";
  auto r = V().ParseRequest(text);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, "h-1-2");
  EXPECT_EQ(r->App, "rhino");
  EXPECT_EQ(r->Tool, "undo");
  EXPECT_EQ(r->Args, J(R"({"steps":2})"));
  EXPECT_TRUE(r->Confirmed);
  // Raw has to match byte for byte, including the member order and the 1.0, so it cannot be
  // rebuilt from the parsed value.
  EXPECT_EQ(r->Raw, text);

  // A byte that is not UTF-8 reads as U+FFFD and travels on as one.
  auto latin = V().ParseRequest(R"({"v":1,"id":"h-1-3","app":"rhino","tool":"create_level","args":{"name":"Erdgescho)"
                                "\xdf" R"(","elevation":0}})");
  ASSERT_TRUE(latin) << latin.error().Text();
  EXPECT_EQ(latin->Args["name"], "Erdgescho\uFFFD");
  // The single byte 0xDF becomes the three UTF-8 bytes of U+FFFD, so Raw is two bytes longer than
  // the input here. Code that compares Raw with received bytes must allow for that.
  EXPECT_EQ(latin->Raw, R"({"v":1,"id":"h-1-3","app":"rhino","tool":"create_level","args":{"name":"Erdgescho)"
                        "\uFFFD" R"(","elevation":0}})");

  // An explicit false and a missing member must both give false, so only a written true confirms a
  // request.
  auto unconfirmed = V().ParseRequest(wall("confirmed", "false"));
  ASSERT_TRUE(unconfirmed);
  EXPECT_FALSE(unconfirmed->Confirmed);
  EXPECT_FALSE(V().ParseRequest(kWall)->Confirmed);
}

// Ties the corpus to ToolNames: a tool added to the list without a sample request fails the last
// loop.
TEST(ParseRequest, EveryToolHasValidRequestsInTheCorpus) {
  std::set<std::string> seen;
  auto files = testing::Corpus("requests");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    auto r = V().ParseRequest(f.text);
    ASSERT_TRUE(r) << f.name << ": " << r.error().Text();
    // Holds only while the sample files are valid UTF-8, because a bad byte would be replaced in
    // Raw.
    EXPECT_EQ(r->Raw, f.text);
    seen.insert(r->Tool);
  }
  // The set holds std::string and its count() does not take a string_view, hence the conversion.
  for (std::string_view tool : ToolNames) EXPECT_TRUE(seen.count(std::string(tool))) << tool;
}

// Six threads parse each file 20 times through the same validator, 120 parses per file. The test
// asks only whether each parse succeeds; the contents are checked elsewhere.
TEST(ParseRequest, ManyThreadsAtOnce) {
  auto files = testing::Corpus("requests");
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The lambda captures files and failed by reference, so the threads must be joined before
    // these locals go away. The files are only read; the counter is written by several threads and
    // is therefore atomic.
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& f : files)
          if (!V().ParseRequest(f.text)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
}

// The request that answers are matched against: id "r1" and tool create_wall. Rows with id "r2" or
// tool "undo" are built to differ from it.
Request wallRequest() { return V().ParseRequest(kWall).value(); }

// Besides the shape, the rows fix what is compared with the request. The answer with id "r2" is
// refused next to the request and accepted without it. A successful "undo" answer to the wall
// request is refused, but a failed one is accepted, so the tool must match only on success. The
// two long messages sit on either side of the limit, 2000 and 2001 characters.
TEST(ParseResponse, Table) {
  const std::string okWall = R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{"id":"W1"}})";
  struct Case {
    std::string message;
    bool withRequest;
    Want want;
  };
  const Case cases[] = {
      {okWall, true, {}},
      {okWall, false, {}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{"id":"W1","length":6000,"extra":[1]},)"
       R"("summary":{"entityCount":3,"bounds":{"min":{"x":0,"y":0,"z":0},"max":{"x":1,"y":2,"z":3}}}})",
       true, {}},
      {"", true, {"invalid_request", "message is not valid JSON"}},
      {okWall + "\n" + okWall, true, {"invalid_request", "message has trailing data"}},
      {"[]", true, {"invalid_request", "response must be a JSON object"}},
      {R"({"v":2,"id":"r1","ok":true})", true, {"unsupported_version", "protocol version is not supported"}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"make_tea","result":{}})", true, {"unsupported_tool", "unknown tool"}},
      {R"({"v":1,"id":"r1","ok":true,"result":{}})", true, {"unsupported_tool", "unknown tool"}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"create_wall"})", true,
       {"invalid_request", "malformed response: result: is required"}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{}})", true,
       {"invalid_request", "malformed response: result.id: is required"}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{"id":"W1"},"summary":{"entityCount":-1}})", true,
       {"invalid_request", "malformed response: summary.entityCount: must be at least 0"}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{"id":"W1"},)"
       R"("summary":{"entityCount":1,"bounds":{"min":{"x":0,"y":0,"z":0},"max":{"x":2e7,"y":0,"z":0}}}})",
       true, {"invalid_request", "malformed response: summary.bounds.max.x: must be at most 1e+07"}},
      // A failure answer that breaks its shape is reported against the tool
      // it names, or as no shape at all when it names none.
      {R"({"v":1,"id":"r1","ok":false,"error":{"code":"timeout","message":"late"},"extra":1})", true,
       {"invalid_request", "malformed response: matches none of the allowed shapes"}},
      {R"({"v":1,"id":"r1","ok":false,"tool":"create_wall","error":{"code":"late","message":"x"}})", true,
       {"invalid_request", "malformed response: result: is required"}},
      {R"({"v":1,"id":"r2","ok":true,"tool":"create_wall","result":{"id":"W1"}})", true,
       {"invalid_request", "response id does not match the request"}},
      {R"({"v":1,"id":"r2","ok":true,"tool":"create_wall","result":{"id":"W1"}})", false, {}},
      {R"({"v":1,"id":"r1","ok":true,"tool":"undo","result":{"undone":1}})", true,
       {"invalid_request", "response tool does not match the request"}},
      {R"({"v":1,"id":"r1","ok":false,"tool":"undo","error":{"code":"geometry_failed","message":"no"}})", true, {}},
      {R"({"v":1,"id":"r1","ok":false,"error":{"code":"internal","message":")" + std::string(2000, 'm') + R"("}})",
       true, {}},
      {R"({"v":1,"id":"r1","ok":false,"error":{"code":"internal","message":")" + std::string(2001, 'm') + R"("}})",
       true, {"invalid_request", "malformed response: matches none of the allowed shapes"}},
  };
  Request req = wallRequest();
  for (const auto& c : cases) {
    // A null request turns off the comparison of id and tool, leaving the checks on the answer
    // itself.
    auto r = V().ParseResponse(c.message, c.withRequest ? &req : nullptr);
    std::string label = c.message.substr(0, 160);
    if (c.want.code.empty()) {
      EXPECT_TRUE(r.has_value()) << label << ": " << (r ? "" : r.error().Text());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().Code, c.want.code) << label;
    EXPECT_EQ(r.error().Message, c.want.message) << label;
    // Unlike a request, an answer with the wrong version gives no details, so this holds for each
    // refused row.
    EXPECT_TRUE(r.error().Details.empty()) << label;
  }
}

TEST(ParseResponse, BuildsTheResponse) {
  Request req = wallRequest();
  std::string okText = R"({"v":1,"id":"r1","ok":true,"tool":"create_wall","result":{"id":"W1"}})";
  auto ok = V().ParseResponse(okText, &req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, "r1");
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->Tool, "create_wall");
  EXPECT_FALSE(ok->Error.has_value());
  EXPECT_EQ(ok->Raw, okText);

  std::string failText =
      R"({"v":1,"id":"r1","ok":false,"error":{"code":"not_found","message":"no wall W9","details":{"id":"W9"}}})";
  auto fail = V().ParseResponse(failText, &req);
  ASSERT_TRUE(fail);
  EXPECT_FALSE(fail->OK);
  // The failure names no tool, which is allowed; Tool stays empty and is not filled in from the
  // request.
  EXPECT_EQ(fail->Tool, "");
  ASSERT_TRUE(fail->Error.has_value());
  EXPECT_EQ(fail->Error->Code, "not_found");
  EXPECT_EQ(fail->Error->Message, "no wall W9");
  EXPECT_EQ(fail->Error->Details, J(R"({"id":"W9"})"));
  EXPECT_EQ(fail->Raw, failText);

  // Without a request these samples are judged on their own, whatever ids they use.
  for (const auto& f : testing::Corpus("responses")) {
    auto r = V().ParseResponse(f.text, nullptr);
    EXPECT_TRUE(r) << f.name << ": " << (r ? "" : r.error().Text());
  }
}

TEST(ParseResponse, FailureAnswersParseBack) {
  // Every failure the helper writes is a valid answer.
  Request req = wallRequest();
  // Runs through the whole code list, so a code added to kErrorCodes that the schema does not
  // accept fails here.
  for (ErrorCode code : kErrorCodes) {
    std::string text = Failure("r1", "create_wall", Error(code, "why", Value{{"outcomeUnknown", true}}));
    auto r = V().ParseResponse(text, &req);
    ASSERT_TRUE(r) << text << ": " << r.error().Text();
    EXPECT_EQ(r->Error->Code, code);
    EXPECT_EQ(r->Tool, "create_wall");
  }
}

// A hello that passes each check, with an entry for every name in ToolNames. It is returned by
// value, so callers can damage their copy freely.
Value fullHello() {
  Value caps = Value::object();
  for (std::string_view t : ToolNames) caps[std::string(t)] = Value{{"supported", true}};
  return Value{{"type", "hello"},          {"v", 1},
               {"app", "sketchup"},        {"platform", "windows"},
               {"appVersion", "24.0.484"}, {"bridgeVersion", "0.9.0"},
               {"capabilities", caps}};
}

// Each row changes a fresh full hello in place and names the one message expected. A hello with
// only its type lacks several members, yet just the missing app is reported.
TEST(ParseHello, Table) {
  struct Case {
    std::function<void(Value&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {[](Value&) {}, ""},
      {[](Value& h) {
         Value caps = Value::object();
         // The first nine names run from create_level to export, and a hello with only these is
         // accepted, even with each marked unsupported. The rows below show that export and undo
         // may not be missing, while create_footing, the last name, may.
         for (std::size_t i = 0; i < 9; ++i) caps[std::string(ToolNames[i])] = Value{{"supported", false}};
         h["capabilities"] = caps;
       },
       ""},
      {[](Value& h) { h["capabilities"].erase("export"); }, "malformed hello: capabilities.export: is required"},
      {[](Value& h) { h["capabilities"].erase("undo"); }, "malformed hello: capabilities.undo: is required"},
      {[](Value& h) { h["capabilities"].erase("create_footing"); }, ""},
      {[](Value& h) { h = Value{{"type", "hello"}}; }, "malformed hello: app: is required"},
      {[](Value& h) { h = Value::array(); }, "malformed hello: must be object"},
      {[](Value& h) { h["type"] = "auth"; }, "malformed hello: type: must be hello"},
      {[](Value& h) { h["v"] = 2; }, "malformed hello: v: must be 1"},
      {[](Value& h) { h["platform"] = "linux"; }, "malformed hello: platform: is not an allowed value"},
      {[](Value& h) { h["app"] = "archicad"; }, "malformed hello: app: is not an allowed value"},
      {[](Value& h) { h["appVersion"] = std::string(64, 'x'); }, ""},
      {[](Value& h) { h["appVersion"] = std::string(65, 'x'); }, "malformed hello: appVersion: is too long"},
      {[](Value& h) { h["bridgeVersion"] = ""; }, "malformed hello: bridgeVersion: is too short"},
      {[](Value& h) { h["bridgeVersion"] = std::string(33, '1'); }, "malformed hello: bridgeVersion: is too long"},
      {[](Value& h) { h["capabilities"]["undo"]["note"] = std::string(300, 'n'); }, ""},
      {[](Value& h) { h["capabilities"]["undo"]["note"] = std::string(301, 'n'); },
       "malformed hello: capabilities.undo.note: is too long"},
      {[](Value& h) { h["capabilities"]["undo"] = Value{{"supported", "yes"}}; },
       "malformed hello: capabilities.undo.supported: must be boolean"},
      {[](Value& h) { h["capabilities"]["undo"] = Value::object(); },
       "malformed hello: capabilities.undo.supported: is required"},
      {[](Value& h) { h["capabilities"]["undo"]["why"] = 1; }, "malformed hello: capabilities.undo.why: is not allowed"},
      {[](Value& h) { h["extra"] = 1; }, "malformed hello: extra: is not allowed"},
      {[](Value& h) { h["capabilities"]["make_tea"] = 5; }, ""},  // unknown names go before the check
      {[](Value& h) { h["capabilities"] = Value::array(); }, "malformed hello: capabilities: must be object"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Value h = fullHello();
    cases[i].change(h);
    auto r = V().ParseHello(h);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().Text());
      continue;
    }
    ASSERT_FALSE(r) << i;
    // Hello errors share this code, even for a wrong version, where a request would get
    // "unsupported_version".
    EXPECT_EQ(r.error().Code, "invalid_request") << i;
    EXPECT_EQ(r.error().Message, cases[i].want) << i;
  }
}

TEST(ParseHello, UnknownCapabilitiesAreDroppedFromACopy) {
  Value h = fullHello();
  h["capabilities"]["zz_future"] = Value{{"supported", true}};
  h["capabilities"]["make_tea"] = Value{{"supported", true}};
  h["capabilities"]["undo"] = Value{{"supported", false}, {"note", "not here"}};
  // A known name with a bad entry is not dropped like an unknown one; it makes the whole hello
  // fail.
  h["capabilities"]["export"] = Value{{"supported", "true"}};
  const Value before = h;
  auto r = V().ParseHello(h);
  ASSERT_FALSE(r);  // export's "supported" is a text
  h["capabilities"]["export"] = Value{{"supported", true}};
  // Taken after export is repaired and while the unknown names are still inside, so the later
  // comparison would notice if the parser removed them from the caller's value.
  const Value given = h;
  auto hello = V().ParseHello(h);
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(h, given);  // the caller's value is left alone
  EXPECT_NE(before, given);
  // zz_future was added first but comes second, since the names are listed in byte order.
  EXPECT_EQ(hello->Dropped, (std::vector<std::string>{"make_tea", "zz_future"}));
  EXPECT_FALSE(hello->Capabilities.contains("make_tea"));
  EXPECT_FALSE(hello->Raw["capabilities"].contains("zz_future"));
  EXPECT_EQ(hello->Raw["app"], "sketchup");
  EXPECT_EQ(hello->App, "sketchup");
  EXPECT_EQ(hello->Platform, "windows");
  EXPECT_EQ(hello->AppVersion, "24.0.484");
  EXPECT_EQ(hello->BridgeVersion, "0.9.0");
  EXPECT_TRUE(hello->Supports("create_wall"));
  // False for three different reasons: undo is present but marked unsupported, make_tea was
  // removed, and the last name was never sent.
  EXPECT_FALSE(hello->Supports("undo"));
  EXPECT_FALSE(hello->Supports("make_tea"));
  EXPECT_FALSE(hello->Supports("nothing"));

  auto plain = V().ParseHello(fullHello());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Dropped.empty());
  EXPECT_EQ(plain->Raw, fullHello());

  for (const auto& f : testing::Corpus("hellos")) {
    // ParseHello takes a parsed value rather than text, so the sample is read first.
    auto r = V().ParseHello(J(f.text));
    EXPECT_TRUE(r) << f.name << ": " << (r ? "" : r.error().Text());
  }
}

}  // namespace
}  // namespace ombix::protocol
