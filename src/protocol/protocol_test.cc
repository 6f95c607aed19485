/*
 * Checks the exact bytes of a failure answer, the cut of long messages, the error conversions and
 * the fixed lists. The cut is tested as a round trip: the answer is written, read back as JSON and
 * then given to the validator.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "protocol/validator.h"

namespace ombix::protocol {
namespace {

using base::json::Value;

// Compares whole strings, so a change in member order, spacing or escaping fails here.
TEST(Failure, Shape) {
  EXPECT_EQ(Failure("r1", "undo", Error(kCodeConfirmationRequired, "undo needs confirmation", Value{{"action", "undo"}})),
            R"({"error":{"code":"confirmation_required","details":{"action":"undo"},"message":"undo needs confirmation"},)"
            R"("id":"r1","ok":false,"tool":"undo","v":1})");
  // No tool for an empty or unknown one, no details when there are none.
  EXPECT_EQ(Failure("", "", Error(kCodeInvalidRequest, "message is not valid JSON")),
            R"({"error":{"code":"invalid_request","message":"message is not valid JSON"},"id":"","ok":false,"v":1})");
  EXPECT_EQ(Failure("x", "make_tea", Error(kCodeUnsupportedTool, "unknown tool")),
            R"({"error":{"code":"unsupported_tool","message":"unknown tool"},"id":"x","ok":false,"v":1})");
  EXPECT_EQ(Failure("x", "undo", Error(kCodeTimeout, "t", Value::object())),
            R"({"error":{"code":"timeout","message":"t"},"id":"x","ok":false,"tool":"undo","v":1})");
  // Details in byte order; texts escaped by the one writer.
  EXPECT_EQ(Failure("x", "", Error(kCodeTimeout, "<a & \"b\">", Value{{"z", 1}, {"outcomeUnknown", false}})),
            R"({"error":{"code":"timeout","details":{"outcomeUnknown":false,"z":1},)"
            R"("message":"\u003ca \u0026 \"b\"\u003e"},"id":"x","ok":false,"v":1})");
}

// The message is cut to 2000 characters, a character never split and a
// byte that is not UTF-8 counting as one; the answer still keeps the schema.
TEST(Failure, MessageIsCutToTheSchemasLimit) {
  // In the third row 1999 letters are followed by two characters of two bytes each, 2001
  // characters in 2003 bytes; the first of the two must survive whole. In the fourth, two bad
  // bytes count as one character each, so one of them is kept.
  struct Case {
    std::string message;
    std::size_t runes;
  } cases[] = {
      {std::string(2000, 'a'), 2000},
      {std::string(2001, 'a'), 2000},
      {std::string(1999, 'a') + "\xd8\xa8\xd8\xa8", 2000},
      {std::string(1999, 'a') + "\xff\xfe", 2000},
      {"short", 5},
  };
  auto v = New().value();
  for (const auto& c : cases) {
    std::string out = Failure("c-1", "undo", Error(kCodeInternal, c.message));
    auto parsed = base::json::Parse(out).value();
    std::string got = parsed["error"]["message"];
    EXPECT_EQ(base::RuneCount(got), c.runes) << c.message.size();
    // A bad byte that was kept must have been replaced by the time the answer is read back.
    EXPECT_TRUE(base::ValidUTF8(got));
    protocol::Request req;
    // The id must equal the one given to Failure, or ParseResponse would refuse the answer for a
    // reason unrelated to its length.
    req.ID = "c-1";
    req.App = "sketchup";
    req.Tool = "undo";
    EXPECT_TRUE(v.ParseResponse(out, &req).has_value()) << c.message.size();
  }
}

TEST(Error, TextAndBase) {
  Error e(kCodeNotFound, "no wall W9");
  EXPECT_EQ(e.Text(), "not_found: no wall W9");
  base::Error b = e.ToBase();
  EXPECT_EQ(b.Text(), "not_found: no wall W9");
  const Error* back = base::As<Error>(b);
  // The pointer is null when the base error holds another type, so it is checked before use.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Code, "not_found");
}

TEST(Lists, Fixed) {
  EXPECT_EQ(ToolNames.size(), 29u);
  EXPECT_EQ(ToolNames.front(), "create_level");
  // Fixes the position as well as the name: the hello test takes the first nine tools by index and
  // relies on export being the ninth.
  EXPECT_EQ(ToolNames[8], "export");
  EXPECT_EQ(ToolNames.back(), "create_footing");
  EXPECT_TRUE(IsTool("render_scenes"));
  EXPECT_FALSE(IsTool("Render_scenes"));
  EXPECT_FALSE(IsTool(""));
  EXPECT_TRUE(IsApp("autocad"));
  EXPECT_FALSE(IsApp("archicad"));
  EXPECT_TRUE(IsNotForAgents("render_scenes"));
  EXPECT_FALSE(IsNotForAgents("undo"));
  EXPECT_EQ(kErrorCodes.size(), 12u);
  EXPECT_EQ(kErrorCodes.back(), "internal");
}

}  // namespace
}  // namespace ombix::protocol
