// The client check: which selected manifest entries are missing or differ on
// disk. The result is the patch plan.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/patch/manifest.hpp"
#include "core/patch/staging.hpp"  // staging_folder_name
#include "core/progress.hpp"

namespace tervane {

// One planned download. `file` refers into the run's Manifest, which outlives
// the plan.
struct DownloadItem {
  ManifestFile file;
  std::filesystem::path dest;
};

// What the client folder makes of the manifest's destinations, before
// anything is written: every entry's destination must fit the system's
// longest path beneath `client_root`, and no two entries may be one file on
// disk through a link the player made inside the client (say "data" leading
// to "mods" while both data/x and mods/x are published: the run would install
// one over the other and report success). Links themselves are fine; the
// error names both entries and the link. Every entry counts, whatever the
// check mode: a file written in one mode can land on an entry of the other.
Status check_destinations(const Manifest& manifest, const std::filesystem::path& client_root);

// The entries the mode covers, in manifest order.
std::vector<ManifestFile> select_files(const Manifest& manifest, CheckMode mode);

// True when the file at `path` is a regular file of the entry's size and
// digest. Never fails: every problem counts as a mismatch (a hashing failure
// is logged at WARN).
bool file_matches(const std::filesystem::path& path, const ManifestFile& file);

// Examines each selected entry (polling the cancel flag before each, sending
// Checking after each) and returns the entries that do not match, all in
// manifest order. The files are read and hashed on every hardware thread;
// events and log lines come from the calling thread only.
Result<std::vector<DownloadItem>> build_plan(const std::vector<ManifestFile>& selection, const PatchJob& job,
                                             ProgressSink& sink);

}  // namespace tervane
