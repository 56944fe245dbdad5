// The client check: which selected manifest entries are missing or differ on
// disk. The result is the patch plan.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/patch/manifest.hpp"
#include "core/progress.hpp"

namespace tervane {

// One planned download. `file` refers into the run's Manifest, which outlives
// the plan.
struct DownloadItem {
  std::reference_wrapper<const ManifestFile> file;
  std::filesystem::path dest;
};

// The staging folder's name beneath the client root.
inline constexpr const char* staging_folder_name = ".launcher-patch";

// The entries the mode covers, in manifest order.
std::vector<std::reference_wrapper<const ManifestFile>> select_files(const Manifest& manifest,
                                                                     CheckMode mode);

// True when the file at `path` is a regular file of the entry's size and
// digest. Never fails: every problem counts as a mismatch (a hashing failure
// is logged at WARN).
bool file_matches(const std::filesystem::path& path, const ManifestFile& file);

// Examines each selected entry (polling the cancel flag before each, sending
// Checking after each) and returns the entries that do not match, all in
// manifest order. The files are read and hashed on every hardware thread;
// events and log lines come from the calling thread only.
Result<std::vector<DownloadItem>> build_plan(
    const std::vector<std::reference_wrapper<const ManifestFile>>& selection, const PatchJob& job,
    ProgressSink& sink);

}  // namespace tervane
