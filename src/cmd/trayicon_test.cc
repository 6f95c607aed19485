/*
 * Checks the ICO bytes, the embedded images, the choice of glyph and the timed re-read, using a
 * registry in memory and a fake clock so that no test waits 30 seconds. The timed tests share
 * Fixture, whose options route icons, builds and log lines into fields the tests inspect. They
 * advance the clock and then call waitSleeps before looking at the result, because the re-read
 * runs on another thread and its next sleep is the sign that the tick is over.
 */
#include "cmd/trayicon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <mutex>

#include "platform/tray.h"

namespace ombix::cmd {
namespace {

using platform::Hive;
using platform::MemoryRegistry;
using platform::RegValue;
using platform::View;
using namespace std::chrono_literals;

constexpr const char* kKey = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";

// Reads n little-endian bytes from the highest address down, so the bytes 26 00 (hex) give 0x26,
// which is 38.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The smallest file pngSize reads: signature, IHDR length, type, size, rest.
std::string pngHead(std::uint32_t w, std::uint32_t h, std::string_view type = "IHDR") {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  b += type;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  // Bit depth 8, colour type 6 and three zero fields complete the 13 bytes of IHDR; the last four
  // bytes are a zero checksum, which pngSize does not look at. The whole comes to 12 + 4 + 8 + 9 =
  // 33 bytes.
  b += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return b;
}

TEST(TrayIcon, WhiteIconHoldsTheFiveImagesInOrder) {
  auto icon = windowsTrayICO("white");
  ASSERT_TRUE(icon) << icon.error().Text();
  const std::string& b = *icon;
  EXPECT_EQ(le(b, 0, 2), 0u);
  EXPECT_EQ(le(b, 2, 2), 1u);
  ASSERT_EQ(le(b, 4, 2), 5u);
  // The image data starts after the 6-byte header and five 16-byte entries: 6 + 5 * 16 = 86.
  std::size_t offset = 86, total = 86;
  const int sizes[] = {16, 20, 24, 32, 48};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(sizes[i]);
    auto png = trayAsset("tray-white-" + std::to_string(sizes[i]) + ".png");
    std::size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<unsigned char>(b[e]), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(b[e + 1]), sizes[i]);
    EXPECT_EQ(le(b, e + 2, 2), 0u);  // colour count, reserved
    EXPECT_EQ(le(b, e + 4, 2), 1u);
    EXPECT_EQ(le(b, e + 6, 2), 32u);
    EXPECT_EQ(le(b, e + 8, 4), png.size());
    EXPECT_EQ(le(b, e + 12, 4), offset);
    EXPECT_EQ(b.substr(offset, png.size()), png);
    offset += png.size();
    total += png.size();
  }
  EXPECT_EQ(b.size(), total);
}

TEST(TrayIcon, IcoSizesAndRefusals) {
  // The views point into temporary strings that live until the end of this statement; ico copies
  // their bytes, so the result stays valid.
  auto big = ico({pngHead(256, 256), pngHead(1, 2)});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->substr(6, 2), std::string("\0\0", 2));
  EXPECT_EQ(big->substr(22, 2), "\x01\x02");
  // Two entries put the data at 6 + 2 * 16 = 38, and the second image follows the 33 bytes of the
  // first.
  EXPECT_EQ(le(*big, 6 + 12, 4), 38u);
  EXPECT_EQ(le(*big, 22 + 12, 4), 38u + 33u);

  // The short file has 23 bytes, one fewer than pngSize needs. The GIF one swaps six bytes for
  // six, so IHDR stays at byte 12 and only the signature is wrong.
  struct Case {
    const char* name;
    std::vector<std::string> pngs;
    std::string error;
  } cases[] = {
      {"too large", {pngHead(16, 16), pngHead(257, 257)}, "ico: image 257x257 is larger than 256"},
      {"too wide", {pngHead(300, 16)}, "ico: image 300x16 is larger than 256"},
      {"short", {pngHead(16, 16).substr(0, 23)}, "ico: not a PNG"},
      {"first chunk not IHDR", {pngHead(16, 16, "IDAT")}, "ico: not a PNG"},
      {"no signature", {"GIF89a" + pngHead(16, 16).substr(6)}, "ico: not a PNG"},
      {"none", {}, "ico: need between 1 and 65535 images"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> views(c.pngs.begin(), c.pngs.end());
    auto r = ico(views);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(TrayIcon, EveryAssetIsSquareRgbaOnTransparent) {
  for (const char* glyph : {"dark", "white"}) {
    for (int n : {16, 20, 24, 32, 48}) {
      std::string name = std::string("tray-") + glyph + "-" + std::to_string(n) + ".png";
      SCOPED_TRACE(name);
      auto png = trayAsset(name);
      ASSERT_GE(png.size(), 26u);
      EXPECT_EQ(png[24], 8) << "bit depth";
      EXPECT_EQ(png[25], 6) << "colour type RGBA";
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
      EXPECT_EQ(image.width, static_cast<unsigned>(n));
      EXPECT_EQ(image.height, static_cast<unsigned>(n));
      // Set after the header is read, which fills in the file's own format, and before
      // PNG_IMAGE_SIZE, which depends on it.
      image.format = PNG_FORMAT_RGBA;
      std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
      // Four bytes a pixel with alpha last: for n = 16 the pixel (15, 0) has its alpha at 4 * 15 +
      // 3 = 63.
      auto alpha = [&](int x, int y) { return px[4 * (y * n + x) + 3]; };
      EXPECT_EQ(alpha(0, 0), 0);
      EXPECT_EQ(alpha(n - 1, 0), 0);
      EXPECT_EQ(alpha(0, n - 1), 0);
      EXPECT_EQ(alpha(n - 1, n - 1), 0);
      // The mark itself is drawn: more than a line of pixels at least half covered.
      int drawn = 0;
      for (int i = 0; i < n * n; ++i) drawn += px[4 * i + 3] >= 128;
      EXPECT_GT(drawn, n);
    }
  }
}

TEST(TrayIconDeathTest, MissingAssetStopsTheProgram) {
  // EXPECT_DEATH runs the call in a child process and matches the text against its standard error,
  // so the abort does not end the test run.
  EXPECT_DEATH(trayAsset("tray-blue-16.png"), "tray asset missing: tray-blue-16.png");
}

TEST(TrayIcon, GlyphFollowsTheTheme) {
  // The type stays at its default, which is not kDword, so the text 1 must not count as the number
  // 1.
  RegValue text;
  text.text = "1";
  struct Case {
    const char* name;
    bool key;
    std::optional<RegValue> value;
    std::string shown, glyph;
  } cases[] = {
      {"light", true, RegValue{RegValue::Type::kDword, "", 1}, "", "dark"},
      {"dark", true, RegValue{RegValue::Type::kDword, "", 0}, "dark", "white"},
      {"other number", true, RegValue{RegValue::Type::kDword, "", 2}, "", "white"},
      {"no value", true, std::nullopt, "dark", "white"},
      {"no key before a glyph", false, std::nullopt, "", "white"},
      {"no key after dark", false, std::nullopt, "dark", "dark"},
      {"not a number after dark", true, text, "dark", "dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegistry reg;
    if (c.key) {
      // Writing an unrelated value creates the key, which sets the case of a missing value apart
      // from that of a missing key.
      ASSERT_TRUE(reg.SetValue(Hive::kCurrentUser, View::k64, kKey, "Other", RegValue{}));
    }
    if (c.value) {
      ASSERT_TRUE(reg.SetValue(Hive::kCurrentUser, View::k64, kKey, "SystemUsesLightTheme", *c.value));
    }
    EXPECT_EQ(windowsGlyph(reg, c.shown), c.glyph);
    auto theme = readSystemUsesLightTheme(reg);
    EXPECT_EQ(bool(theme), c.key && (!c.value || c.value->type == RegValue::Type::kDword));
    if (theme) {
      EXPECT_EQ(theme->found, c.value.has_value());
    }
  }
}

// Waits until the re-read task has begun its n-th sleep, i.e. finished the
// tick before it.
void waitSleeps(base::FakeClock& clock, std::size_t n) {
  // Gives up after 2000 waits of 5 ms, about 10 s. The exact comparison below also fails when the
  // task has slept more often than expected.
  for (int i = 0; i < 2000 && clock.Sleeps().size() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock.Sleeps().size(), n);
}

// The callbacks capture this, so a Fixture is declared before the task that uses it and is
// destroyed after it. mu guards built, logs and failures while the task runs.
struct Fixture {
  MemoryRegistry reg;
  base::FakeClock clock;
  platform::Tray tray;
  std::mutex mu;
  std::vector<std::string> built, logs;
  int failures = 0;  // builds still to fail

  void theme(std::uint32_t v) {
    ASSERT_TRUE(reg.SetValue(Hive::kCurrentUser, View::k64, kKey, "SystemUsesLightTheme",
                             RegValue{RegValue::Type::kDword, "", v}));
  }
  TrayIconOptions options() {
    TrayIconOptions o;
    o.registry = &reg;
    o.clock = &clock;
    o.setIcon = [this](std::string b) { tray.SetIcon(std::move(b)); };
    o.build = [this](const std::string& glyph) -> base::Result<std::string> {
      std::lock_guard<std::mutex> l(mu);
      built.push_back(glyph);
      // With failures = 2 the first two builds fail, the third succeeds and the count stays at 0.
      // The glyph is recorded before this line, so failed builds show up in built too.
      if (failures > 0 && failures--) return base::Error("disk on fire");
      return windowsTrayICO(glyph);
    };
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      logs.push_back(line);
    };
    return o;
  }
  std::vector<std::string> builds() {
    std::lock_guard<std::mutex> l(mu);
    return built;
  }
};

TEST(TrayIcon, ReReadEveryThirtySecondsRebuildsOnlyOnChange) {
  Fixture f;
  f.theme(1);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto task = startTrayIcon(ctx, f.options());
  // Set at once, on the caller's thread.
  EXPECT_EQ(f.tray.Icon(), *windowsTrayICO("dark"));
  waitSleeps(f.clock, 1);
  EXPECT_EQ(f.clock.Sleeps()[0], 30s);

  f.theme(0);
  f.clock.Advance(29s);
  // A pause in real time, so that a task woken too early has the chance to change the icon before
  // the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.tray.Icon(), *windowsTrayICO("dark")) << "changed before the tick";
  f.clock.Advance(1s);
  waitSleeps(f.clock, 2);
  EXPECT_EQ(f.tray.Icon(), *windowsTrayICO("white"));

  // Three ticks with the theme unchanged must add no build.
  for (std::size_t n = 3; n <= 5; ++n) {
    f.clock.Advance(30s);
    waitSleeps(f.clock, n);
  }
  EXPECT_THAT(f.builds(), testing::ElementsAre("dark", "white"));

  // A theme that cannot be read keeps the white glyph.
  ASSERT_TRUE(f.reg.SetValue(Hive::kCurrentUser, View::k64, kKey, "SystemUsesLightTheme", RegValue{}));
  f.clock.Advance(30s);
  waitSleeps(f.clock, 6);
  EXPECT_THAT(f.builds(), testing::ElementsAre("dark", "white"));

  ctx->Cancel();
  task.join();
}

// The registry is empty, so the glyph is white from the start. While builds fail shown stays
// empty, so white counts as a change on each tick until the third build succeeds.
TEST(TrayIcon, FailedBuildKeepsTheIconAndIsTriedAgain) {
  Fixture f;
  f.failures = 2;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto task = startTrayIcon(ctx, f.options());
  EXPECT_EQ(f.tray.IconSize(), 0u);
  waitSleeps(f.clock, 1);
  f.clock.Advance(30s);
  waitSleeps(f.clock, 2);
  EXPECT_EQ(f.tray.IconSize(), 0u);
  f.clock.Advance(30s);
  waitSleeps(f.clock, 3);
  EXPECT_EQ(f.tray.Icon(), *windowsTrayICO("white"));
  ctx->Cancel();
  task.join();
  EXPECT_THAT(f.builds(), testing::ElementsAre("white", "white", "white"));
  // Read without mu, which is fine once the task has been joined: nothing else writes logs.
  EXPECT_THAT(f.logs, testing::ElementsAre("tray icon: disk on fire", "tray icon: disk on fire"));
}

}  // namespace
}  // namespace ombix::cmd
