// Answer matching on its own, for what is awkward to reach over a socket.
#include "hub/match.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace ombix::hub {
namespace {

namespace json = base::json;

TEST(Match, InvalidReplyStaysWithinTheMessageLimit) {
  auto v = protocol::New().value();
  protocol::Request req;
  req.ID = "c-1";
  req.App = "sketchup";
  req.Tool = "create_wall";
  pendingCall call({&req}, false);
  // A member name of 3000 characters (two bytes each) that the schema refuses.
  std::string name;
  for (int i = 0; i < 3000; ++i) name += "\xd8\xa8";
  json::Value answer = {{"v", 1}, {"id", "c-1"}, {"ok", true}, {"tool", "create_wall"}, {"result", {{"id", "W"}}}};
  answer[name] = 1;
  auto out = matchAnswer(v, call, json::Write(answer));
  ASSERT_TRUE(out);
  auto failure = json::Parse(*out).value();
  std::string message = failure["error"]["message"];
  EXPECT_EQ(base::RuneCount(message), 2000u);
  EXPECT_TRUE(base::ValidUTF8(message));
  EXPECT_EQ(message.rfind("the CAD app sent an invalid reply: malformed response: ", 0), 0u);
  EXPECT_TRUE(v.ParseResponse(*out, &req).has_value()) << "the hub's own answer must keep the protocol";
}

}  // namespace
}  // namespace ombix::hub
