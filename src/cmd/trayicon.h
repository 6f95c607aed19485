// The tray icon: which of the two glyphs the taskbar's theme asks for (dark
// strokes on a light taskbar, white ones on a dark taskbar or when the theme
// cannot be read), and the Windows icon file built from that glyph's five
// embedded PNG images. startTrayIcon applies the theme on the caller's thread
// (the tray's ready callback) and then again every 30 s on a task of its own;
// the other functions are pure or read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/registry.h"

namespace ombix::cmd {

inline constexpr base::Duration kTrayIconEvery = std::chrono::seconds(30);

// The taskbar theme value; found is false when the value does not exist.
struct ThemeValue {
  std::uint32_t value = 0;
  bool found = false;
};
base::Result<ThemeValue> readSystemUsesLightTheme(platform::Registry& registry);

// "dark" or "white". shown is the glyph shown so far ("" for none): a theme
// that cannot be read keeps it, or gives "white" when nothing is shown yet.
std::string windowsGlyph(platform::Registry& registry, const std::string& shown);

// The embedded file "assets/<name>" ("tray-white-16.png"); the program stops
// with "tray asset missing: <name>" when the build did not carry it.
std::string_view trayAsset(std::string_view name);

// The icon of the glyph's five images, 16 to 48 px in that order.
base::Result<std::string> windowsTrayICO(const std::string& glyph);

// An ICO file holding the PNG images unchanged, in order.
base::Result<std::string> ico(const std::vector<std::string_view>& pngs);

struct PngSize {
  std::uint32_t width = 0, height = 0;
};
// The size in a PNG's header; "ico: not a PNG" for anything else.
base::Result<PngSize> pngSize(std::string_view png);
// A width or height as an ICO entry writes it: 256 as 0. n is at most 256.
std::uint8_t icoDim(std::uint32_t n);

struct TrayIconOptions {
  platform::Registry* registry = nullptr;  // null: the machine's
  base::Clock* clock = nullptr;            // null: the real one
  // Hands the icon's bytes to the tray.
  std::function<void(std::string)> setIcon;
  // Builds the icon of a glyph; windowsTrayICO unless a test says otherwise.
  std::function<base::Result<std::string>(const std::string&)> build;
  // Diagnostic lines (without "ombix-app: "); standard error when empty.
  std::function<void(const std::string&)> log;
};

// Sets the icon now and starts the re-read every kTrayIconEvery until ctx
// ends. The caller joins the returned task (after ctx has ended) before the
// tray and the registry go.
std::jthread startTrayIcon(const base::ContextPtr& ctx, TrayIconOptions options);

}  // namespace ombix::cmd
