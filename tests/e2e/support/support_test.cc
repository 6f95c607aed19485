/*
 * Runs the process helpers against a real shell and a real Node: reading a JSON line past other
 * output, waiting with a limit, signalling, collecting stderr, and finding the peers' Node
 * modules.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace ombix::testing {
namespace {

using namespace std::chrono_literals;

TEST(TestSupport, PeerLinesStderrAndGroupKill) {
  auto p = Peer::Start({"sh", "-c", "echo noise; echo '{\"listening\":5}'; echo oops >&2; sleep 30"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto line = (*p)->ReadJSONLine(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)["listening"], 5);
  EXPECT_FALSE((*p)->Wait(10ms).has_value());
  (*p)->Signal(SIGTERM);
  // A death by signal reads as in a shell, 128 plus the number: SIGTERM is 15, so 143.
  EXPECT_EQ((*p)->Wait(5s), 128 + SIGTERM);
  EXPECT_EQ((*p)->Stderr(), "oops\n");
}

TEST(TestSupport, NodeRunsWithPeerModules) {
  auto p = Peer::Node("no-such-script.js", {});  // node fails and says why
  ASSERT_TRUE(p.has_value());
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(*st, 0);
  EXPECT_NE((*p)->Stderr().find("no-such-script.js"), std::string::npos);
  // require throws, and no line follows, unless ws is found by way of NODE_PATH.
  auto ws = Peer::Start({NodeBinary(), "-e", "require('ws'); console.log('{\"ok\":true}')"},
                        {{"NODE_PATH", PeersDir() + "/node_modules"}});
  ASSERT_TRUE(ws.has_value());
  auto line = (*ws)->ReadJSONLine(20s);
  ASSERT_TRUE(line.has_value()) << (*ws)->Stderr();
  EXPECT_EQ((*line)["ok"], true);
  EXPECT_GT(FreePort(), 0);
}

}  // namespace
}  // namespace ombix::testing
