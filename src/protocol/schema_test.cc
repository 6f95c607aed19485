/*
 * Checks the schema engine mostly through tables of schema, value and expected breach text, each
 * row run through verdict, which compiles, checks and formats. Further tests call the internal
 * equality, pattern translation and pattern cache directly, because a breach text would not show
 * their details. One test runs several threads against a single schema and the shared cache.
 * Expected texts include the path and depend on the byte order in which members are checked, so
 * changing a message or that order in the engine changes rows here.
 */
#include "protocol/schema.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "protocol/schema_internal.h"

namespace ombix::protocol {
namespace {

using base::json::Value;

// Unwraps the parse result directly, so each literal passed in must be well-formed JSON.
Value J(std::string_view text) { return base::json::Parse(text).value(); }

// The breach text for value under schema, or "ok".
std::string verdict(std::string_view schema, std::string_view value) {
  Schema s = Schema::Compile(J(schema));
  Value v = J(value);
  auto viol = s.Check(v);
  // Check decides with the same pass that Passes uses. If the reporting walk accepted a value that
  // pass refused, the violation would stay empty and the row would fail by comparing "" with its
  // expected text.
  EXPECT_EQ(s.Passes(v), !viol.has_value()) << schema << " " << value;
  return viol ? viol->Text() : "ok";
}

struct Case {
  const char* schema;
  const char* value;
  // The whole of Violation::Text(), path included, or "ok" when the value passes.
  const char* want;
};

TEST(SchemaCheck, Keywords) {
  const Case cases[] = {
      // Only the twenty keywords; the others fail every value there.
      {R"({"type":"number","multipleOf":2})", "4", R"(schema uses unsupported keyword "multipleOf")"},
      {R"({"properties":{"a":{"$ref":"#"}}})", R"({"a":1})", R"(a: schema uses unsupported keyword "$ref")"},
      {R"({"description":"d","title":"t","default":3,"type":"integer"})", "3", "ok"},
      // Kinds; integers are numbers too.
      {R"({"type":"number"})", "3", "ok"},
      {R"({"type":"integer"})", "3", "ok"},
      {R"({"type":"integer"})", "3.0", "ok"},
      {R"({"type":"integer"})", "3.5", "must be integer"},
      {R"({"type":"string"})", "1", "must be string"},
      {R"({"type":"object"})", "[]", "must be object"},
      {R"({"type":"null"})", "null", "ok"},
      {R"({"type":"float"})", "1", "must be float"},
      {R"({"type":["number","string"]})", "true", "ok"},  // a list is skipped
      // const and enum by compact text.
      {R"({"const":1})", "1.0", "ok"},
      {R"({"const":1})", R"("1")", "must be 1"},
      {R"({"const":"box"})", R"("cylinder")", "must be box"},
      {R"({"const":0.5})", "1", "must be 0.5"},
      {R"({"const":true})", "false", "must be true"},
      {R"({"const":{"a":1,"b":[1,2]}})", R"({"b":[1.0,2],"a":1})", "ok"},
      {R"({"const":{"a":1}})", R"({"a":1,"b":2})", R"(must be {"a":1})"},
      {R"({"enum":["x","y"]})", R"("y")", "ok"},
      {R"({"enum":["x","y"]})", R"("z")", "is not an allowed value"},
      {R"({"enum":[]})", "null", "is not an allowed value"},
      {R"({"enum":"x"})", R"("z")", "ok"},
      // Limits, with the short number form.
      {R"({"minimum":0})", "0", "ok"},
      {R"({"minimum":0})", "-0.5", "must be at least 0"},
      {R"({"exclusiveMinimum":0})", "0", "must be greater than 0"},
      {R"({"maximum":10000000})", "20000000", "must be at most 1e+07"},
      {R"({"minimum":-10000000})", "-20000000", "must be at least -1e+07"},
      {R"({"exclusiveMaximum":300})", "300", "must be less than 300"},
      {R"({"maximum":0.0001})", "1", "must be at most 0.0001"},
      {R"({"maximum":0.00001})", "1", "must be at most 1e-05"},
      {R"({"maximum":123456})", "1e6", "must be at most 123456"},
      {R"({"maximum":1234567})", "1e7", "must be at most 1.234567e+06"},
      {R"({"minimum":"5"})", "1", "ok"},  // a limit that is not a number is skipped
      {R"({"minimum":5})", R"("1")", "ok"},  // and limits only apply to their kind
      // Texts count code points.
      {R"({"maxLength":4})", "\"\xd8\xa2\xd8\xb4\xd9\xbe\xd8\xb2\"", "ok"},
      {R"({"maxLength":3})", "\"\xd8\xa2\xd8\xb4\xd9\xbe\xd8\xb2\"", "is too long"},
      {R"({"minLength":1})", R"("")", "is too short"},
      {R"({"pattern":"^[A-Za-z0-9_-]+$"})", R"("a-b_9")", "ok"},
      {R"({"pattern":"^[A-Za-z0-9_-]+$"})", R"("a b")", "has the wrong format"},
      {R"({"pattern":"b"})", R"("abc")", "ok"},  // a search, not a whole match
      {R"({"pattern":"^#[0-9A-Fa-f]{6}$"})", R"("#A0522d")", "ok"},
      {R"({"pattern":"^#[0-9A-Fa-f]{6}$"})", R"("#A0522")", "has the wrong format"},
      {R"({"pattern":"^[^\\u0000-\\u001f]+$"})", R"("a\u0007b")", "has the wrong format"},
      {R"({"pattern":"^[^\\u0000-\\u001f]+$"})", R"("a\u007fb")", "ok"},
      {R"({"pattern":"^a\u0009b$"})", R"("a\tb")", "ok"},  // a raw control character in the pattern
      {R"({"pattern":"^\\\\u0041$"})", R"("\\u0041")", "ok"},  // an escaped backslash stays one
      {R"({"pattern":"^(?:ab)?c{0,2}$"})", R"("abcc")", "ok"},
      {R"({"pattern":"^\\p{L}+$"})", R"("\u0622\u0628")", "ok"},
      {R"({"pattern":"(unclosed"})", R"("x")", "schema pattern is invalid"},
      // Lists.
      {R"({"minItems":3})", "[1,2]", "has too few items"},
      {R"({"maxItems":1})", "[1,2]", "has too many items"},
      {R"({"items":{"type":"integer"}})", "[1,2,3.5]", "[2]: must be integer"},
      {R"({"items":true})", "[1]", "ok"},
  };
  // The schema and value are streamed because the failing line is the same for each row.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.schema, c.value), c.want) << c.schema << " with " << c.value;
}

TEST(SchemaCheck, ObjectsInByteOrder) {
  // "required" names b before a, so the expected "a: is required" for {} depends on compile
  // sorting that list.
  const char* obj = R"({"type":"object","required":["b","a"],
    "properties":{"a":{"type":"number"},"b":{"type":"number"},"n":{"properties":{"k":{"minimum":1}}},
                  "list":{"items":{"properties":{"x":{"type":"number"}}}}},
    "additionalProperties":false})";
  // With z, m, a and b present, both required members are found, and the sorted walk a, b, m, z
  // stops at m, the first name not listed. In the row with [[-1]] the inner value is a list, so
  // "minimum" does not apply to it.
  const Case cases[] = {
      {obj, R"({})", "a: is required"},
      {obj, R"({"a":1})", "b: is required"},
      {obj, R"({"z":1,"m":2,"a":1,"b":2})", "m: is not allowed"},
      {obj, R"({"b":"x","a":"y"})", "a: must be number"},
      {obj, R"({"a":1,"b":2,"n":{"k":0}})", "n.k: must be at least 1"},
      {obj, R"({"a":1,"b":2,"list":[{"x":1},{"x":"2"}]})", "list[1].x: must be number"},
      // A members schema for the rest; "true" or absence admits them.
      {R"({"additionalProperties":{"type":"string"}})", R"({"q":"a","p":1})", "p: must be string"},
      {R"({"additionalProperties":true})", R"({"q":1})", "ok"},
      {R"({"properties":{"a":5},"additionalProperties":false})", R"({"a":1})", "a: is not allowed"},
      {R"({"required":["a",3]})", R"({})", "a: is required"},
      {R"({"required":"a"})", R"({})", "ok"},
      {R"({"items":{"minimum":0}})", R"([[-1]])", "ok"},
      {R"({"items":{"items":{"minimum":0}}})", R"([[0],[1,-1]])", "[1][1]: must be at least 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.schema, c.value), c.want) << c.schema << " with " << c.value;
}

TEST(SchemaCheck, AlternativesReportTheShapeTheValueNames) {
  // Both branches fix "shape" to a string, so compile dispatches on it: box -> [0], cylinder ->
  // [1]. "v" is also constant in both but is left out of the discriminators.
  const char* shapes = R"({"anyOf":[
    {"properties":{"v":{"const":1},"shape":{"const":"box"},"min":{"type":"number"}},"required":["shape","min"],"additionalProperties":false},
    {"properties":{"v":{"const":1},"shape":{"const":"cylinder"},"radius":{"exclusiveMinimum":0}},"required":["shape","radius"],"additionalProperties":false}
  ]})";
  // For the cylinder with radius 0 only branch 1 is tried; it fails, is remembered because "shape"
  // matches, and runs again to report the radius. "cone" has no list, so the general message is
  // given. In the nested row the first branch has its own "anyOf", which prevents dispatch; it is
  // remembered through its inner branch, hence "n: must be number" and not the second branch's
  // missing "q".
  const Case cases[] = {
      {shapes, R"({"shape":"box","min":1})", "ok"},
      {shapes, R"({"shape":"cylinder","radius":0})", "radius: must be greater than 0"},
      {shapes, R"({"shape":"box"})", "min: is required"},
      {shapes, R"({"shape":"cone"})", "matches none of the allowed shapes"},
      {shapes, R"({"radius":1})", "matches none of the allowed shapes"},
      {shapes, R"("box")", "ok"},  // object keywords say nothing about a text
      // "v" and "ok" do not name a shape.
      {R"({"anyOf":[{"properties":{"v":{"const":1},"a":{"type":"string"}}}]})", R"({"v":1,"a":1})",
       "matches none of the allowed shapes"},
      // A branch that is not an object admits everything.
      {R"({"anyOf":[{"type":"string"},5]})", "1", "ok"},
      {R"({"anyOf":[]})", "1", "matches none of the allowed shapes"},
      // Nested alternatives discriminate through their branches; the first
      // remembered branch is reported.
      {R"({"anyOf":[{"anyOf":[{"properties":{"t":{"const":"a"},"n":{"type":"number"}}}]},
                    {"properties":{"t":{"const":"a"},"n":{"type":"string"}},"required":["q"]}]})",
       R"({"t":"a","n":true})", "n: must be number"},
      // Inside a list, the path carries the position.
      {R"({"items":)" "{\"anyOf\":[{\"properties\":{\"k\":{\"const\":\"p\"},\"w\":{\"minimum\":1}}}]}}",
       R"([{"k":"p","w":1},{"k":"p","w":0}])", "[1].w: must be at least 1"},
      // Every other keyword of a node with "anyOf" is ignored.
      {R"({"anyOf":[{"type":"number"}],"type":"string","minimum":5})", "1", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.schema, c.value), c.want) << c.schema << " with " << c.value;
}

TEST(SchemaCheck, ChoosingByConstantKeepsTheOrderOfAlternatives) {
  // Two branches share the constant; the first that passes wins and the
  // first remembered one reports.
  const char* s = R"({"anyOf":[
    {"properties":{"tool":{"const":"a"},"x":{"type":"string"}},"required":["x"]},
    {"properties":{"tool":{"const":"b"},"x":{"type":"number"}},"required":["x"]},
    {"properties":{"tool":{"const":"a"},"x":{"type":"number"}},"required":["x"]}]})";
  // "a" selects branches 0 and 2; branch 0 wants a string and fails, then branch 2 accepts the
  // number.
  EXPECT_EQ(verdict(s, R"({"tool":"a","x":1})"), "ok");
  // Both selected branches fail, and the message comes from branch 0, which asks for a string, not
  // from branch 2.
  EXPECT_EQ(verdict(s, R"({"tool":"a","x":true})"), "x: must be string");
  EXPECT_EQ(verdict(s, R"({"tool":"b"})"), "x: is required");
  EXPECT_EQ(verdict(s, R"({"tool":"c","x":1})"), "matches none of the allowed shapes");
  // A dispatch member that is not a string cannot equal any of the text constants, so no branch is
  // tried.
  EXPECT_EQ(verdict(s, R"({"tool":7,"x":1})"), "matches none of the allowed shapes");
  EXPECT_EQ(verdict(s, R"({"x":1})"), "ok");  // "tool" is not required: the second branch passes
  // Without "tool" the three branches are tried in turn, and none is remembered because a
  // discriminating member must be present.
  EXPECT_EQ(verdict(s, R"({"x":null})"), "matches none of the allowed shapes");
}

TEST(SchemaCheck, EqualityIsByCompactText) {
  using detail::Equal;
  EXPECT_TRUE(Equal(J("1"), J("1.0")));
  // Both are stored as different number types but compare as doubles, where 0 and -0 are equal.
  EXPECT_TRUE(Equal(J("0"), J("-0.0")));
  EXPECT_TRUE(Equal(J("9007199254740993"), J("9007199254740992")));  // the same double
  EXPECT_FALSE(Equal(J("1"), J("\"1\"")));
  EXPECT_FALSE(Equal(J("[1,2]"), J("[2,1]")));
  EXPECT_TRUE(Equal(J(R"({"a":1,"b":2})"), J(R"({"b":2,"a":1})")));
  EXPECT_FALSE(Equal(J(R"({"a":1})"), J(R"({"A":1})")));
  EXPECT_FALSE(Equal(J("null"), J("false")));
  // Invalid bytes write as U+FFFD escapes, so two such texts compare equal.
  EXPECT_TRUE(Equal(Value("a\xff"), Value("a\xfe")));
  // The second text holds the valid encoding of U+FFFD itself, which is written differently from
  // the escape for an invalid byte.
  EXPECT_FALSE(Equal(Value("a\xff"), Value("a\xef\xbf\xbd")));
  // The names differ in raw bytes, so this takes the comparison by written name; 2 and 2.0 still
  // count as equal there.
  EXPECT_TRUE(Equal(Value{{"k\xff", 1}, {"b", 2}}, Value{{"b", 2.0}, {"k\xfe", 1}}));
  // The written names agree here, so only the values 1 and 3 make the objects differ.
  EXPECT_FALSE(Equal(Value{{"k\xff", 1}, {"b", 2}}, Value{{"b", 2}, {"k\xfe", 3}}));
}

TEST(SchemaCheck, PatternTranslation) {
  EXPECT_EQ(detail::TranslatePattern(R"(^[^\u0000-\u001f]+$)"), R"(^[^\x{0000}-\x{001f}]+$)");
  // The input holds a real tab and a real DEL byte, while the expected raw string holds their
  // escapes as text.
  EXPECT_EQ(detail::TranslatePattern("a\tb\x7f"), R"(a\x09b\x7f)");
  EXPECT_EQ(detail::TranslatePattern(R"(\\u0041)"), R"(\\u0041)");
  EXPECT_EQ(detail::TranslatePattern(R"(\u12)"), R"(\u12)");
}

TEST(SchemaCheck, PatternCacheCompilesOnceAndKeepsNoFailures) {
  const auto* a = detail::Pattern("^cache-[0-9]+$");
  // Asserted, because two null results would satisfy the pointer comparison that follows.
  ASSERT_NE(a, nullptr);
  // The same address shows that the second call returned the stored object instead of building
  // another.
  EXPECT_EQ(detail::Pattern("^cache-[0-9]+$"), a);
  EXPECT_EQ(detail::Pattern("(cache"), nullptr);
  // Asked twice so that the second call also covers a text that has failed before.
  EXPECT_EQ(detail::Pattern("(cache"), nullptr);

  // Many threads checking against one schema share its patterns.
  Schema s = Schema::Compile(J(R"({"items":{"pattern":"^[a-z]{3}$"}})"));
  Value good = J(R"(["abc","xyz"])");
  Value bad = J(R"(["abc","xy"])");
  std::vector<std::thread> threads;
  // Atomic because the threads count failures together; the single expectation runs after they
  // finish.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!s.Passes(good) || s.Passes(bad)) ++wrong;
        // Each thread goes through the same 200 texts, so insertions of new patterns and lookups
        // of present ones overlap across threads.
        std::string fresh = "^t" + std::to_string(i) + "$";
        if (!detail::Pattern(fresh)) ++wrong;
      }
    });
  }
  // The threads capture local variables by reference, so they must end before wrong is read and
  // the locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(SchemaCheck, EmptySchemaAdmitsEverything) {
  Schema empty;
  EXPECT_FALSE(empty.Check(J(R"({"a":[1]})")).has_value());
  // A default schema has no JSON of its own and returns the shared null value.
  EXPECT_TRUE(empty.JSON().is_null());
  // A list at the root compiles to a null node, which admits 7, yet JSON() still returns the list
  // as given.
  Schema notObject = Schema::Compile(J("[1]"));
  EXPECT_TRUE(notObject.Passes(J("7")));
  EXPECT_EQ(notObject.JSON(), J("[1]"));
}

TEST(SchemaCheck, ViolationText) {
  EXPECT_EQ((Violation{"", "must be object"}).Text(), "must be object");
  EXPECT_EQ((Violation{"args.points[2].x", "must be number"}).Text(), "args.points[2].x: must be number");
}

}  // namespace
}  // namespace ombix::protocol
