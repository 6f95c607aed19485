// The tray icon and its menu. This platform has no notification area, so the
// tray is headless: it keeps the icon, tooltip and menu tree, runs its loop on
// the calling (main) thread until Quit, and renders the menu as text, which is
// what tests compare. Items may be changed from any thread.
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
  // Runs onReady, then blocks until Quit; onExit runs last.
  void Run(const std::function<void()>& onReady, const std::function<void()>& onExit);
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

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::string icon_, tooltip_;
  std::vector<std::unique_ptr<TrayItem>> items_;
};

}  // namespace ombix::platform
