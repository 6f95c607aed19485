/*
 * Checks the parts of the helper's start that can be called without running the helper: the end of
 * a second copy, the App's options with the model and material libraries, and the release line.
 * Settings reach the code through a lookup function, env::ScopedLookup or real environment
 * variables, and written files go to a temporary folder. Environment variables and the update
 * channel belong to the whole process, so a test that depends on them sets them first.
 */
#include "cmd/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "platform/environment.h"
#include "platform/knownfolders.h"
#include "cmd/exitcode.h"
#include "cmd/relay.h"
#include "env/env.h"
#include "materials/materials.h"
#include "models/models.h"
#include "prefs/prefs.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::cmd {
namespace {

TEST(LockHeldExit, ThreeOnlyWhenAskedForExactly) {
  // Each pair holds the variable's value (nullopt for unset) and the exit code expected (nullopt
  // for success). The value is compared untrimmed: " 3" with its leading blank ends in success,
  // just as "1" does.
  const std::pair<std::optional<std::string>, std::optional<int>> cases[] = {
      {std::nullopt, std::nullopt}, {"3", 3}, {" 3", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, code] : cases) {
    base::Status st = lockHeldExit([value](const std::string& n) -> std::optional<std::string> {
      if (n == "OMBIX_APP_LOCK_EXIT") return value;
      return std::nullopt;
    });
    if (!code) {
      EXPECT_TRUE(st) << value.value_or("(unset)");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(ExitCodeOf(st.error()), code);
    }
  }
}

TEST(OptionsIn, TheAppGetsThisProgramAndItsFolders) {
  auto root = base::MakeTempDir("cmd-options");
  ASSERT_TRUE(root);
  // optionsIn is given only the state folder, so the export and legacy folders can be steered only
  // through these variables.
  platform::SetEnv("LOCALAPPDATA", *root + "/Local");
  platform::SetEnv("USERPROFILE", *root + "/home");
  platform::SetEnv("XDG_DOCUMENTS_DIR", *root + "/home/Documents");
  std::string dir = *root + "/Local/Ombix App";

  app::Options o = optionsIn(dir);
  EXPECT_EQ(o.RelayURL, builtInRelayURL());
  EXPECT_EQ(o.Version, "0.9.21");
  EXPECT_EQ(o.Platform, "windows");
  EXPECT_EQ(o.StateDir, dir);
  EXPECT_TRUE(o.Secrets);
  // The user's Documents folder: the known folder on Windows, the one set
  // above elsewhere.
  EXPECT_EQ(o.ExportDir, platform::DocumentsDir() + "/Ombix App/exports");
  EXPECT_EQ(o.Port, 0);
  EXPECT_FALSE(o.Asker);
  ASSERT_TRUE(o.RelayURLFunc);
  {
    env::ScopedLookup relay([](const std::string& n) -> std::optional<std::string> {
      if (n == "OMBIX_APP_RELAY") return "ws://127.0.0.1:1/cad-relay/ws";
      return std::nullopt;
    });
    EXPECT_EQ(o.RelayURLFunc(), "ws://127.0.0.1:1/cad-relay/ws");  // asked at every dial
  }

  // The legacy folder gets the bridge file only while the preferences say so.
  ASSERT_TRUE(o.LegacyBridgeDir);
  // LegacyBridgeDir reads the preferences at each call. The same o gives an empty path first, the
  // legacy folder once the preference is stored, and an empty path again when helper.json can no
  // longer be parsed.
  EXPECT_EQ(o.LegacyBridgeDir(), "");
  ASSERT_TRUE(prefs::Update(dir, [](prefs::Prefs& p) { p.LegacyBridge = true; }));
  EXPECT_EQ(o.LegacyBridgeDir(), *root + "/Local/Ombix Arvel");
  ASSERT_TRUE(base::WritePrivate(dir + "/helper.json", "damaged"));
  EXPECT_EQ(o.LegacyBridgeDir(), "");

  platform::UnsetEnv("LOCALAPPDATA");
  platform::UnsetEnv("USERPROFILE");
  platform::UnsetEnv("XDG_DOCUMENTS_DIR");
  std::filesystem::remove_all(*root);
}

TEST(OptionsIn, TheLibrariesLieUnderTheRelaysBaseWithTheKeyGiven) {
  // A key of 32 bytes in Base64; a build without one has no libraries.
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  env::ScopedLookup relay([](const std::string& n) -> std::optional<std::string> {
    if (n == "OMBIX_APP_RELAY") return "wss://relay.example/cad-relay/ws";
    return std::nullopt;
  });
  // The cast from the App's interface gives access to Base and Dir. Base is derived from the relay
  // address: wss becomes https, and the last segment "ws" gives way to "models/" or "materials/".
  auto m = std::dynamic_pointer_cast<models::Cache>(modelCache("/state", key));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Base, "https://relay.example/cad-relay/models/");
  EXPECT_EQ(m->Dir, "/state/models");
  EXPECT_EQ(m->IndexPath(), "/state/models/index.json");
  auto t = std::dynamic_pointer_cast<materials::Cache>(materialCache("/state", key));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Base, "https://relay.example/cad-relay/materials/");
  EXPECT_EQ(t->Dir, "/state/materials");
  EXPECT_FALSE(modelCache("/state", ""));
  EXPECT_FALSE(materialCache("/state", ""));
  // optionsIn uses the build's own key, so missing libraries can be expected only in a build where
  // that key is empty.
  if (update::updateKey().empty()) {
    EXPECT_FALSE(optionsIn("/state").Models);
    EXPECT_FALSE(optionsIn("/state").Materials);
  }
  // Reaching a plain-HTTP address is refused.
  EXPECT_FALSE(m->Fetch(base::Context::Background(), "http://127.0.0.1:1/models/models.json").has_value());
}

TEST(OptionsIn, EachLibraryHasItsOwnSwitch) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // Each round turns one library off, with "Off" in mixed case. Comparing two bools checks both
  // directions: for the MODELS name modelCache must be null and materialCache must not be.
  for (const char* off : {"OMBIX_APP_MODELS", "OMBIX_CAD_MATERIALS"}) {
    env::ScopedLookup lookup([off](const std::string& n) -> std::optional<std::string> {
      if (n == off) return "Off";
      return std::nullopt;
    });
    EXPECT_EQ(modelCache("/state", key) == nullptr, std::string(off).ends_with("MODELS")) << off;
    EXPECT_EQ(materialCache("/state", key) == nullptr, std::string(off).ends_with("MATERIALS")) << off;
  }
}

TEST(ReleaseLine, AChangeIsKeptAndLoggedOnce) {
  auto dir = base::MakeTempDir("cmd-channel");
  ASSERT_TRUE(dir);
  // The channel is shared by the process; clearing it makes the first "beta" below count as a
  // change.
  update::SetChannel("");
  auto channel = releaseLine(*dir);
  // Each log entry ends in a newline, so counting newlines counts entries; a log not yet written
  // counts as 0.
  auto logLines = [&] {
    auto text = base::ReadFile(*dir + "/update.log");
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  };

  channel("beta");
  EXPECT_EQ(update::CurrentChannel(), "beta");
  EXPECT_EQ(prefs::Load(*dir)->Channel, "beta");
  EXPECT_EQ(logLines(), 1);
  EXPECT_THAT(base::ReadFile(*dir + "/update.log").value_or(""),
              ::testing::EndsWith("] release line: beta\n"));

  channel("beta");
  EXPECT_EQ(logLines(), 1) << "the same line again changes nothing";

  channel("stable");
  EXPECT_EQ(update::CurrentChannel(), "");
  EXPECT_EQ(prefs::Load(*dir)->Channel, "");
  // The stable line leaves no channel key in the file. The fallback text "channel" makes a missing
  // file fail this check instead of passing it.
  EXPECT_THAT(base::ReadFile(*dir + "/helper.json").value_or("channel"),
              ::testing::Not(::testing::HasSubstr("channel")));
  EXPECT_THAT(base::ReadFile(*dir + "/update.log").value_or(""),
              ::testing::EndsWith("] release line: stable\n"));
  channel("Beta");  // not exactly "beta": stable, which it already is
  EXPECT_EQ(logLines(), 2);
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ombix::cmd
