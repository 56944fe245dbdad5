// A patch run as a whole: run_patch (manifest, check, downloads, in that
// order), the worker thread's body, and spawning that thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/patch/job.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

// Sends Started, Checking and Downloading (never Finished or Failed) and
// returns the summary or the first error.
Result<PatchSummary> run_patch(const PatchJob& job, http::Client& client, ProgressSink& sink);

// The worker thread's body: builds the run's HTTP client, runs the patch,
// logs the outcome and sends exactly one Finished or Failed.
void patch_worker(PatchJob job, ProgressSink sink);

struct PatchRun {
  EventReceiver events;
  CancelFlag cancel;
};

// Starts a detached worker checking `client_root` against the build's default
// manifest URL (or `manifest_url`). A refused thread is fatal.
PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw);
PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw,
                            std::string manifest_url);

}  // namespace tervane
