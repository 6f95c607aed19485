/*
 * Drives the headless tray through a pipe in place of a terminal. Lines written to the pipe must
 * click the items they name or reach the unknown callback, in order, until a click on Quit ends
 * the loop. A second tray shows that a closed input does not end Run.
 */
#include "platform/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <regex>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombix::platform {
namespace {

TEST(Tray, TypedLinesClickTheItemsTheyNameUntilTheInputEnds) {
  Tray tray;
  std::mutex mu;
  std::vector<std::string> clicked, unknown;
  auto record = [&](const std::string& what) {
    // what is copied, because the parameter is gone when the handler runs.
    return [&, what] {
      std::lock_guard<std::mutex> g(mu);
      clicked.push_back(what);
    };
  };
  tray.AddItem("Sign out of this computer \u00b7 \u062e\u0631\u0648\u062c")->OnClick(record("signout"));
  tray.AddItem("Coding tools\u2026")->OnClick(record("coding"));
  TrayItem* hidden = tray.AddItem("Hidden");
  hidden->OnClick(record("hidden"));
  hidden->Hide();
  tray.AddItem("Troubleshooting")->AddSubItem("Use a pairing code instead\u2026")->OnClick(record("code"));
  tray.AddItem("Quit")->OnClick([&] {
    record("quit")();
    tray.Quit();
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tray.ClicksFrom(fds[0], [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    unknown.push_back(line);
  });
  std::jthread loop([&] { tray.Run(nullptr, nullptr); });
  // Split across writes, with blanks, other letter case and the full title.
  const std::string typed =
      "  sign OUT of this computer \nCoding tools\u2026\r\ncoding tools\nhidden\n\nuse a pairing code ins";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // "tead" completes the line begun in the first write. "Reconnect" follows Quit in the same input
  // and must appear in neither list.
  const std::string rest = "tead\nno such item\nQuit\nReconnect\n";
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  // Run joins its reader before it returns, so after this both lists are final.
  loop.join();
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(clicked, (std::vector<std::string>{"signout", "coding", "coding", "code", "quit"}));
  // A hidden item counts as not named, so its title arrives here; the blank line is dropped and
  // reported nowhere.
  EXPECT_EQ(unknown, (std::vector<std::string>{"hidden", "no such item"}));

  // The end of the input ends the reading, not the tray.
  Tray open;
  ASSERT_EQ(::pipe(fds), 0);
  open.ClicksFrom(fds[0]);
  ::close(fds[1]);
  std::jthread running([&] { open.Run(nullptr, nullptr); });
  // Gives the reader time to start and meet the end of the input before Quit comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  open.Quit();
  running.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace ombix::platform
