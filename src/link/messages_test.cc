/*
 * Checks the message reader and writers against literal texts, together with the raw cutters the
 * reader relies on, which come here from base::json. The reader's table covers only the kind; the
 * checks after it look at the members. Written messages are compared whole, so a change in member
 * order, spacing or escaping fails a test.
 */
#include "link/messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/rawjson.h"

namespace ombix::link {
namespace {

namespace json = base::json;
using base::json::RawElements;
using base::json::RawMember;

TEST(RawJSON, MembersAndElementsAsReceived) {
  std::string text = R"( { "Request" : {"a": [1, "}"], "b":"\"]"} , "id":"x", "request":  [ 1 ,2 ] ,"\u0072eq":3} )";
  EXPECT_EQ(RawMember(text, "request"), "[ 1 ,2 ]");  // the last of the names that match without case
  EXPECT_EQ(RawMember(text, "id"), "\"x\"");
  EXPECT_EQ(RawMember(text, "req"), "3");  // an escaped name is compared as decoded
  EXPECT_FALSE(RawMember(text, "missing"));
  EXPECT_FALSE(RawMember("[1]", "id"));
  EXPECT_EQ(RawMember(R"({"request":{"nested":{"x":"{"}},"z":null})", "request"), R"({"nested":{"x":"{"}})");

  // Spaces around an element are dropped, while the "],[" inside a text must not split it.
  auto elems = RawElements(R"([ {"id":"a","s":"],["} ,-1.5e3, "x\"y" ,null,[[]] ])");
  ASSERT_TRUE(elems);
  EXPECT_EQ(*elems, (std::vector<std::string_view>{R"({"id":"a","s":"],["})", "-1.5e3", R"("x\"y")", "null", "[[]]"}));
  // An empty array gives a list without elements; a text that is no array gives no list at all.
  EXPECT_TRUE(RawElements("[]")->empty());
  EXPECT_FALSE(RawElements(R"({"a":1})"));
}

// Pairs each text with the kind it must yield. The last row shows that stray text after a complete
// object spoils the whole message.
TEST(ReadMessage, KindsAndMembers) {
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {R"({"type":"paired"})", Kind::kPaired},
      {R"({"type":"paired","channel":"beta","token":"t"})", Kind::kPaired},
      {R"({"type":"replaced"})", Kind::kReplaced},
      {R"({"type":"kx","msg":{"op":"x"}})", Kind::kKX},
      {R"({"type":"kx","id":"r1","request":{}})", Kind::kKX},  // the link's own types come first
      {R"({"id":"r1","app":"sketchup","request":{"v":1}})", Kind::kRequest},
      {R"({"type":"apps","id":"r1","request":{}})", Kind::kRequest},  // any other type with both members
      {R"({"ID":"r1","Request":"text"})", Kind::kRequest},
      {R"({"id":"r1"})", Kind::kIgnored},                      // no request
      {R"({"id":"r1","request":null})", Kind::kIgnored},       // an empty request
      {R"({"id":"","request":{}})", Kind::kIgnored},           // an empty id
      {R"({"id":5,"request":{}})", Kind::kIgnored},            // a member of the wrong type
      {R"({"type":"paired","channel":7})", Kind::kIgnored},
      {R"({"type":null,"id":"r","request":[]})", Kind::kRequest},
      // The last of a repeated name counts, in any letter case.
      {R"({"id":"r","request":{},"REQUEST":null})", Kind::kIgnored},
      {R"({"id":"r","request":null,"Request":{}})", Kind::kRequest},
      {R"({"id":"r","request":{},"id":"","request":{}})", Kind::kIgnored},
      // An exact repeat after a case variant: the exact repeat is the last.
      {R"({"id":"r","request":{},"ID":"","id":"s"})", Kind::kRequest},
      {R"({"id":"r","request":{},"Request":null,"request":{}})", Kind::kRequest},
      {R"({"id":"","request":{},"ID":"r","id":""})", Kind::kIgnored},
      {R"(["paired"])", Kind::kIgnored},
      {"not json", Kind::kIgnored},
      {R"({"type":"paired"} x)", Kind::kIgnored},
  };
  // The trace puts the row's text into a failure, as the loop alone would not tell which row
  // broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadMessage(c.text).kind, c.kind);
  }

  // The spaces and the two equal elements must come through byte for byte, which writing the
  // parsed value again would not keep.
  Incoming req = ReadMessage(R"({"id":"r-1","app":"rhino","request": [ {"v":1} , {"v":1} ] })");
  EXPECT_EQ(req.ID, "r-1");
  EXPECT_EQ(req.App, "rhino");
  EXPECT_EQ(req.Request, R"([ {"v":1} , {"v":1} ])");
  // The id comes from the parser and the request bytes from the raw scan, so both must settle on
  // the third occurrence.
  Incoming repeated = ReadMessage(R"({"id":"a","ID":"b","id":"c","request":1,"REQUEST":2,"request":3})");
  EXPECT_EQ(repeated.ID, "c");
  EXPECT_EQ(repeated.Request, "3");

  Incoming paired = ReadMessage(R"({"type":"paired","channel":"beta","token":"abc"})");
  EXPECT_EQ(paired.Channel, "beta");
  EXPECT_EQ(paired.Token, "abc");

  EXPECT_FALSE(ReadMessage(R"({"type":"kx"})").Msg);
  EXPECT_FALSE(ReadMessage(R"({"type":"kx","msg":null})").Msg);
  auto kx = ReadMessage(R"({"type":"kx","msg":{"op":"start","id":"k1"}})");
  // Stops the test here if Msg is absent, since the next line dereferences it.
  ASSERT_TRUE(kx.Msg);
  EXPECT_EQ((*kx.Msg)["op"], "start");
}

TEST(WriteMessage, CompactWithMembersInOrder) {
  // "undo" is given before "add_text" but expected after it, and the batch size of 0 must leave no
  // member behind.
  std::vector<AppInfo> apps = {
      {"rhino", "8.1", json::Value{{"undo", {{"supported", true}}}, {"add_text", {{"supported", false}}}}, 16},
      {"revit", "", json::Value::object(), 0},
  };
  EXPECT_EQ(AppsMessage(apps, "0.9.21", "windows"),
            R"({"apps":[{"app":"rhino","appVersion":"8.1","batchSize":16,"capabilities":{"add_text":{"supported":false},"undo":{"supported":true}}},)"
            R"({"app":"revit","appVersion":"","capabilities":{}}],"helperVersion":"0.9.21","platform":"windows","type":"apps"})");
  EXPECT_EQ(AppsMessage({}, "0.9.21", "windows"), R"({"apps":[],"helperVersion":"0.9.21","platform":"windows","type":"apps"})");

  // The same "<" is escaped in the id and left alone in the response, which also keeps its space.
  EXPECT_EQ(AnswerMessage("r-<1>", R"({"ok":true, "x":"<"})"), R"({"id":"r-\u003c1\u003e","response":{"ok":true, "x":"<"}})");

  EXPECT_EQ(KXMessage(json::Value{{"op", "out"}, {"id", "k"}}), R"({"msg":{"id":"k","op":"out"},"type":"kx"})");
  // The infinity sits inside an object, so this passes only if the check goes below the top level.
  EXPECT_FALSE(KXMessage(json::Value{{"n", std::numeric_limits<double>::infinity()}}));
}

}  // namespace
}  // namespace ombix::link
