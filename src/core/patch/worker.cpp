#include "core/patch/worker.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "build_info.hpp"
#include "core/log.hpp"
#include "core/patch/check.hpp"
#include "core/patch/download.hpp"
#include "core/patch/manifest.hpp"

namespace tervane {

Result<PatchSummary> run_patch(const PatchJob& job, http::Client& client, ProgressSink& sink) {
  sink.send(event::Started{});

  Result<Manifest> fetched = fetch_manifest(job, client);
  if (!fetched) return fail(std::move(fetched.error()));
  // The plan refers into the manifest, so it lives until the run returns.
  const Manifest& manifest = *fetched;
  if (Status s = validate_manifest(manifest, job.manifest_url); !s) return fail(std::move(s.error()));
  log::info(log::Target::patch,
            fmt::format("manifest {}: version {}, {} files", job.manifest_url,
                        debug_version(manifest.version), manifest.files.size()));
  if (Status s = require_game_executable(manifest); !s) return fail(std::move(s.error()));

  const auto selection = select_files(manifest, job.mode);
  const uint64_t total = selection.size();
  sink.send(event::Checking{0, total});
  Result<std::vector<DownloadItem>> plan = build_plan(selection, job, sink);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->empty()) {
    log::info(log::Target::patch, "client matches the manifest; 0 downloads");
    return PatchSummary{total, 0, 0};
  }

  // The staging folder is the run's first change on disk.
  const std::filesystem::path staging = job.client_root / staging_folder_name;
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return fail(Error::os(ec).wrap(fmt::format("cannot create {}", staging.string())));

  // Saturates instead of wrapping: the total only scales the progress bar.
  uint64_t total_size = 0;
  for (const DownloadItem& item : *plan) {
    const uint64_t size = item.file.get().size;
    total_size = size > std::numeric_limits<uint64_t>::max() - total_size
                     ? std::numeric_limits<uint64_t>::max()
                     : total_size + size;
  }

  const DownloadPhase phase{*plan, staging, total_size, total, manifest, job};
  return download_all(phase, client, sink);
}

void patch_worker(PatchJob job, ProgressSink sink) {
  // The client lives inside this lambda, so it is released as soon as the
  // run returns, before the outcome is reported.
  Result<PatchSummary> outcome = [&]() -> Result<PatchSummary> {
    Result<std::unique_ptr<http::Client>> client = http::make_client(http::default_settings());
    if (!client) return fail(std::move(client.error()));
    return run_patch(job, **client, sink);
  }();

  if (outcome) {
    log::info(log::Target::patch,
              fmt::format("patch complete: {} files checked, {} downloaded, {} bytes",
                          outcome->checked, outcome->downloaded, outcome->bytes));
    sink.send(event::Finished{});
  } else if (job.cancel.is_set()) {
    // Whatever ended the run after Cancel was pressed is reported as the
    // cancellation; the log keeps the outermost message.
    log::info(log::Target::patch, fmt::format("patch cancelled: {}", outcome.error().message()));
    sink.send(event::Failed{"Cancelled"});
  } else {
    const std::string chain = outcome.error().chain();
    log::error(log::Target::patch, fmt::format("patch failed: {}", chain));
    sink.send(event::Failed{chain});
  }
  // The sink, the job and the worker's reference to the flag are dropped on
  // return, which disconnects the channel from this side.
}

PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw) {
  return spawn_patch_worker(std::move(client_root), mode, std::move(redraw), build::manifest_url);
}

PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw,
                            std::string manifest_url) {
  Channel channel = make_channel();
  CancelFlag cancel;
  PatchJob job{std::move(manifest_url), std::move(client_root), mode, cancel};
  // The window and the command line redraw on these requests; coalescing
  // them keeps a run of many small files from waking them thousands of times
  // a second.
  ProgressSink sink(std::move(channel.sender), std::move(redraw), coalesced_redraw_interval);
  try {
    std::thread(patch_worker, std::move(job), std::move(sink)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return PatchRun{std::move(channel.receiver), std::move(cancel)};
}

}  // namespace tervane
