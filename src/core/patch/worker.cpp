#include "core/patch/worker.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "build_info.hpp"
#include "core/log.hpp"
#include "core/patch/check.hpp"
#include "core/patch/download.hpp"
#include "core/patch/free_space.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "core/patch/manifest_store.hpp"
#include "core/patch/signature.hpp"
#include "core/patch/staging.hpp"
#include "platform/platform.hpp"
#include "base/text.hpp"

namespace tervane {

namespace {

namespace fs = std::filesystem;

// The run's hold on its client folder: one run at a time per folder, so two
// runs never write each other's part files. The lock lives on the folder
// itself, leaves nothing behind, and is released by the system if the
// process dies.
class ClientLock {
 public:
  explicit ClientLock(fs::path root) : root_(std::move(root)) {}

  // Takes the lock if the folder exists; a folder that does not exist yet is
  // locked by acquire_created() once the run creates it, before its first
  // write. Fails only when another run holds the folder.
  Status acquire_existing() {
    Result<platform::Entry> entry = platform::inspect(root_);
    if (!entry || entry->kind == platform::Entry::Kind::missing) return {};
    return acquire();
  }

  // Creates the folder if needed and takes the lock, if not held yet.
  // `what` names the path in "cannot create {what}".
  Status acquire_created(const fs::path& what) {
    if (held_) return {};
    if (Status created = platform::create_folders(root_); !created) {
      return fail(staging::folder_creation_error(what, std::move(created.error())));
    }
    return acquire();
  }

 private:
  Status acquire() {
    Result<std::optional<platform::FolderLock>> lock = platform::FolderLock::try_lock(root_);
    if (!lock) {
      // A folder whose file system has no locks can still be patched; only
      // the guard against a second run is missing.
      log::warn(log::Target::patch, fmt::format("cannot lock {}: {}; going on without the lock",
                                                text::escape_for_log(platform::display(root_)), lock.error().chain()));
      held_ = true;  // do not try again
      return {};
    }
    if (!*lock) {
      return fail(fmt::format("another check is running on {}", text::escape_for_log(platform::display(root_))));
    }
    lock_ = std::move(**lock);
    held_ = true;
    return {};
  }

  fs::path root_;
  platform::FolderLock lock_;
  bool held_ = false;
};

// Holds the computer's sleep off while the files arrive, where the system
// lets a program do so; where it does not, the run goes on all the same.
std::optional<platform::SleepBlock> hold_off_sleep() {
  Result<platform::SleepBlock> block = platform::SleepBlock::acquire("Tervane launcher", "Downloading game files");
  if (!block) {
    log::debug(log::Target::patch,
               fmt::format("the computer may sleep during the download: {}", block.error().chain()));
    return std::nullopt;
  }
  log::debug(log::Target::patch, "sleep held off until the download ends");
  return std::move(*block);
}

}  // namespace

Result<PatchSummary> run_patch(const PatchJob& job, http::Client& client, ProgressSink& sink) {
  sink.send(event::Started{});

  ClientLock lock(job.client_root);
  if (Status s = lock.acquire_existing(); !s) return fail(std::move(s.error()));

  std::optional<SignedRelease> release;
  Result<Manifest> fetched = obtain_manifest(job, client, &release);
  if (!fetched) return fail(std::move(fetched.error()));
  // The plan refers into the manifest, so it lives until the run returns.
  const Manifest& manifest = *fetched;
  if (Status s = check_destinations(manifest, job.client_root); !s) return fail(std::move(s.error()));
  const fs::path staging = staging::folder(job.client_root);

  if (release) {
    log::info(log::Target::patch, fmt::format("manifest signed with key {} on {}", key_id_text(release->key_id),
                                              format_utc(release->timestamp)));
    // From now on this client refuses anything signed earlier, also when
    // this run fails later on.
    if (const std::optional<uint64_t> newest = release->record()) {
      if (Status s = lock.acquire_created(staging); !s) return fail(std::move(s.error()));
      if (Status s = staging::prepare(staging); !s) return fail(std::move(s.error()));
      if (Status s = remember_release(job.client_root, *newest); !s) return fail(std::move(s.error()));
    }
  }

  const auto selection = select_files(manifest, job.mode);
  const uint64_t total = selection.size();
  sink.send(event::Checking{0, total});
  Result<std::vector<DownloadItem>> plan = build_plan(selection, job, sink);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->empty()) {
    log::info(log::Target::patch, "client matches the manifest; 0 downloads");
    staging::remove_stale_files(staging, manifest);
    return PatchSummary{total, 0, 0};
  }

  // A plan the disk cannot hold ends the run before any file is requested.
  if (Status s = check_free_space(*plan, job, staging); !s) return fail(std::move(s.error()));

  // The staging folder is the run's first change on disk (unless a signed
  // release was recorded in it above); a client folder that did not exist
  // until now is locked as soon as it does.
  if (Status s = lock.acquire_created(staging); !s) return fail(std::move(s.error()));
  if (Status s = staging::prepare(staging); !s) return fail(std::move(s.error()));

  // Saturates instead of wrapping: the total only scales the progress bar.
  uint64_t total_size = 0;
  for (const DownloadItem& item : *plan) {
    const uint64_t size = item.file.size();
    total_size = size > std::numeric_limits<uint64_t>::max() - total_size ? std::numeric_limits<uint64_t>::max()
                                                                          : total_size + size;
  }

  DownloadPhase phase{*plan, staging, total_size, total, manifest, job};
  if (job.ranges.count > 0) phase.ranges = job.ranges.count;
  if (job.ranges.from > 0) phase.ranged_from = job.ranges.from;
  // Released on return, on the thread that took it.
  const std::optional<platform::SleepBlock> awake = hold_off_sleep();
  Result<PatchSummary> summary = download_all(phase, client, sink);
  if (summary) staging::remove_stale_files(staging, manifest);
  return summary;
}

void patch_worker(PatchJob job, ProgressSink sink) {
  // The client lives inside this lambda, so it is released as soon as the
  // run returns, before the outcome is reported.
  Result<PatchSummary> outcome = [&]() -> Result<PatchSummary> {
    // An allocation that fails anywhere in the run ends it like any error.
    try {
      http::ClientSettings settings = http::default_settings();
      if (job.rate_limit > 0) {
        settings.rate_limit = std::make_shared<http::RateLimit>(job.rate_limit);
        log::info(log::Target::patch, fmt::format("download rate limited to {}/s", text::format_bytes(job.rate_limit)));
      }
      Result<std::unique_ptr<http::Client>> client = http::make_client(settings);
      if (!client) return fail(std::move(client.error()));
      return run_patch(job, **client, sink);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }();

  if (outcome) {
    log::info(log::Target::patch, fmt::format("patch complete: {} files checked, {} downloaded, {} bytes",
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
  return spawn_patch_worker(std::move(client_root), mode, std::move(redraw), build::manifest_url, build_public_keys());
}

PatchRun spawn_patch_worker(std::filesystem::path client_root, CheckMode mode, RedrawHandle redraw,
                            std::string manifest_url, std::vector<std::string> public_keys) {
  PatchJob job = default_job(std::move(client_root), mode);
  job.manifest_url = std::move(manifest_url);
  job.public_keys = std::move(public_keys);
  return spawn_patch_worker(std::move(job), std::move(redraw));
}

PatchJob default_job(std::filesystem::path client_root, CheckMode mode) {
  return PatchJob{
      build::manifest_url, std::move(client_root), mode,
      CancelFlag(),        build_public_keys(),    default_manifest_store_folder().value_or(std::filesystem::path())};
}

JoinablePatchRun start_patch_worker(PatchJob job, RedrawHandle redraw) {
  CancelFlag cancel = job.cancel;
  // The receiver going away (the window closing) cancels the run.
  Channel channel = make_channel(cancel);
  // The window and the command line redraw on these requests; coalescing
  // them keeps a run of many small files from waking them thousands of times
  // a second.
  ProgressSink sink(std::move(channel.sender), std::move(redraw), coalesced_redraw_interval);
  try {
    std::thread thread(patch_worker, std::move(job), std::move(sink));
    return JoinablePatchRun{PatchRun{std::move(channel.receiver), std::move(cancel)}, std::move(thread)};
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

PatchRun spawn_patch_worker(PatchJob job, RedrawHandle redraw) {
  JoinablePatchRun started = start_patch_worker(std::move(job), std::move(redraw));
  started.thread.detach();
  return std::move(started.run);
}

}  // namespace tervane
