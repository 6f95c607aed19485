/*
 * Pins the exact log line; the version is spelled out, so changing kVersion means changing this
 * text.
 */
#include "cmd/updatelog.h"

#include <gtest/gtest.h>

#include "cmd/procenv.h"

namespace ombix::cmd {
namespace {

TEST(UpdateLog, LinesNameTheVersionAndTheProcess) {
  EXPECT_EQ(updateLogLine("moved the state folder from /x"),
            "[0.9.21 pid " + std::to_string(processID()) + "] moved the state folder from /x");
}

}  // namespace
}  // namespace ombix::cmd
