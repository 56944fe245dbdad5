// Putting verified part files in place. install_file moves one; the
// Installer does it for the download phase on a thread of its own: files in
// the order they are handed over, each synced before its rename and its
// folder synced after, so nothing is renamed into place before its bytes are
// on the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/manifest.hpp"
#include "platform/platform.hpp"

namespace tervane {

// Creates dest's parent folders, then renames the part file onto dest,
// replacing what is there ("cannot replace {dest}" on failure).
Status install_file(const std::filesystem::path& part, const std::filesystem::path& dest);

// The "updating {path}" context of every failure of one file.
Error updating(const ManifestFile& file, Error error);

// A verified part file waiting to be installed, still open: it is synced
// through this handle before its rename.
struct Pending {
  const DownloadItem* item = nullptr;
  std::filesystem::path part;
  std::unique_ptr<platform::File> file;  // a stable address: write-back hints name it
  bool event = true;                     // false for a part file that was complete before the run
};

// Installs verified part files on a thread of its own, so that waiting for
// the disk overlaps receiving. Jobs are installed in the order they come;
// each job is one file, or a batch of small files synced together. The
// first failure stops the installer: what was queued after it is closed,
// never installed.
//
// The same thread also starts the write-back of bytes the transfers have
// written (a hint that may block behind other I/O), ahead of any job: the
// hints of a file always come before its own job. Every member may be called
// from any thread.
class Installer {
 public:
  // `progress` is called on the installer's thread after each job, with no
  // lock of the installer held.
  explicit Installer(std::function<void()> progress = {});
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Asks for `length` bytes of `file` from `offset` to be handed to the disk.
  void start_writeback(platform::File* file, uint64_t offset, uint64_t length);
  // Drops the hints for `file` not yet started and waits for one running, so
  // that the file can be closed.
  void forget(const platform::File* file);

  // Queues files to be installed in this order, as one job; waits while two
  // jobs are already queued, so open files never pile up.
  void install(std::vector<Pending> files);
  // Jobs queued or being installed.
  size_t jobs() const;
  // Files installed so far, in the order they came.
  size_t installed() const { return installed_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits until every queued job is done; the first failure, if any.
  Status wait();
  // Counts of the installed files.
  uint64_t files() const;
  uint64_t bytes() const;

 private:
  struct Hint {
    platform::File* file;
    uint64_t offset;
    uint64_t length;
  };

  void run();
  void install_job(std::vector<Pending>& job);

  std::function<void()> progress_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // the thread waits for hints or jobs
  std::condition_variable idle_;  // callers wait for room, a hint, or the end
  std::deque<Hint> hints_;
  std::deque<std::vector<Pending>> jobs_;
  platform::File* hinting_ = nullptr;  // the file of the hint being given
  bool busy_ = false;                  // a job is being installed
  bool stop_ = false;
  std::optional<Error> error_;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
  std::atomic<size_t> installed_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tervane
