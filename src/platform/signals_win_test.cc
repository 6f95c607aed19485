#include "platform/signals.h"

#include <windows.h>

#include <chrono>
#include <csignal>

#include "gtest/gtest.h"

namespace ombix::platform {
namespace {

TEST(ConsoleSignalsWin, ACtrlCReachesTheHandlerAndFiresStop) {
  ConsoleSignals::Block();
  // A test runs with its streams redirected and may have no console that
  // takes events; a console of its own does.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  {
    ConsoleSignals signals;
    EXPECT_EQ(signals.Which(), 0);
    // Sent to every process of this console, this one included.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_TRUE(signals.Stop().WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(signals.Which(), SIGINT);
  }
  // With no object left the handler is gone; a new object starts afresh.
  ConsoleSignals again;
  EXPECT_EQ(again.Which(), 0);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_TRUE(again.Stop().WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ombix::platform
