#include "platform/tray.h"

#include <gtest/gtest.h>
#include <regex>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombix::platform {
namespace {

TEST(Tray, RendersWhileManyThreadsChangeIt) {
  Tray tray;
  std::vector<TrayItem*> items;
  for (int i = 0; i < 4; ++i) items.push_back(tray.AddItem("item " + std::to_string(i), "", i % 2 == 1));
  TrayItem* sub = items[0]->AddSubItem("sub");
  constexpr int kRounds = 2000;
  std::atomic<int> done{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kRounds; ++n) {
        TrayItem* it = items[w];
        it->SetTitle("item " + std::to_string(w) + " #" + std::to_string(n));
        it->SetTooltip("tip " + std::to_string(n));
        n % 2 ? it->Disable() : it->Enable();
        n % 3 ? it->Check() : it->Uncheck();
        if (w == 0) n % 2 ? sub->Hide() : sub->Show();
        if (w == 1) tray.SetIcon(std::string(static_cast<std::size_t>(n % 7 + 1), 'x'));
        if (w == 2 && n < 50) tray.AddItem("late " + std::to_string(n));
      }
      ++done;
    });
  }
  // Every rendering is whole: each line is an item as some moment left it.
  const std::regex line(R"((  )?(\[[x ]\] )?(item \d( #\d+)?|sub|late \d+)( \(disabled\))?)");
  int renders = 0;
  while (done < 4 || renders == 0) {
    std::string text = tray.Render();
    ASSERT_EQ(text.back(), '\n');
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      ASSERT_TRUE(std::regex_match(text.substr(from, nl - from), line)) << text;
    }
    ASSERT_LE(tray.Icon().size(), 7u);
    ++renders;
  }
  writers.clear();
  std::string text = tray.Render();
  EXPECT_EQ(text.rfind("item 0 #1999 (disabled)\n[x] item 1 #1999 (disabled)\n", 0), 0u) << text;
  EXPECT_NE(text.find("late 49"), std::string::npos);
  EXPECT_EQ(items[3]->Tooltip(), "tip 1999");
  EXPECT_FALSE(sub->Visible());
}

TEST(Tray, QuitBeforeRunAndTwice) {
  Tray tray;
  tray.Quit();
  tray.Quit();
  int ready = 0, exited = 0;
  tray.Run([&] { ++ready; }, [&] { ++exited; });
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exited, 1);

  Tray running;
  std::atomic<int> exits{0};
  std::jthread loop([&] { running.Run(nullptr, [&] { ++exits; }); });
  running.Quit();
  running.Quit();
  loop.join();
  EXPECT_EQ(exits, 1);
}

TEST(Tray, ClicksOnHiddenOrDisabledItemsAreDropped) {
  Tray tray;
  int clicks = 0;
  TrayItem* item = tray.AddItem("Reconnect", "Connect to the relay again");
  TrayItem* parent = tray.AddItem("More");
  TrayItem* child = parent->AddSubItem("Child");
  item->OnClick([&] { ++clicks; });
  child->OnClick([&] { ++clicks; });
  tray.Click(item);
  tray.Click(child);
  EXPECT_EQ(clicks, 2);
  item->Disable();
  child->Hide();
  tray.Click(item);
  tray.Click(child);
  EXPECT_EQ(clicks, 2);
  item->Enable();
  item->Hide();
  tray.Click(item);
  EXPECT_EQ(clicks, 2);
  item->Show();
  tray.Click(item);
  EXPECT_EQ(clicks, 3);
  EXPECT_EQ(item->Tooltip(), "Connect to the relay again");
  EXPECT_EQ(tray.Render(), "Reconnect\nMore\n");
}

TEST(Tray, TypedLinesClickTheItemsTheyNameUntilTheInputEnds) {
  Tray tray;
  std::mutex mu;
  std::vector<std::string> clicked, unknown;
  auto record = [&](const std::string& what) {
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
  const std::string rest = "tead\nno such item\nQuit\nReconnect\n";
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  loop.join();
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(clicked, (std::vector<std::string>{"signout", "coding", "coding", "code", "quit"}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"hidden", "no such item"}));

  // The end of the input ends the reading, not the tray.
  Tray open;
  ASSERT_EQ(::pipe(fds), 0);
  open.ClicksFrom(fds[0]);
  ::close(fds[1]);
  std::jthread running([&] { open.Run(nullptr, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  open.Quit();
  running.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace ombix::platform
