// The hub's own lines: auth outcomes and status lines.
#include "hub/lines.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace ombix::hub {
namespace {

TEST(Lines, StatusLines) {
  EXPECT_EQ(okLine(), R"({"type":"ok"})");
  EXPECT_EQ(errorLine("unauthorized"), R"({"code":"unauthorized","type":"error"})");
  EXPECT_EQ(errorLine("invalid_request", "malformed hello: <x>"),
            R"({"code":"invalid_request","message":"malformed hello: \u003cx\u003e","type":"error"})");
}

TEST(Lines, AuthRepeatedMembers) {
  // The last of repeated members wins, whatever their letter case.
  EXPECT_EQ(readAuth(R"({"type":"x","TYPE":"auth","token":"t"})", "t"), Auth::kBridge);
  EXPECT_EQ(readAuth(R"({"type":"auth","token":"t","Token":"u"})", "t"), Auth::kUnauthorized);
  EXPECT_EQ(readAuth(R"({"type":"auth","token":"t","role":null})", "t"), Auth::kUnauthorized);
  EXPECT_EQ(readAuth(R"({"type":"auth","token":"t"} x)", "t"), Auth::kUnauthorized);
}

}  // namespace
}  // namespace ombix::hub
