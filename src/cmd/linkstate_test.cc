#include "cmd/linkstate.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombix::cmd {
namespace {

TEST(LinkStateHook, TheSignInNoticeFollowsAnOnlineAfterASignInWasNeeded) {
  struct Case {
    std::vector<std::string> states;
    int notices;
  };
  const Case cases[] = {
      {{"needs_pairing", "connecting", "online"}, 1},
      {{"online", "connecting", "online"}, 0},
      {{"unrecognized", "online", "online"}, 1},
      {{"connecting", "online"}, 0},
      {{"needs_pairing", "offline", "online"}, 1},
      // A sign-in whose first dial fails.
      {{"needs_pairing", "connecting", "offline", "connecting", "online"}, 1},
      {{"needs_pairing", "online", "offline", "connecting", "online"}, 1},
      {{"needs_pairing", "online", "needs_pairing", "connecting", "connecting", "online"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown;
    int notices = 0;
    StateFunc hook = linkStateHook(
        [&](const std::string& s, const std::string& reason) { shown.push_back(s + "/" + reason); },
        [&] {
          // The tray has been told before the notice is given.
          EXPECT_EQ(shown.back(), "online/r");
          ++notices;
        });
    for (const std::string& s : c.states) hook(s, "r");
    EXPECT_EQ(notices, c.notices) << c.states.size();
    EXPECT_EQ(shown.size(), c.states.size());
  }
  // Without a notice (the session is not there yet) the tray still hears every change.
  int shown = 0;
  StateFunc hook = linkStateHook([&](const std::string&, const std::string&) { ++shown; }, nullptr);
  hook("needs_pairing", "");
  hook("online", "");
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace ombix::cmd
