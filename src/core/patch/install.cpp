/*
 * Runs one worker thread that takes write-back hints and install jobs from two queues guarded by
 * one mutex. Callers add work and signal work_; the worker signals idle_ whenever a queue slot, a
 * hint or a job is finished, which is what the blocking calls wait for. Disk work and the progress
 * callback run with the mutex released, so callers can keep queueing meanwhile. The first error is
 * kept for good: later jobs are still taken off the queue, but only to close their files.
 */
#include "core/patch/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace tervane {

namespace fs = std::filesystem;

Status install_file(const fs::path& part, const fs::path& dest) {
  if (dest.has_parent_path()) {
    if (Status created = platform::create_folders(dest.parent_path()); !created) return created;
  }
  if (Status s = platform::replace_file(part, dest); !s) {
    return fail(
        std::move(s.error()).wrap(fmt::format("cannot replace {}", text::escape_for_log(platform::display(dest)))));
  }
  return {};
}

Error updating(const ManifestFile& file, Error error) {
  return std::move(error).wrap(fmt::format("updating {}", text::escape_for_log(file.path())));
}

Installer::Installer(std::function<void()> progress) : progress_(std::move(progress)), thread_([this] { run(); }) {}

// The worker returns only once both queues are empty, so destruction finishes the work already
// queued before the join ends.
Installer::~Installer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void Installer::start_writeback(platform::File* file, uint64_t offset, uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    // Contiguous hints for one file become one call.
    if (!hints_.empty() && hints_.back().file == file && hints_.back().offset + hints_.back().length == offset) {
      hints_.back().length += length;
    } else {
      hints_.push_back(Hint{file, offset, length});
    }
  }
  work_.notify_all();
}

void Installer::forget(const platform::File* file) {
  std::unique_lock lock(mutex_);
  std::erase_if(hints_, [&](const Hint& hint) { return hint.file == file; });
  // The worker uses the file with the mutex released, so erasing queued hints is not enough;
  // hinting_ shows the one still running.
  idle_.wait(lock, [&] { return hinting_ != file; });
}

void Installer::install(std::vector<Pending> files) {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.size() < 2; });
  jobs_.push_back(std::move(files));
  lock.unlock();
  work_.notify_all();
}

size_t Installer::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + (busy_ ? 1 : 0);
}

Status Installer::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  if (error_) return fail(*error_);
  return {};
}

uint64_t Installer::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

uint64_t Installer::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void Installer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !hints_.empty() || !jobs_.empty(); });
    // Hints go first because they hold bare file pointers, and a job closes and frees the files it
    // owns.
    if (!hints_.empty()) {
      const Hint hint = hints_.front();
      hints_.pop_front();
      hinting_ = hint.file;
      lock.unlock();
      hint.file->start_writeback(hint.offset, hint.length);
      lock.lock();
      hinting_ = nullptr;
      idle_.notify_all();
      continue;
    }
    if (jobs_.empty()) {
      if (stop_) return;
      continue;
    }
    std::vector<Pending> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop, so wait() cannot find the queue empty and the worker
    // idle while this job is pending.
    busy_ = true;
    const bool skip = error_.has_value();
    idle_.notify_all();  // room for another job
    lock.unlock();
    if (!skip) install_job(job);
    job.clear();  // closes what is still open
    lock.lock();
    busy_ = false;
    idle_.notify_all();
    // busy_ is already false here, so wait() may return before this callback has run.
    if (progress_) {
      lock.unlock();
      progress_();
      lock.lock();
    }
  }
}

// Syncs every file of the job (several at once when there are several),
// renames them in order, syncs their folders, then counts them.
void Installer::install_job(std::vector<Pending>& job) {
  std::optional<Error> failure;
  size_t ready = 0;
  bool all_synced = false;
  if (job.size() > 1) {
    std::vector<platform::File*> files;
    for (Pending& file : job) files.push_back(file.file.get());
    // When it fails, one sync per file finds the file.
    all_synced = platform::sync_together(files).has_value();
  }
  // Stops at the first file that fails, leaving `ready` as the count of files before it; those are
  // still renamed.
  for (; ready < job.size(); ++ready) {
    Pending& file = job[ready];
    Status synced = all_synced ? Status() : file.file->sync();
    if (synced) synced = file.file->close();
    if (!synced) {
      failure = updating(file.item->file, std::move(synced.error()));
      break;
    }
  }
  size_t renamed = 0;
  std::vector<fs::path> folders;
  for (; renamed < ready; ++renamed) {
    const Pending& file = job[renamed];
    if (Status s = install_file(file.part, file.item->dest); !s) {
      // Replaces a sync failure found above, since this file comes earlier. If file 3 fails to
      // sync and file 1 to rename, file 1 is reported.
      failure = updating(file.item->file, std::move(s.error()));
      break;
    }
    const fs::path folder = file.item->dest.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // The renames are complete either way; a folder that cannot be synced
  // only makes them less durable.
  (void)platform::sync_folders(folders);
  uint64_t bytes = 0;
  for (size_t k = 0; k < renamed; ++k) bytes += job[k].item->file.size();
  std::lock_guard lock(mutex_);
  files_ += renamed;
  bytes_ += bytes;
  if (failure) {
    error_ = std::move(*failure);
    failed_.store(true, std::memory_order_release);
  }
  // Raised last, so a thread that sees the new count also sees failed() if this job failed.
  installed_.fetch_add(renamed, std::memory_order_release);
}

}  // namespace tervane
