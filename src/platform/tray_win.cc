#include "platform/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/wide.h"

namespace ombix::platform {

namespace {

constexpr UINT kCallback = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kUpdate = WM_APP + 2;    // icon or tooltip changed
constexpr UINT kQuit = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"OmbixTrayWindow";

// Text for the system: a title that is not valid UTF-8 shows as far as it
// goes rather than not at all, and "&" is shown, not read as a mnemonic.
std::wstring menuText(const std::string& utf8, bool mnemonics) {
  auto w = base::Widen(utf8);
  std::wstring text = w.has_value() ? *w : std::wstring(L"?");
  if (!mnemonics) return text;
  std::wstring out;
  for (wchar_t c : text) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The icon of an ICO file for the notification area: the entry of the
// small-icon size, else the smallest larger one, else the largest.
HICON iconFrom(const std::string& ico) {
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return nullptr;
  std::size_t count = le(ico, 4, 2);
  if (ico.size() < 6 + 16 * count) return nullptr;
  int want = ::GetSystemMetrics(SM_CXSMICON);
  if (want <= 0) want = 16;
  std::size_t best = count;
  int bestSize = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int size = static_cast<int>(le(ico, 6 + 16 * i, 1));
    if (size == 0) size = 256;
    bool better = best == count || (size >= want && (bestSize < want || size < bestSize)) ||
                  (size < want && bestSize < want && size > bestSize);
    if (better) {
      best = i;
      bestSize = size;
    }
  }
  if (best == count) return nullptr;
  std::size_t bytes = le(ico, 6 + 16 * best + 8, 4);
  std::size_t offset = le(ico, 6 + 16 * best + 12, 4);
  if (offset > ico.size() || bytes > ico.size() - offset || bytes == 0) return nullptr;
  auto* data = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return ::CreateIconFromResourceEx(data, static_cast<DWORD>(bytes), TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

}  // namespace

struct Tray::Native {
  HWND hwnd = nullptr;
  UINT taskbarCreated = 0;
  HICON icon = nullptr;
  bool shown = false;
};

// The window procedure's way into the tray.
struct TrayWindow {
  static Tray* of(HWND h) { return reinterpret_cast<Tray*>(::GetWindowLongPtrW(h, GWLP_USERDATA)); }

  // Adds the icon, or changes it when it is there.
  static void show(Tray& t) {
    std::string ico, tip;
    {
      std::lock_guard<std::mutex> l(t.mu_);
      ico = t.icon_;
      tip = t.tooltip_;
    }
    Tray::Native& n = *t.native_;
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = n.hwnd;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kCallback;
    HICON fresh = ico.empty() ? nullptr : iconFrom(ico);
    d.hIcon = fresh ? fresh : (n.icon ? n.icon : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION)));
    std::wstring w = menuText(tip, false);
    w.resize(std::min<std::size_t>(w.size(), std::size(d.szTip) - 1));
    std::copy(w.begin(), w.end(), d.szTip);
    bool ok = ::Shell_NotifyIconW(n.shown ? NIM_MODIFY : NIM_ADD, &d) != 0;
    if (!ok && n.shown) ok = ::Shell_NotifyIconW(NIM_ADD, &d) != 0;  // the taskbar came back
    if (fresh) {
      if (n.icon) ::DestroyIcon(n.icon);
      n.icon = fresh;
    }
    std::lock_guard<std::mutex> l(t.mu_);
    n.shown = ok;
  }

  static void hide(Tray& t) {
    Tray::Native& n = *t.native_;
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = n.hwnd;
    d.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &d);
    std::lock_guard<std::mutex> l(t.mu_);
    n.shown = false;
  }

  // Under the tray's lock: the menu as the items stand now.
  static HMENU build(const std::vector<std::unique_ptr<TrayItem>>& items, std::map<UINT, TrayItem*>& ids) {
    HMENU m = ::CreatePopupMenu();
    for (const auto& it : items) {
      if (!it->visible_) continue;
      if (it->separator_) {
        ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING | (it->enabled_ ? MF_ENABLED : MF_GRAYED) |
                   (it->checkbox_ && it->checked_ ? MF_CHECKED : MF_UNCHECKED);
      std::wstring title = menuText(it->title_, true);
      if (!it->children_.empty()) {
        HMENU sub = build(it->children_, ids);
        ::AppendMenuW(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), title.c_str());
        continue;
      }
      UINT id = static_cast<UINT>(ids.size()) + 1;
      ids[id] = it.get();
      ::AppendMenuW(m, flags, id, title.c_str());
    }
    return m;
  }

  static void menu(Tray& t, HWND h) {
    std::map<UINT, TrayItem*> ids;
    HMENU m;
    {
      std::lock_guard<std::mutex> l(t.mu_);
      m = build(t.items_, ids);
    }
    POINT p{};
    ::GetCursorPos(&p);
    // The menu closes when the user clicks elsewhere only while this
    // window is in the foreground.
    ::SetForegroundWindow(h);
    UINT chosen = static_cast<UINT>(
        ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, h, nullptr));
    ::PostMessageW(h, WM_NULL, 0, 0);
    ::DestroyMenu(m);
    if (auto it = ids.find(chosen); it != ids.end()) t.Click(it->second);
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    Tray* t = of(h);
    if (!t) return ::DefWindowProcW(h, msg, w, l);
    if (msg == kCallback) {
      UINT mouse = LOWORD(l);
      if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) menu(*t, h);
      return 0;
    }
    if (msg == kUpdate || (t->native_->taskbarCreated && msg == t->native_->taskbarCreated)) {
      if (msg != kUpdate) {
        std::lock_guard<std::mutex> g(t->mu_);
        t->native_->shown = false;
      }
      show(*t);
      return 0;
    }
    if (msg == kQuit) {
      ::DestroyWindow(h);
      return 0;
    }
    if (msg == WM_DESTROY) {
      hide(*t);
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(h, msg, w, l);
  }

  static HWND create(Tray& t) {
    static std::once_flag registered;
    HINSTANCE self = ::GetModuleHandleW(nullptr);
    std::call_once(registered, [self] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &proc;
      wc.hInstance = self;
      wc.lpszClassName = kClass;
      ::RegisterClassW(&wc);
    });
    // A top-level window that is never shown: unlike a message-only window
    // it hears that the taskbar was created again.
    HWND h = ::CreateWindowExW(0, kClass, L"Ombix", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self, nullptr);
    if (h) ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&t));
    return h;
  }
};

void Tray::Run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  auto n = std::make_shared<Native>();
  n->taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard<std::mutex> l(mu_);
    native_ = n;
  }
  // Without a desktop (no display) there is no window: the tray then runs
  // without its icon until Quit, as the headless one does.
  HWND h = TrayWindow::create(*this);
  bool quitting;
  {
    std::lock_guard<std::mutex> l(mu_);
    n->hwnd = h;
    quitting = quit_;
  }
  if (h) {
    TrayWindow::show(*this);
    if (quitting) ::PostMessageW(h, kQuit, 0, 0);
  }
  if (onReady) onReady();
  if (h) {
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  } else {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return quit_; });
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    n->hwnd = nullptr;
  }
  if (n->icon) ::DestroyIcon(n->icon);
  n->icon = nullptr;
  if (onExit) onExit();
}

void Tray::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  cv_.notify_all();
  if (native_ && native_->hwnd) ::PostMessageW(native_->hwnd, kQuit, 0, 0);
}

void Tray::changed() {
  std::lock_guard<std::mutex> l(mu_);
  if (native_ && native_->hwnd) ::PostMessageW(native_->hwnd, kUpdate, 0, 0);
}

bool Tray::Shown() const {
  std::lock_guard<std::mutex> l(mu_);
  return native_ && native_->shown;
}

}  // namespace ombix::platform
