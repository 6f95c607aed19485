/*
 * Tests the menu model and the life of the loop with no typed input. One test lets four threads
 * change items while the main thread renders, another calls Quit before and during Run, and the
 * last follows clicks on items as they are hidden, disabled and restored.
 */
#include "platform/tray.h"

#include <gtest/gtest.h>
#include <regex>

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
  // Items 1 and 3 get a checkbox; items 0 and 2 do not, so their Check calls never show in the
  // text.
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
        // Adding items makes the tray's vector grow while the others use their pointers, which
        // must stay good.
        if (w == 2 && n < 50) tray.AddItem("late " + std::to_string(n));
      }
      ++done;
    });
  }
  // Every rendering is whole: each line is an item as some moment left it.
  const std::regex line(R"((  )?(\[[x ]\] )?(item \d( #\d+)?|sub|late \d+)( \(disabled\))?)");
  int renders = 0;
  // Goes on until all writers are done, and renders at least once even if they finish first.
  while (done < 4 || renders == 0) {
    std::string text = tray.Render();
    ASSERT_EQ(text.back(), '\n');
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      ASSERT_TRUE(std::regex_match(text.substr(from, nl - from), line)) << text;
    }
    // The icon is n % 7 + 1 bytes long, so 1 to 7, or empty before the first set.
    ASSERT_LE(tray.Icon().size(), 7u);
    ++renders;
  }
  // Destroying the jthreads joins them, so the state below is final.
  writers.clear();
  std::string text = tray.Render();
  // The last round is n = 1999: odd, so items are disabled and "sub" is hidden, and 1999 % 3 = 1,
  // so they are checked. With "sub" gone, item 1 follows item 0 directly.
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
  // This may come before or after the other thread starts to wait; both must end the loop with one
  // onExit.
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
  // Enabled but hidden: either state alone must be enough to drop the click.
  item->Enable();
  item->Hide();
  tray.Click(item);
  EXPECT_EQ(clicks, 2);
  item->Show();
  tray.Click(item);
  EXPECT_EQ(clicks, 3);
  EXPECT_EQ(item->Tooltip(), "Connect to the relay again");
  // The child is still hidden, so "More" stands without a line below it.
  EXPECT_EQ(tray.Render(), "Reconnect\nMore\n");
}

}  // namespace
}  // namespace ombix::platform
