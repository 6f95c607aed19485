/*
 * Picks the dark or white tray glyph from the theme value in the registry and packs that glyph's
 * five embedded PNG images into one ICO file in memory. A tick runs from readSystemUsesLightTheme
 * through windowsGlyph to the build function, by default windowsTrayICO, which looks up the images
 * and hands them to ico; the bytes then go to setIcon. The first tick runs on the caller's thread
 * and later ones on the returned thread. The glyph shown is carried from tick to tick, so an
 * unchanged theme builds nothing.
 */
#include "cmd/trayicon.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ombix::cmd {

// The PNG files of the assets folder, embedded at build time.
extern const unsigned char kTrayDark16[], kTrayDark20[], kTrayDark24[], kTrayDark32[], kTrayDark48[];
extern const unsigned char kTrayWhite16[], kTrayWhite20[], kTrayWhite24[], kTrayWhite32[], kTrayWhite48[];
extern const std::size_t kTrayDark16Size, kTrayDark20Size, kTrayDark24Size, kTrayDark32Size, kTrayDark48Size;
extern const std::size_t kTrayWhite16Size, kTrayWhite20Size, kTrayWhite24Size, kTrayWhite32Size, kTrayWhite48Size;

namespace {

constexpr const char* kThemeKey = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
constexpr const char* kThemeValue = "SystemUsesLightTheme";
constexpr int kSizes[] = {16, 20, 24, 32, 48};

struct Asset {
  std::string_view name;
  const unsigned char* data;
  // A pointer, not a value: the address of an extern size is a constant, so the table does not
  // depend on when the sizes are initialised.
  const std::size_t* size;
};

#define OMBIX_TRAY_ASSET(glyph, Glyph, n) {"tray-" glyph "-" #n ".png", kTray##Glyph##n, &kTray##Glyph##n##Size}
const Asset kAssets[] = {
    OMBIX_TRAY_ASSET("dark", Dark, 16),   OMBIX_TRAY_ASSET("dark", Dark, 20),   OMBIX_TRAY_ASSET("dark", Dark, 24),
    OMBIX_TRAY_ASSET("dark", Dark, 32),   OMBIX_TRAY_ASSET("dark", Dark, 48),   OMBIX_TRAY_ASSET("white", White, 16),
    OMBIX_TRAY_ASSET("white", White, 20), OMBIX_TRAY_ASSET("white", White, 24), OMBIX_TRAY_ASSET("white", White, 32),
    OMBIX_TRAY_ASSET("white", White, 48),
};
#undef OMBIX_TRAY_ASSET

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

base::Result<ThemeValue> readSystemUsesLightTheme(platform::Registry& registry) {
  using platform::Hive;
  using platform::View;
  // Opening the key: a missing key is a failure, unlike a missing value.
  if (auto key = registry.Subkeys(Hive::kCurrentUser, View::k64, kThemeKey); !key) return key.error();
  auto v = registry.GetValue(Hive::kCurrentUser, View::k64, kThemeKey, kThemeValue);
  // A missing value is a success with found false, which windowsGlyph turns into white; other read
  // errors go back as failures and keep the glyph shown.
  if (!v) {
    if (base::Is(v.error(), base::ErrNotFound)) return ThemeValue{};
    return v.error();
  }
  if (v->type != platform::RegValue::Type::kDword) {
    return base::Errorf("registry value {} is not a 32-bit number", kThemeValue);
  }
  return ThemeValue{v->number, true};
}

std::string windowsGlyph(platform::Registry& registry, const std::string& shown) {
  auto theme = readSystemUsesLightTheme(registry);
  if (!theme) return shown.empty() ? "white" : shown;
  // Only the number 1 gives dark: 0, 2 and a missing value all give white.
  return theme->found && theme->value == 1 ? "dark" : "white";
}

std::string_view trayAsset(std::string_view name) {
  for (const auto& a : kAssets) {
    if (a.name == name) return {reinterpret_cast<const char*>(a.data), *a.size};
  }
  // Every asset is part of the build: a missing one is a defect of the build.
  std::fprintf(stderr, "tray asset missing: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

base::Result<std::string> windowsTrayICO(const std::string& glyph) {
  std::vector<std::string_view> pngs;
  for (int n : kSizes) pngs.push_back(trayAsset("tray-" + glyph + "-" + std::to_string(n) + ".png"));
  return ico(pngs);
}

base::Result<PngSize> pngSize(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Width and height fill bytes 16 to 23, so 24 bytes are the least that will do. The length test
  // comes first because substr throws when its start lies past the end.
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
    return base::Error("ico: not a PNG");
  }
  return PngSize{bigEndian32(png, 16), bigEndian32(png, 20)};
}

std::uint8_t icoDim(std::uint32_t n) { return n == 256 ? 0 : static_cast<std::uint8_t>(n); }

base::Result<std::string> ico(const std::vector<std::string_view>& pngs) {
  if (pngs.empty() || pngs.size() > 65535) return base::Error("ico: need between 1 and 65535 images");
  std::string head, data;
  put16(head, 0);
  put16(head, 1);
  put16(head, static_cast<std::uint16_t>(pngs.size()));
  // Offsets are 32-bit; 65,535 images of 4 GiB each cannot be asked for here.
  std::uint64_t offset = 6 + 16 * pngs.size();
  for (auto png : pngs) {
    auto size = pngSize(png);
    if (!size) return size.error();
    if (size->width > 256 || size->height > 256) {
      return base::Errorf("ico: image {}x{} is larger than 256", size->width, size->height);
    }
    // offset is 64 bits wide, so the sum goes past 0xffffffff instead of wrapping, and the two
    // casts to 32 bits below lose nothing.
    if (offset + png.size() > 0xffffffffu) return base::Error("ico: images too large");
    head += static_cast<char>(icoDim(size->width));
    head += static_cast<char>(icoDim(size->height));
    head += '\0';  // colour count
    head += '\0';  // reserved
    put16(head, 1);
    put16(head, 32);
    put32(head, static_cast<std::uint32_t>(png.size()));
    // Two images of 100 and 200 bytes get the offsets 38 and 138, as the data starts after 6 + 2 *
    // 16 bytes.
    put32(head, static_cast<std::uint32_t>(offset));
    offset += png.size();
    data.append(png);
  }
  return head + data;
}

std::jthread startTrayIcon(const base::ContextPtr& ctx, TrayIconOptions o) {
  if (!o.registry) o.registry = &platform::Registry::Default();
  if (!o.clock) o.clock = &base::Clock::Real();
  // setIcon is the one option without a default, so the caller must fill it: calling an empty
  // std::function throws.
  if (!o.build) o.build = windowsTrayICO;
  if (!o.log) o.log = [](const std::string& line) { std::cerr << "ombix-app: " << line << "\n" << std::flush; };
  // The glyph shown: the first application writes it here, then the task owns it.
  auto apply = [](TrayIconOptions& o, std::string& shown) {
    auto glyph = windowsGlyph(*o.registry, shown);
    // On the first call shown is empty, which equals neither glyph, so an icon is built.
    if (glyph == shown) return;
    auto bytes = o.build(glyph);
    if (!bytes) {
      o.log("tray icon: " + bytes.error().Text());
      return;
    }
    o.setIcon(std::move(*bytes));
    // Set only after a successful build: after a failure shown keeps its old value, and the next
    // tick tries again.
    shown = std::move(glyph);
  };
  std::string shown;
  apply(o, shown);
  // The thread takes no stop token, so the stop request of the jthread destructor does not end
  // this loop; until ctx has ended, a join keeps waiting.
  return std::jthread([ctx, o = std::move(o), shown = std::move(shown), apply]() mutable {
    while (o.clock->Sleep(ctx, kTrayIconEvery)) apply(o, shown);
  });
}

}  // namespace ombix::cmd
