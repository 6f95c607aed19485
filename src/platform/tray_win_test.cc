#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "platform/tray.h"
#include "platform/winspawn.h"

namespace ombix::platform {
namespace {

// Without a display (the test run's own prefix) the window and the icon
// cannot be made: the tray still runs, takes clicks and quits.
TEST(TrayWin, WithoutADisplayTheIconFailsCleanlyAndTheTrayStillRuns) {
  if (std::getenv("OMBIX_TEST_XDOTOOL")) GTEST_SKIP() << "for a run without a display";
  Tray tray;
  std::atomic<int> clicks{0};
  bool exited = false;
  std::jthread quitter;
  tray.Run(
      [&] {
        tray.SetIcon("not an icon");
        tray.SetTooltip("Ombix");
        TrayItem* item = tray.AddItem("Open");
        item->OnClick([&] { ++clicks; });
        tray.Click(item);
        quitter = std::jthread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          tray.Quit();
        });
      },
      [&] { exited = true; });
  EXPECT_TRUE(exited);
  EXPECT_FALSE(tray.Shown());
  EXPECT_EQ(clicks.load(), 1);
}

// A small ICO file: one 16 x 16 entry of 32 bits with its AND mask.
std::string smallIcon() {
  std::string bmp;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(32, 2), put(0, 4), put(0, 4), put(0, 4), put(0, 4), put(0, 4),
      put(0, 4);
  for (int i = 0; i < 16 * 16; ++i) put(0xff2080c0, 4);
  for (int i = 0; i < 16 * 4; ++i) put(0, 1);
  std::string ico;
  auto out = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) ico += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  out(0, 2), out(1, 2), out(1, 2);
  out(16, 1), out(16, 1), out(0, 1), out(0, 1), out(1, 2), out(32, 2), out(static_cast<std::uint32_t>(bmp.size()), 4),
      out(22, 4);
  return ico + bmp;
}

// Under Xvfb (tray_xvfb.sh): the icon is in the notification area, a click
// on it opens the menu, and xdotool's click on a menu item reaches that
// item's handler on the tray's thread; hidden items are not in the menu.
TEST(TrayWinDisplay, AClickOnTheMenuReachesTheItem) {
  const char* xdotool = std::getenv("OMBIX_TEST_XDOTOOL");
  if (!xdotool) GTEST_SKIP() << "needs a display and xdotool (tray_xvfb.sh)";
  Tray tray;
  std::atomic<DWORD> clickedOn{0};
  std::atomic<int> wrong{0};
  TrayItem* hidden = nullptr;
  std::jthread driver;
  tray.Run(
      [&] {
        tray.SetIcon(smallIcon());
        tray.SetTooltip("Ombix \u00b7 online");
        tray.AddItem("Status line")->Disable();
        tray.AddSeparator();
        hidden = tray.AddItem("Hidden");
        hidden->Hide();
        hidden->OnClick([&] { ++wrong; });
        TrayItem* more = tray.AddItem("More");
        more->AddSubItem("Deeper");
        TrayItem* target = tray.AddItem("Sign in \u00b7 & go", "", true);
        target->Check();
        target->OnClick([&] {
          clickedOn = ::GetCurrentThreadId();
          tray.Quit();
        });
        tray.AddItem("Quit")->OnClick([&] { ++wrong; });
        driver = std::jthread([&, xdotool](std::stop_token stop) {
          // Whatever happens here, the tray ends.
          struct Ender {
            Tray& t;
            ~Ender() { t.Quit(); }
          } ender{tray};
          HWND window = nullptr;
          for (int i = 0; i < 100 && !window; ++i) {
            window = ::FindWindowW(L"OmbixTrayWindow", nullptr);
            if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          ASSERT_NE(window, nullptr);
          EXPECT_TRUE(tray.Shown());
          // The notification area's click on the icon, at a known place.
          ::SetCursorPos(300, 300);
          ::PostMessageW(window, WM_APP + 1, 1, WM_RBUTTONUP);
          HWND popup = nullptr;
          for (int i = 0; i < 100 && !popup && !stop.stop_requested(); ++i) {
            popup = ::FindWindowW(L"#32768", nullptr);
            if (!popup || !::IsWindowVisible(popup)) popup = nullptr;
            if (!popup) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          ASSERT_NE(popup, nullptr);
          HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0));
          // Status line, separator, More, Sign in, Quit: the hidden item is left out.
          ASSERT_EQ(::GetMenuItemCount(menu), 5);
          wchar_t title[64] = {};
          ::GetMenuStringW(menu, 3, title, 64, MF_BYPOSITION);
          EXPECT_EQ(std::wstring(title), L"Sign in \u00b7 && go");
          EXPECT_EQ(::GetMenuState(menu, 3, MF_BYPOSITION) & MF_CHECKED, static_cast<UINT>(MF_CHECKED));
          EXPECT_NE(::GetMenuState(menu, 0, MF_BYPOSITION) & MF_GRAYED, 0u);
          EXPECT_NE(::GetSubMenu(menu, 2), nullptr);
          RECT r{};
          ASSERT_TRUE(::GetMenuItemRect(nullptr, menu, 3, &r));
          // xdotool is a program of the machine under Wine: started plainly,
          // outside any job.
          win::SpawnPlan click;
          click.Program = xdotool;
          click.Args = {"mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
                        "click", "1"};
          auto done = win::Spawn(click);
          ASSERT_TRUE(done.has_value()) << done.error().Text();
          // Wine gives no handle to wait on for a program of the machine:
          // the click's own effect is waited for.
          for (int i = 0; i < 400 && clickedOn.load() == 0 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
      },
      [&] {});
  driver.join();
  EXPECT_NE(clickedOn.load(), 0u);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ombix::platform
