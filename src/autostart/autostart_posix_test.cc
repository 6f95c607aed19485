/*
 * Runs the real "false" and "sh" through execRunner and pins its error text, which keeps the last
 * colon when standard error is empty.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

namespace ombix::autostart {
namespace {

TEST(Autostart, ExecRunnerKeepsRegsStatusAndMessage) {
  base::Status st = execRunner("false", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "false: exit status 1: ");
  st = execRunner("sh", {"-c", "echo '  nope ' >&2; exit 3"});
  EXPECT_EQ(st.error().Text(), "sh: exit status 3: nope");
}

}  // namespace
}  // namespace ombix::autostart
