/*
 * Checks the readers of outside input without a network: the model filter, the key answer with its
 * gateway rules, and the setup tool's status document. Each test feeds literal JSON or names and
 * compares the result, or the exact error text, with what callers rely on. The tables mix accepted
 * and refused input, so a loosened rule shows up as well as a tightened one.
 */
#include "coding/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coding/status.h"

namespace ombix::coding {
namespace {

using ::testing::ElementsAre;

TEST(ModelFilter, KeepsChatModelsOnly) {
  struct Case {
    std::string id;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4", true},   {"gpt-5", true},
      {"", false},                 {"via-claude", false},
      {"VIA-claude", true},        {"VIA-image-1", false},  // capitals escape "via-", not the pattern
      {"text-EMBEDDING-3", false}, {"Tts-1", false},
      {"whisper-large", false},    {"gpt-4o-transcribe", false},
      {"speech-x", false},         {"bge-reranker", false},
      {"omni-moderation", false},  {"dall-e-image", false},
      {"astra-1", false},          {"harness_advisor", false},
      {"HARNESS_Advisor", false},  {"harness_advisor-2", true},
      {"my harness_advisor", true},
  };
  for (const auto& c : cases) EXPECT_EQ(keepModel(c.id), c.keep) << c.id;
  // Of six entries two survive: "tts-1" is filtered out, and an entry without an id, one with a
  // number as id and a bare string are skipped without failing the whole list.
  auto m = readModels(R"({"data":[{"id":"a"},{"id":"tts-1"},{"name":"b"},{"id":3},"c",{"id":"z"}],"x":1})");
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(*m, ElementsAre("a", "z"));
  EXPECT_TRUE(readModels(R"({"object":"list"})")->empty());
  // Cut-off JSON is an error, unlike the valid object above that merely has no list.
  EXPECT_FALSE(readModels(R"({"data":[)").has_value());
}

TEST(KeyAnswer, NamesOneGatewayOverHTTPS) {
  struct Case {
    std::string body;
    // For refused answers the two addresses stay empty and are not compared; an empty err marks a
    // case that must succeed.
    std::string err, base = "", openai = "";
  };
  // Taken from the build settings, so the swap from the second gateway to the main one is tested
  // with whatever addresses this build has.
  const std::string main(MainGateway()), second(SecondGateway());
  const std::vector<Case> cases = {
      {R"({"key":"k","openaiBaseUrl":"https://gw.example/v1/","anthropicBaseUrl":"https://gw.example//"})", "",
       "https://gw.example", "https://gw.example/v1/"},
      {R"({"KEY":"k","OpenAIBaseURL":"http://127.0.0.1:9/v1","anthropicbaseurl":"http://127.0.0.1:9"})", "",
       "http://127.0.0.1:9", "http://127.0.0.1:9/v1"},
      {R"({"key":"k","openaiBaseUrl":")" + second + R"(/v1","anthropicBaseUrl":")" + second + R"(/"})", "", main,
       main + "/v1"},
      {R"({"key":"k","openaiBaseUrl":"https://gw.example","anthropicBaseUrl":"https://gw.example"})",
       "the platform named two different gateways"},
      {R"({"key":"k","openaiBaseUrl":"https://other.example/v1","anthropicBaseUrl":"https://gw.example"})",
       "the platform named two different gateways"},
      {R"({"key":"k","openaiBaseUrl":"http://gw.example/v1","anthropicBaseUrl":"http://gw.example"})",
       "the platform named a gateway that is not https"},
      {R"({"key":"k","openaiBaseUrl":"ftp://gw.example/v1","anthropicBaseUrl":"ftp://gw.example"})",
       "the platform named a gateway that is not https"},
      {R"({"key":"","openaiBaseUrl":"https://gw.example/v1","anthropicBaseUrl":"https://gw.example"})",
       "the platform answered without a coding key"},
      {R"({"key":"k","openaiBaseUrl":"https://gw.example/v1"})", "the platform answered without a coding key"},
      {R"({"key":5,"anthropicBaseUrl":"https://gw.example"})", "the platform answered without a coding key"},
      {R"(["k"])", "the platform answered without a coding key"},
      {"", "the platform answered without a coding key"},
  };
  for (const auto& c : cases) {
    auto k = readKeyAnswer(c.body);
    if (c.err.empty()) {
      // The body is printed on failure, since the cases have no names.
      ASSERT_TRUE(k.has_value()) << c.body << ": " << k.error().Text();
      EXPECT_EQ(k->Key, "k");
      EXPECT_EQ(k->AnthropicBase, c.base);
      // In the first case the trailing slash of "/v1/" is still there, because it is trimmed for
      // the comparison alone.
      EXPECT_EQ(k->OpenAIBase, c.openai);
    } else {
      ASSERT_FALSE(k.has_value()) << c.body;
      EXPECT_EQ(k.error().Text(), c.err);
    }
  }
}

TEST(StatusDocument, ReadsIdsFlagsAndModel) {
  auto s = readStatus(
      R"({"tools":[{"id":"kx","setUp":true,"keyOurs":false,"name":"K"},{"setUp":true},{"id":"claude"},7],"model":"catalog"})");
  ASSERT_TRUE(s.has_value());
  // Four entries give two tools: the one without an id and the number 7 are dropped.
  ASSERT_EQ(s->Tools.size(), 2u);
  EXPECT_EQ(s->Tools[0].Id, "kx");
  EXPECT_TRUE(s->Tools[0].SetUp);
  EXPECT_FALSE(s->Tools[0].KeyOurs);
  EXPECT_EQ(s->Tools[1].Id, "claude");
  // A flag that is absent reads as false.
  EXPECT_FALSE(s->Tools[1].SetUp);
  EXPECT_EQ(s->Model, "catalog");
  // A missing model is no value at all, which differs from an empty name.
  EXPECT_FALSE(readStatus(R"({"tools":[]})")->Model.has_value());
  // An array is valid JSON but no status document.
  EXPECT_FALSE(readStatus("[]").has_value());
  EXPECT_FALSE(readStatus("not json").has_value());
}

}  // namespace
}  // namespace ombix::coding
