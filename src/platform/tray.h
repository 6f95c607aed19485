// The tray icon and its menu. This platform has no notification area, so the
// tray is headless: it keeps the icon, tooltip and menu tree, runs its loop on
// the calling (main) thread until Quit, and renders the menu as text, which is
// what tests compare. Items may be changed from any thread.
// On Windows the icon is in the notification area (Shell_NotifyIconW) with a
// hidden window of the tray's thread for its messages: a click on the icon
// opens the menu built from the items as they stand, and the chosen item's
// handler runs on that thread. Without a desktop to show it on the icon
// fails cleanly and the tray runs on without it until Quit. The typed
// clicks of ClicksFrom are the headless tray's alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombix::platform {

class TrayItem {
 public:
  void SetTitle(std::string title);
  void SetTooltip(std::string tip);
  void Show();
  void Hide();
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  bool Checked() const;
  bool Visible() const;
  bool Enabled() const;
  std::string Title() const;
  std::string Tooltip() const;
  // Runs on the tray's own thread for each click.
  void OnClick(std::function<void()> fn);
  TrayItem* AddSubItem(std::string title, std::string tooltip = "", bool checkbox = false);
  void AddSubSeparator();

 private:
  friend class Tray;
  friend struct TrayWindow;
  explicit TrayItem(std::mutex* mu) : mu_(mu) {}
  std::mutex* mu_;
  std::string title_, tooltip_;
  bool checkbox_ = false, checked_ = false, visible_ = true, enabled_ = true, separator_ = false;
  std::function<void()> onClick_;
  std::vector<std::unique_ptr<TrayItem>> children_;
};

class Tray {
 public:
  Tray() = default;
  void SetIcon(std::string icoBytes);
  void SetTooltip(std::string tip);
  TrayItem* AddItem(std::string title, std::string tooltip = "", bool checkbox = false);
  void AddSeparator();
  // Runs onReady, then blocks until Quit; onExit runs last. With an input
  // set, its lines are read as clicks meanwhile.
  void Run(const std::function<void()>& onReady, const std::function<void()>& onExit);
  // The text front end: while Run runs, each line read from fd (the
  // helper's terminal) clicks the first visible item it names, at any level:
  // its title, or the part before " · ", a final "…" left out, letter case
  // ignored. Lines that name none go to unknown. Reading ends at the end of
  // the input or at Quit; fd is not closed. A copy in the background of its
  // terminal leaves the typing to the foreground.
  void ClicksFrom(int fd, std::function<void(const std::string&)> unknown = nullptr);
  // The first visible item that text names, as above; nullptr when none.
  TrayItem* Find(const std::string& text);
  void Quit();
  // Delivers a click as the desktop would (tests, and the text front end).
  void Click(TrayItem* item);
  // The menu as text: one line per visible item, two spaces per level,
  // "[x] "/"[ ] " for checkboxes, "(disabled)" after disabled items, "---" for
  // separators.
  std::string Render() const;
  std::string Tooltip() const;
  std::size_t IconSize() const;
  // The icon's bytes as last set (empty before the first).
  std::string Icon() const;
  // Whether the icon is in the desktop's notification area now (never on
  // the headless tray).
  bool Shown() const;

 private:
  friend struct TrayWindow;
  struct Native;  // the desktop's icon and window, while Run runs
  void readClicks(int fd);
  // Tells the desktop's icon that the icon or tooltip changed.
  void changed();
  // Under mu_.
  static TrayItem* findIn(const std::vector<std::unique_ptr<TrayItem>>& items, const std::string& want);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int input_ = -1;
  std::function<void(const std::string&)> unknown_;
  std::string icon_, tooltip_;
  std::vector<std::unique_ptr<TrayItem>> items_;
  std::shared_ptr<Native> native_;
};

}  // namespace ombix::platform
