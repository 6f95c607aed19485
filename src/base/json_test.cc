#include "base/json.h"

#include <gtest/gtest.h>

namespace ombix::base::json {
namespace {

TEST(JSONWriter, GenericValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"z":1,"a":2})", R"({"a":2,"z":1})"},                // map members in byte order
      {R"({"z":1,"\u00e9":2})", "{\"z\":1,\"\xc3\xa9\":2}"},  // "é" sorts after "z" by bytes
      {R"([1,1.0,1.5,-0.0])", "[1,1,1.5,0]"},                   // 1 and 1.0 are the same number; -0 reads back as 0
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\"\\u2028\\u2029\"", R"("\u2028\u2029")"},
      {R"("tab\tnl\ncr\rq\"bs\\")", R"("tab\tnl\ncr\rq\"bs\\")"},
      {R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {R"([1e21,1e-7,0.000001,123456789012])", "[1e+21,1e-7,0.000001,123456789012]"},
      {R"({"b":[true,false,null],"a":{}})", R"({"a":{},"b":[true,false,null]})"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(Write(*v), c.want) << c.in;
  }
}

TEST(JSONWriter, InvalidUTF8BecomesReplacement) {
  std::string out;
  AppendString(out, std::string("a\xff" "b\xc3", 4));
  EXPECT_EQ(out, R"("a\ufffdb\ufffd")");
}

TEST(JSONWriter, LinesWithoutIndentAndASCIIEscapes) {
  auto v = Parse("{\"b\":[1,{}],\"a\":\"<\xc3\xa9&\xf0\x9f\x98\x80\\u2028\",\"c\":[]}");
  ASSERT_TRUE(v.has_value());
  WriteOptions o;
  o.lines = true;
  o.escapeHTML = false;
  o.asciiOnly = true;
  EXPECT_EQ(Write(*v, o), "{\n\"a\": \"<\\u00e9&\\ud83d\\ude00\\u2028\",\n\"b\": [\n1,\n{}\n],\n\"c\": []\n}");
  // Invalid bytes still become U+FFFD, and the defaults stay the compact form.
  std::string bad;
  AppendString(bad, "x\xff", o);
  EXPECT_EQ(bad, R"("x\ufffd")");
  EXPECT_EQ(Write(*v, WriteOptions{}), Write(*v));
  EXPECT_EQ(WriteIndented(Value::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JSONWriter, RecordsKeepFieldOrder) {
  Writer w;
  w.BeginObject().Member("zeta", 1).Member("alpha", std::string("x<")).Key("list").BeginArray();
  w.Number(0.5).Bool(true).Null().Raw(R"({"k":1})").EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":"x\u003c","list":[0.5,true,null,{"k":1}]})");
}

TEST(JSONWriter, IndentedRecords) {
  // One blank per level: empty containers stay closed, generic values and
  // raw bytes sit at the level they are written at.
  WriteOptions o;
  o.lines = true;
  o.indent = 1;
  Writer w(o);
  w.BeginObject().Member("format", 1).Key("empty").BeginObject().EndObject().Key("list").BeginArray();
  w.Int(2).BeginArray().EndArray().EndArray();
  w.Key("value").Value(Value::parse(R"({"b":[1],"a":{}})")).Key("raw").Raw(R"({"z":1.50,"a":2})").EndObject();
  EXPECT_EQ(w.str(),
            "{\n \"format\": 1,\n \"empty\": {},\n \"list\": [\n  2,\n  []\n ],\n \"value\": {\n  \"a\": {},\n"
            "  \"b\": [\n   1\n  ]\n },\n \"raw\": {\"z\":1.50,\"a\":2}\n}");
  Writer top(o);
  top.BeginArray().EndArray();
  EXPECT_EQ(top.str(), "[]");
}

TEST(JSONReader, FieldsIgnoreCaseAndLastWins) {
  auto v = Parse(R"({"Id":"a","TYPE":"x","id":"b"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(StringField(*v, "id"), "b");
  EXPECT_EQ(StringField(*v, "type"), "x");
  EXPECT_FALSE(StringField(*v, "missing"));
  // The last occurrence wins whether the repeats are exact or differ in
  // case, at any depth; members that were not repeated keep their order.
  const std::pair<const char*, double> repeats[] = {
      {R"({"a":1,"a":2})", 2},          {R"({"a":1,"A":2,"a":3})", 3}, {R"({"A":1,"a":2,"A":3,"b":0})", 3},
      {R"({"a":1,"a":2,"A":3})", 3},    {R"({"a":3,"A":2,"a":1,"A":4,"a":5})", 5},
  };
  for (auto [text, want] : repeats) {
    auto dup = Parse(text);
    ASSERT_TRUE(dup.has_value()) << text;
    EXPECT_EQ(NumberField(*dup, "a"), want) << text;
    auto nested = Parse(std::string(R"({"x":[)") + text + R"(],"x2":{"in":)" + text + "}}");
    ASSERT_TRUE(nested.has_value()) << text;
    EXPECT_EQ(NumberField((*nested)["x"][0], "a"), want) << text;
    EXPECT_EQ(NumberField(*Field(*nested, "x2")->find("in"), "A"), want) << text;
  }
  auto order = Parse(R"({"z":1,"y":{"q":1,"q":2},"x":2,"z":3})");
  ASSERT_TRUE(order.has_value());
  std::vector<std::string> names;
  for (auto it = order->begin(); it != order->end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"y", "x", "z"}));
  EXPECT_EQ(Write(*order), R"({"x":2,"y":{"q":2},"z":3})");
}

TEST(JSONReader, DepthIsBounded) {
  std::string deep(2 * 1024 * 1024, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "json nesting too deep");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  // Brackets inside strings do not count.
  EXPECT_EQ(NestingDepth(R"(["[[[[\"[[["])"), 1);
}

// Each byte that is not UTF-8 inside a text reads as one U+FFFD; outside a
// text it is still a syntax error.
TEST(JSONReader, InvalidUTF8ReadsAsReplacement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff\xfe" "b\"", "a\uFFFD\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},                      // a cut sequence, byte by byte
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},                        // an overlong form
      {"\"caf\xc3\xa9 \xe9t\xe9\"", "caf\u00e9 \uFFFDt\uFFFD"},  // Latin-1 beside UTF-8
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    auto want = Parse("\"" + c.want + "\"");
    EXPECT_EQ(v->get<std::string>(), want->get<std::string>()) << c.in;
  }
  auto obj = Parse("{\"id\":\"c-1\",\"r\xff\":\"\xfe\"}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(StringField(*obj, "r\xef\xbf\xbd"), "\xef\xbf\xbd");
  EXPECT_FALSE(Parse("[1,\xff]").has_value());
}

TEST(JSONReader, Errors) {
  EXPECT_FALSE(Parse("").has_value());
  EXPECT_FALSE(Parse("{} x").has_value());
  EXPECT_FALSE(Parse("{\"a\":}").has_value());
  EXPECT_FALSE(Parse(std::string("[1]\0}(", 6)).has_value());  // a NUL does not end the text
}

}  // namespace
}  // namespace ombix::base::json
