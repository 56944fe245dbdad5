// The download phase: fetch each planned file into the staging folder
// (resuming a part file), verify its size and SHA-256, and rename it onto its
// destination. A destination is only ever replaced by a verified file.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/job.hpp"
#include "core/patch/manifest.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

// Creates dest's parent folders, then renames the part file onto dest,
// replacing what is there ("cannot replace {dest}" on failure).
Status install_file(const std::filesystem::path& part, const std::filesystem::path& dest);

// Makes `staging` a real folder of its own: created when missing (with its
// parents); a link, a file or anything else in its place is removed first, so
// part files never land outside the client. "cannot create {staging}" when
// that fails.
Status prepare_staging_folder(const std::filesystem::path& staging);

// After a successful run: deletes the part files in `staging` that belong to
// no file of `manifest` (a release that is no longer published), then the
// folder itself when it is left empty. Other files, and a staging folder that
// is not a real folder, are left alone; failures are ignored.
void remove_stale_part_files(const std::filesystem::path& staging, const Manifest& manifest);

struct DownloadPhase {
  const std::vector<DownloadItem>& plan;
  std::filesystem::path staging;  // client_root / ".launcher-patch", already created
  uint64_t total = 0;             // sum of the planned sizes
  uint64_t checked = 0;           // the check's total, passed into the summary
  const Manifest& manifest;
  const PatchJob& job;
};

// Downloads the plan in order and returns the run's summary; the first error
// ends the phase, leaving the part files for the next run. Each file is
// hashed as it arrives; no file is renamed into place before its bytes are on
// the disk. Verified files are installed (synced, renamed in plan order, their
// folders synced) on a thread of their own while the next files arrive; files
// under 1 MiB in batches, their bytes synced together. A failure to install a
// file may therefore come after later files were fetched: those stay part
// files (verified, or a prefix), which the next run installs or resumes. The
// Downloading events come in the order and number of a one-by-one install.
Result<PatchSummary> download_all(const DownloadPhase& phase, http::Client& client,
                                  ProgressSink& sink);

}  // namespace tervane
