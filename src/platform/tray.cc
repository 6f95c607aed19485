/*
 * Holds the menu tree and the state of the tray, finds items by typed text, delivers clicks and
 * renders the menu as text. The tray and all its items share one mutex: the tray owns it and hands
 * its address to each item it creates, and items pass it on to their children. Handlers run
 * outside that lock. The loop that waits for Quit, and the way a new icon or tooltip reaches the
 * desktop, are left to the platform's own source.
 */
#include "platform/tray.h"

#include "base/text.h"

namespace ombix::platform {

// Takes the shared mutex until the end of the method. It is not recursive, so code that already
// holds it must use the fields directly and not these methods.
#define OMBIX_LOCKED std::lock_guard<std::mutex> l(*mu_)

void TrayItem::SetTitle(std::string title) { OMBIX_LOCKED; title_ = std::move(title); }
void TrayItem::SetTooltip(std::string tip) { OMBIX_LOCKED; tooltip_ = std::move(tip); }
void TrayItem::Show() { OMBIX_LOCKED; visible_ = true; }
void TrayItem::Hide() { OMBIX_LOCKED; visible_ = false; }
void TrayItem::Enable() { OMBIX_LOCKED; enabled_ = true; }
void TrayItem::Disable() { OMBIX_LOCKED; enabled_ = false; }
void TrayItem::Check() { OMBIX_LOCKED; checked_ = true; }
void TrayItem::Uncheck() { OMBIX_LOCKED; checked_ = false; }
bool TrayItem::Checked() const { OMBIX_LOCKED; return checked_; }
bool TrayItem::Visible() const { OMBIX_LOCKED; return visible_; }
bool TrayItem::Enabled() const { OMBIX_LOCKED; return enabled_; }
std::string TrayItem::Title() const { OMBIX_LOCKED; return title_; }
std::string TrayItem::Tooltip() const { OMBIX_LOCKED; return tooltip_; }
void TrayItem::OnClick(std::function<void()> fn) { OMBIX_LOCKED; onClick_ = std::move(fn); }

TrayItem* TrayItem::AddSubItem(std::string title, std::string tooltip, bool checkbox) {
  OMBIX_LOCKED;
  // Each item has its own allocation, so the pointer returned here stays good when the vector
  // grows and moves its elements.
  children_.push_back(std::unique_ptr<TrayItem>(new TrayItem(mu_)));
  auto* it = children_.back().get();
  it->title_ = std::move(title);
  it->tooltip_ = std::move(tooltip);
  it->checkbox_ = checkbox;
  return it;
}

void TrayItem::AddSubSeparator() {
  OMBIX_LOCKED;
  children_.push_back(std::unique_ptr<TrayItem>(new TrayItem(mu_)));
  children_.back()->separator_ = true;
}

#undef OMBIX_LOCKED

void Tray::SetIcon(std::string icoBytes) {
  {
    std::lock_guard<std::mutex> l(mu_);
    icon_ = std::move(icoBytes);
  }
  // Called after the lock is released, because changed may take the same mutex, as it does on
  // Windows.
  changed();
}

void Tray::SetTooltip(std::string tip) {
  {
    std::lock_guard<std::mutex> l(mu_);
    tooltip_ = std::move(tip);
  }
  changed();
}

TrayItem* Tray::AddItem(std::string title, std::string tooltip, bool checkbox) {
  std::lock_guard<std::mutex> l(mu_);
  items_.push_back(std::unique_ptr<TrayItem>(new TrayItem(&mu_)));
  auto* it = items_.back().get();
  it->title_ = std::move(title);
  it->tooltip_ = std::move(tooltip);
  it->checkbox_ = checkbox;
  return it;
}

void Tray::AddSeparator() {
  std::lock_guard<std::mutex> l(mu_);
  items_.push_back(std::unique_ptr<TrayItem>(new TrayItem(&mu_)));
  items_.back()->separator_ = true;
}

void Tray::ClicksFrom(int fd, std::function<void(const std::string&)> unknown) {
  std::lock_guard<std::mutex> l(mu_);
  input_ = fd;
  unknown_ = std::move(unknown);
}

namespace {

// The English part of a title, as a user types it.
std::string typed(std::string title) {
  // The translation goes first, so that an ellipsis just before it is then at the end: "Coding
  // tools… · x" becomes "Coding tools…" and then "coding tools".
  if (auto dot = title.find(" \u00b7 "); dot != std::string::npos) title.resize(dot);
  const std::string ellipsis = "\u2026";
  if (title.size() >= ellipsis.size() && title.compare(title.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
    title.resize(title.size() - ellipsis.size());
  }
  return base::ToLowerASCII(base::TrimSpace(title));
}

}  // namespace

// Searches depth first: an item, then its children, then the next sibling. want must already be
// trimmed and in lower case.
TrayItem* Tray::findIn(const std::vector<std::unique_ptr<TrayItem>>& items, const std::string& want) {
  for (const auto& it : items) {
    // Skipping a hidden item skips its children too, as Render does.
    if (!it->visible_ || it->separator_) continue;
    // (Called under the tray's lock: the fields are read directly.)
    if (base::ToLowerASCII(base::TrimSpace(it->title_)) == want || typed(it->title_) == want) return it.get();
    if (TrayItem* child = findIn(it->children_, want)) return child;
  }
  return nullptr;
}

TrayItem* Tray::Find(const std::string& text) {
  std::string want = base::ToLowerASCII(base::TrimSpace(text));
  if (want.empty()) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  TrayItem* exact = findIn(items_, want);
  // The text as typed wins over the shortened form anywhere in the menu. The second pass helps
  // with a line such as "Quit…" for an item titled "Quit".
  if (exact) return exact;
  return findIn(items_, typed(text));
}

// Checks the item's state at the moment of the click, since it may have changed after Find
// returned it. A disabled item can be found, but its click is dropped here.
void Tray::Click(TrayItem* item) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!item->enabled_ || !item->visible_) return;
    fn = item->onClick_;
  }
  // The copy is called without the lock, so a handler may change items or call Quit without a
  // deadlock, and may even replace itself.
  if (fn) fn();
}

namespace {
// Walks one level and leaves the text to line, which calls back here for the children. The private
// fields are read only in that callback, which is written inside a Tray method and so has access
// to them.
void render(const std::vector<std::unique_ptr<TrayItem>>& items, int level, std::string& out,
            const std::function<void(const TrayItem&, int, std::string&)>& line) {
  for (const auto& it : items) line(*it, level, out);
}
}  // namespace

std::string Tray::Render() const {
  // Held for the whole walk, so the text shows the menu at one single moment.
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  std::function<void(const TrayItem&, int, std::string&)> line = [&](const TrayItem& it, int level, std::string& o) {
    if (!it.visible_) return;
    o.append(static_cast<std::size_t>(2 * level), ' ');
    if (it.separator_) {
      o += "---\n";
      return;
    }
    // A checked, disabled item one level down reads "  [x] Title (disabled)".
    if (it.checkbox_) o += it.checked_ ? "[x] " : "[ ] ";
    o += it.title_;
    if (!it.enabled_) o += " (disabled)";
    o += '\n';
    render(it.children_, level + 1, o, line);
  };
  render(items_, 0, out, line);
  return out;
}

std::string Tray::Tooltip() const {
  std::lock_guard<std::mutex> l(mu_);
  return tooltip_;
}

std::size_t Tray::IconSize() const {
  std::lock_guard<std::mutex> l(mu_);
  return icon_.size();
}

std::string Tray::Icon() const {
  std::lock_guard<std::mutex> l(mu_);
  return icon_;
}

}  // namespace ombix::platform
