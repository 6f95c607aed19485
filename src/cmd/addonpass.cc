/*
 * Decides whether the installer has to run or the lines saved in the preferences will do, and
 * saves what a run gave. A call goes from MenuLines or Addons through the lock file to pass, which
 * runs the installer, works out the restart notes and writes version, pending flag and lines back.
 * The lines outlive the process; the notes stay in memory under mu_. At start-up addonTask makes
 * the first pass and then polls the saved pending flag, while addonsCommand makes a single forced
 * pass.
 */
#include "cmd/addonpass.h"

#include <filesystem>
#include <iostream>

#include "autocad/bundle.h"
#include "base/files.h"
#include "env/env.h"
#include "ombix/version.h"
#include "store/defaultsecrets.h"
#include "store/folders.h"

namespace ombix::cmd {
namespace fs = std::filesystem;

namespace {

std::string programName(const addons::Result& r) {
  if (r.App == "sketchup") return "SketchUp";
  if (r.App == "rhino") return "Rhino";
  if (r.App == "autocad") return "AutoCAD";
  if (r.App == "revit") return "Revit";
  return r.Label;
}

prefs::Addon lineOf(const addons::Result& r) { return {r.App, r.Label, r.Status, r.Message()}; }

}  // namespace

std::vector<prefs::Addon> restartNotes(const std::vector<addons::Result>& results,
                                       const std::function<bool(const std::string& app)>& running) {
  std::vector<prefs::Addon> notes;
  std::vector<std::string> asked;
  for (const auto& r : results) {
    if (r.Status != addons::kInstalled && r.Status != addons::kUpdated) continue;
    if (std::find(asked.begin(), asked.end(), r.App) != asked.end()) continue;
    // Noted before running is called, so each app is asked about once and the first changed result
    // gives the note its label: with 2023 current, 2024 installed and 2025 updated, the note
    // carries "SketchUp 2024".
    asked.push_back(r.App);
    if (running && running(r.App)) {
      notes.push_back({r.App, r.Label, "restart", "Restart " + programName(r) + " to load the new add-on"});
    }
  }
  return notes;
}

void dropLegacyBridge(const std::string& stateDir, const std::string& legacyDir) {
  if (legacyDir.empty()) return;
  // When both names mean the same folder, its bridge.json is the one in use and must stay.
  // Normalising makes "a/./b" equal to "a/b".
  if (base::FsPath(legacyDir).lexically_normal() == base::FsPath(stateDir).lexically_normal()) return;
  // With an error code, remove does not throw for a missing file or a folder that still holds
  // something.
  std::error_code ec;
  fs::remove(base::FsPath(base::JoinPath(legacyDir, "bridge.json")), ec);
  fs::remove(base::FsPath(legacyDir), ec);  // only an empty folder goes
}

base::Result<platform::FileLock> LockAddons(const base::ContextPtr& ctx, const std::string& stateDir) {
  return platform::FileLock::Lock(ctx, base::JoinPath(stateDir, kAddonsLockName), platform::LockMode::kExclusive);
}

AddonPass::AddonPass(std::string stateDir, std::string version)
    : dir_(std::move(stateDir)), version_(std::move(version)) {
  log = [](const std::string& line) { std::cerr << "ombix-app: " << line << "\n" << std::flush; };
  legacyDir = [] { return store::LegacyDir(); };
  autocadRunning = autocad::Running;
}

bool AddonPass::AddonsPending() const {
  auto p = prefs::Load(dir_);
  return p.has_value() && p->AddonsPending;
}

std::vector<prefs::Addon> AddonPass::Addons(const base::ContextPtr& ctx, bool force) {
  // Two passes at once would write the same files through the same
  // temporary names; the second waits for the first. A lock file that cannot
  // be made at all is no reason to leave the add-ins uninstalled.
  auto lock = LockAddons(ctx, dir_);
  if (!lock.has_value()) {
    // Here the wait was ended by ctx, and another pass may still be writing, so nothing runs and
    // the saved lines are returned, or none if the preferences cannot be read.
    if (ctx->IsDone()) return prefs::Load(dir_).value_or(prefs::Prefs{}).Addons;
    log("add-ons: could not take the add-on lock: " + lock.error().Text());
  }
  // The lock lives until this returns and so covers both the load and the update of the
  // preferences inside pass.
  return pass(force);
}

std::vector<prefs::Addon> AddonPass::pass(bool force) {
  const prefs::Prefs saved = prefs::Load(dir_).value_or(prefs::Prefs{});
  // The preferences were loaded after the wait for the lock, so an unforced call that waited sees
  // what the other pass saved and need not repeat it.
  if (!force && saved.AddonsVersion == version_ && !saved.AddonsPending) return saved.Addons;

  const addons::Env computer = env(version_);
  const std::vector<addons::Result> results = addons::Run(computer);
  std::vector<prefs::Addon> lines;
  for (const auto& r : results) {
    lines.push_back(lineOf(r));
    log(lines.back().Message);
  }
  auto notes = restartNotes(results, [&](const std::string& app) {
    if (app == "autocad") return autocadRunning ? autocadRunning() : false;
    return computer.Running ? computer.Running(app) : false;
  });
  for (const auto& n : notes) log(n.Message);
  const bool pending = addons::AnyPending(results);
  // Stricter than not pending: an add-in installed while its program runs gives pending false but
  // a note, so no recheck follows, yet the legacy bridge stays until a later pass has no notes.
  const bool settled = !pending && notes.empty();
  {
    std::lock_guard<std::mutex> l(mu_);
    addonNotes_ = notes;
  }
  (void)prefs::Update(dir_, [&](prefs::Prefs& p) {
    p.AddonsVersion = version_;
    p.AddonsPending = pending;
    p.Addons = lines;
    if (settled) p.LegacyBridge = false;
  });
  if (settled) dropLegacyBridge(dir_, legacyDir ? legacyDir() : std::string());
  return lines;
}

std::vector<prefs::Addon> AddonPass::MenuLines(const base::ContextPtr& ctx, bool force) {
  std::vector<prefs::Addon> lines = Addons(ctx, force);
  // Taken only after Addons has returned, because pass locks mu_ itself and a std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard<std::mutex> l(mu_);
  lines.insert(lines.end(), addonNotes_.begin(), addonNotes_.end());
  return lines;
}

void addonTask(const base::ContextPtr& ctx, AddonPass& pass, bool trial, std::chrono::milliseconds interval,
               const std::function<void(const std::vector<prefs::Addon>&)>& show,
               const std::function<void()>& loginItem) {
  if (trial) return;
  if (!env::Off("ADDONS")) show(pass.MenuLines(ctx, false));
  if (loginItem) loginItem();
  // This loop does not look at the "ADDONS" switch: a pending flag saved earlier still brings a
  // forced pass. With nothing pending, a round only reads the preferences.
  while (!ctx->WaitFor(interval)) {
    if (pass.AddonsPending()) show(pass.MenuLines(ctx, true));
  }
}

void loginItemAtStart(std::string_view version, const selfupdate::State& state, bool loginSet,
                      const std::function<void()>& ensure, const std::function<void(const std::string&)>& log) {
  if (store::keepsOldState(version, state)) {
    log("keeping the login item of " + state.From + " while this version proves itself");
    return;
  }
  if (!loginSet) ensure();
}

base::Status addonsCommand(std::ostream& out) {
  const std::string dir = TRY(store::DefaultDir());
  AddonPass pass(dir, kVersion);
  // Addons, not MenuLines: restart notes reach the log but not out.
  std::vector<prefs::Addon> lines = pass.Addons(base::Context::Background(), true);
  if (lines.empty()) out << "No SketchUp, Rhino, AutoCAD or Revit found for this account on this computer.\n";
  for (const auto& l : lines) out << l.Message << "\n";
  out << std::flush;
  return base::Ok();
}

}  // namespace ombix::cmd
