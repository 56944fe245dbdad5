// A patch run as a whole: run_patch (manifest, check, downloads, in that
// order), the worker thread's body, and spawning that thread.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

// Sends Started, Checking and Downloading (never Finished or Failed) and
// returns the summary or the first error. The run holds an exclusive lock on
// its client folder from its start (or, for a folder that does not exist yet,
// from when it creates it) to its end, released by the system if the process
// dies; a second run on the same folder fails at once with "another check is
// running on {folder}". After a successful run, part files that belong to no
// file of the manifest are deleted.
Result<PatchSummary> run_patch(const PatchJob& job, http::Client& client, ProgressSink& sink);

// The worker thread's body: builds the run's HTTP client (with the job's
// rate limit), runs the patch,
// logs the outcome and sends exactly one Finished or Failed.
void patch_worker(PatchJob job, ProgressSink sink);

// A running check as the interface holds it: the receiving end of its
// events and its cancel flag.
//
// End of life. The receiver going away (the window closing during a run)
// raises the run's cancel flag: the worker stops at its next poll (before
// the next file is checked, before the next read of a download, or when a
// network call in progress returns), keeps what it received in the part file
// for the next run, and replaces no client file with an unverified one; a
// file already verified and being renamed into place is completed. From the
// moment the receiver is gone the worker queues no event and never calls the
// redraw handle again (a redraw request in progress finishes before the
// receiver's destructor returns). It still logs its outcome ("patch
// cancelled: ..."), then drops its sender and ends.
//
// Shutting down cleanly: set `cancel`, keep the receiver and drain it with
// try_receive() while waiting (bounded) for disconnected(), which turns true
// once the worker has logged its outcome and dropped its sender. A worker
// still blocked when the wait gives up is simply left behind; dropping the
// receiver then is safe.
struct PatchRun {
  EventReceiver events;
  CancelFlag cancel;
};

// Starts a detached worker checking `client_root` against the build's default
// manifest URL, signed with the build's keys (or against `manifest_url`,
// signed with `public_keys`; none: unsigned). A refused thread is fatal. The
// run holds an exclusive lock on `client_root` (see run_patch).
PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw);
PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw,
                            std::string manifest_url, std::vector<std::string> public_keys = {});

// The job those start: the build's manifest URL and keys, and the folder of
// kept manifests; the caller may change any field before spawning it.
PatchJob default_job(std::filesystem::path client_root, CheckMode mode);
// Starts a detached worker on `job`, whose cancel flag becomes the run's.
PatchRun spawn_patch_worker(PatchJob job, RedrawHandle redraw);
// The same run on a thread the caller owns and joins once the events are
// disconnected: the command line does, so that nothing of the worker (its
// TLS library's per-thread state included) outlives main.
struct JoinablePatchRun {
  PatchRun run;
  std::thread thread;
};
JoinablePatchRun start_patch_worker(PatchJob job, RedrawHandle redraw);

}  // namespace tervane
