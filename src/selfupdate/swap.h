// The program files of a release: a zip turned into a Plan (which bytes go
// to which program file beside the running program), the plan put in place
// while the old program still runs, taken back again, and the leftovers
// cleared at the next start. Every file operation goes through FS.
//
// Around a target T the names are T.new (staged bytes), T.previous (the file
// it replaced, kept for a roll-back), T.failed (a new file that was taken
// back) and T.old-<nanoseconds> (a file that could not be removed, moved out
// of the way). T itself is never absent once it existed: the previous copy is
// a second name (hard link) of the old file, and the new file is renamed over
// T in one step, so a kill or power cut at any moment leaves a program to
// start. The calls run on one task at a time; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "selfupdate/fs.h"
#include "selfupdate/state.h"
#include "update/fetcher.h"
#include "update/manifest.h"

namespace ombix::selfupdate {

struct File {
  std::string Target;  // full path replaced or created
  std::string Data;
  std::array<std::uint8_t, 32> Sum{};  // SHA-256 of Data
};

struct Plan {
  std::string Version;
  std::vector<File> Files;  // the first is always the running program
};

// Program names: the first of each pair is the program, the second its
// command-line twin.
const std::vector<std::string>& Binaries();        // "ombix-app.exe", "ombix-app-cli.exe"
const std::vector<std::string>& LegacyBinaries();  // "ombix-arvel.exe", "ombix-arvel-cli.exe"
const std::vector<std::string>& OlderBinaries();   // "zorbel.exe", "zorbel-cli.exe"
const std::vector<std::string>& AllBinaries();     // all six in that order

inline constexpr std::uint64_t kMaxProgramFile = 209715200;  // 200 MiB

extern const base::Error ErrInstallerOnly;
extern const base::Error ErrNoHelperInUpdate;

// The plan of the release zip at zipPath for a program running from exe.
base::Result<Plan> PlanFromZip(const std::string& zipPath, const std::string& version, const std::string& exe,
                               const std::string& system);

struct PrepareArgs {
  update::Fetcher Fetch;
  std::string Base;         // the update base address
  std::string Running;      // the running version
  std::string Key;          // the build's 32-byte public key
  std::string PlatformKey;  // "windows-amd64"
  std::string System;       // "windows"
  std::string Exe;          // the running program's path
  std::string Downloads;    // DownloadsDir of the state folder
  // Asked once the release is known to be a zip, before anything is
  // downloaded; its error ends the preparation (a release to pass over).
  std::function<base::Status(const update::Available& release)> Proceed;
};

struct Prepared {
  std::optional<update::Available> Release;  // also set beside ErrInstallerOnly and download errors
  std::optional<selfupdate::Plan> Plan;
  std::optional<base::Error> Err;
};

// Checks for a newer release, asks Proceed, downloads its zip and plans it;
// the download is removed afterwards in every case.
Prepared Prepare(const base::ContextPtr& ctx, const PrepareArgs& args);

// Saves the record of a swap (the "trial" State). Apply calls it once every
// file is staged and its previous copy made, before the first file is
// replaced; its failure leaves every target as it was.
using Recorder = std::function<base::Status(const std::vector<Swapped>& files)>;

// Stages, records and swaps the plan. When a file cannot be put in place the
// swaps made so far are undone and the error returned: the caller then saves
// the record it had before. An empty record leaves the recording out.
base::Result<std::vector<Swapped>> Apply(FS& fs, const Plan* plan, const Recorder& record = {});

// Takes the swapped files back, the running program's file first. Running it
// again after it was cut off finishes it: a target that already is its
// previous file counts as restored. The joined errors of every failed step.
base::Status Rollback(FS& fs, const std::vector<Swapped>& swapped);

// Removes the ".new", ".failed" and ".old-" leftovers of names in dir and
// gives the paths removed. ".previous" files stay for a roll-back.
std::vector<std::string> Cleanup(FS& fs, const std::string& dir, const std::vector<std::string>& names);

// True when path exists and is a plain file, not followed through a link.
bool regularFile(const std::string& path);
// True when path holds exactly file.Data.
bool sameBytes(FS& fs, const std::string& path, const File& file);

// The name of a zip entry as the plan compares it: "\" as "/", the path
// cleaned, a leading "./" dropped.
std::string normaliseEntryName(std::string_view name);

}  // namespace ombix::selfupdate
