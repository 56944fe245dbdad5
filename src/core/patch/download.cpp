#include "core/patch/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

// A download streams through one read buffer of this size (one for the whole
// phase), and progress is reported once per this many bytes received.
constexpr size_t read_buffer_size = 1024 * 1024;
constexpr uint64_t report_interval = 1024 * 1024;
// The write buffer in front of the part file.
constexpr size_t write_buffer_size = 8192;
// While a file arrives, every this many bytes written are handed to the disk
// at once, so that the sync before its install has only the tail to wait for.
constexpr uint64_t writeback_step = 8 * 1024 * 1024;
// Files smaller than the report interval (they send no event while they
// arrive) are installed in batches: several verified part files, one wait
// for all of their bytes to reach the disk, then the renames and one sync per
// folder. A batch holds at most this many files and bytes.
constexpr uint64_t batch_file_limit = report_interval;
constexpr size_t batch_max_files = 256;
constexpr uint64_t batch_max_bytes = 32 * 1024 * 1024;

// The hash of the file being received, computed as its bytes arrive, on a
// thread of its own for large files: the receiving thread reads into a small
// ring of buffers, writes each to the part file and hands it over, and waits
// only when every buffer of the ring is still being hashed. Hashing then
// overlaps receiving and writing, on another core. Small files are hashed on
// the receiving thread (a hand-over costs more than their hash).
class HashPipeline {
 public:
  static constexpr size_t ring = 4;

  HashPipeline() {
    for (auto& buffer : buffers_) buffer.resize(read_buffer_size);
    thread_ = std::thread([this] { run(); });
  }
  ~HashPipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The next buffer to receive into, once the hasher is done with it.
  std::span<std::byte> buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ < ring; });
    return buffers_[(first_ + queued_) % ring];
  }
  // Hands over the first `n` bytes of the buffer buffer() returned last.
  void submit(size_t n) {
    {
      std::lock_guard lock(mutex_);
      sizes_[(first_ + queued_) % ring] = n;
      ++queued_;
    }
    changed_.notify_all();
  }
  // Hashes `data` on this thread, after everything handed over before.
  void update(std::span<const std::byte> data) {
    wait_idle();
    hasher_.update(data);
  }
  // The digest of everything fed since the last finish() or restart().
  std::string finish() {
    wait_idle();
    std::string digest = std::move(hasher_).finalize();
    hasher_ = Sha256();
    return digest;
  }
  void restart() {
    wait_idle();
    hasher_ = Sha256();
  }

 private:
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ == 0; });
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || queued_ > 0; });
      if (stop_) return;
      const size_t slot = first_;
      const size_t n = sizes_[slot];
      lock.unlock();
      hasher_.update(std::span<const std::byte>(buffers_[slot]).first(n));
      lock.lock();
      first_ = (first_ + 1) % ring;
      --queued_;
      changed_.notify_all();
    }
  }

  std::array<std::vector<std::byte>, ring> buffers_;
  std::array<size_t, ring> sizes_{};
  Sha256 hasher_;  // used by the thread while anything is queued, else by the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t first_ = 0;   // the oldest queued buffer
  size_t queued_ = 0;  // buffers handed over and not yet hashed
  bool stop_ = false;
  std::thread thread_;
};

// A verified part file waiting to be installed, still open.
struct Pending {
  const DownloadItem* item;
  fs::path part;
  std::unique_ptr<platform::File> file;  // a stable address: write-back hints name it
  uint64_t done;  // the phase's done count once this file was accounted for
  bool event;     // false for a part file that was complete before the run
};

// The "updating {path}" context of every failure of one file.
Error updating(const ManifestFile& file, Error error) {
  return std::move(error).wrap(fmt::format("updating {}", text::escape_for_log(file.path)));
}

// Installs verified part files on a thread of its own, so that waiting for
// a file's bytes to reach the disk overlaps receiving the next one. Jobs are
// installed in the order they come; each job is one file, or a batch of
// small files synced together. A file is synced before it is renamed into
// place, and its folder after. The first failure stops the installer: what
// was queued after it is closed, never installed.
//
// The same thread also starts the write-back of bytes the receiving thread
// has written (a hint that may block behind other I/O), ahead of any job:
// the hints of a file always come before its own job.
class Installer {
 public:
  Installer() : thread_([this] { run(); }) {}
  ~Installer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Asks for `length` bytes of `file` from `offset` to be handed to the disk.
  void start_writeback(platform::File* file, uint64_t offset, uint64_t length) {
    {
      std::lock_guard lock(mutex_);
      // Contiguous hints for one file become one call.
      if (!hints_.empty() && hints_.back().file == file &&
          hints_.back().offset + hints_.back().length == offset) {
        hints_.back().length += length;
      } else {
        hints_.push_back(Hint{file, offset, length});
      }
    }
    work_.notify_all();
  }
  // Drops the hints for `file` not yet started and waits for one running, so
  // that the file can be closed.
  void forget(const platform::File* file) {
    std::unique_lock lock(mutex_);
    std::erase_if(hints_, [&](const Hint& hint) { return hint.file == file; });
    idle_.wait(lock, [&] { return hinting_ != file; });
  }

  // Queues files to be installed in this order, as one job; waits while two
  // jobs are already queued, so open files never pile up.
  void install(std::vector<Pending> files) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.size() < 2; });
    submitted_ += files.size();
    jobs_.push_back(std::move(files));
    lock.unlock();
    work_.notify_all();
  }
  // Whether a queued file, not yet renamed, is in this part file.
  bool holds(const fs::path& part) {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
      for (const Pending& file : job) {
        if (file.part == part) return true;
      }
    }
    return current_.contains(part);
  }
  // Files handed to install() so far.
  size_t submitted() const { return submitted_; }
  // Files installed so far, in the order they came.
  size_t installed() const { return installed_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits until every queued job is done; the first failure, if any.
  Status wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    if (error_) return fail(*error_);
    return {};
  }
  // Counts of the installed files.
  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Hint {
    platform::File* file;
    uint64_t offset;
    uint64_t length;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !hints_.empty() || !jobs_.empty(); });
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
      busy_ = true;
      for (const Pending& file : job) current_.insert(file.part);
      const bool skip = error_.has_value();
      idle_.notify_all();  // room for another job
      lock.unlock();
      if (!skip) install_job(job);
      job.clear();  // closes what is still open
      lock.lock();
      current_.clear();
      busy_ = false;
      idle_.notify_all();
    }
  }

  // Syncs every file of the job (one wait for all when there are several),
  // renames them in order, syncs their folders once, then counts them.
  void install_job(std::vector<Pending>& job) {
    std::optional<Error> failure;
    size_t ready = 0;
    bool all_synced = false;
    if (job.size() > 1) {
      std::vector<platform::File*> files;
      for (Pending& file : job) files.push_back(file.file.get());
      // When it fails, one sync per file finds the file.
      all_synced = platform::sync_together(files).has_value();
    }
    for (; ready < job.size(); ++ready) {
      Pending& file = job[ready];
      Status synced = all_synced ? Status() : file.file->sync();
      if (synced) synced = file.file->close();
      if (!synced) {
        failure = updating(file.item->file.get(), std::move(synced.error()));
        break;
      }
    }
    size_t renamed = 0;
    std::vector<fs::path> folders;
    for (; renamed < ready; ++renamed) {
      const Pending& file = job[renamed];
      if (Status s = install_file(file.part, file.item->dest); !s) {
        failure = updating(file.item->file.get(), std::move(s.error()));
        break;
      }
      const fs::path folder = file.item->dest.parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // The renames are complete either way; a folder that cannot be synced
    // only makes them less durable.
    (void)platform::sync_folders(folders);
    uint64_t bytes = 0;
    for (size_t k = 0; k < renamed; ++k) bytes += job[k].item->file.get().size;
    std::lock_guard lock(mutex_);
    files_ += renamed;
    bytes_ += bytes;
    if (failure) {
      error_ = std::move(*failure);
      failed_.store(true, std::memory_order_release);
    }
    installed_.fetch_add(renamed, std::memory_order_release);
  }

  std::mutex mutex_;
  std::condition_variable work_;  // the thread waits for hints or jobs
  std::condition_variable idle_;  // callers wait for room, a hint, or the end
  std::deque<Hint> hints_;
  std::deque<std::vector<Pending>> jobs_;
  std::set<fs::path> current_;  // part files of the job being installed
  platform::File* hinting_ = nullptr;  // the file of the hint being given
  bool busy_ = false;                  // a job is being installed
  bool stop_ = false;
  std::optional<Error> error_;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
  size_t submitted_ = 0;  // only the caller's thread
  std::atomic<size_t> installed_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// The Downloading events of the phase, in the order a strictly sequential
// install would send them: an event may go out only once every file queued
// for install before it was made is in place. Events made while earlier
// files are still being installed wait here, on the receiving thread; when an
// install fails, the events after it are never sent.
class OrderedEvents {
 public:
  OrderedEvents(ProgressSink& sink, const Installer& installer) : sink_(sink), installer_(installer) {}

  // An event that needs the first `installed` queued files in place.
  void send(size_t installed, event::Downloading event) {
    waiting_.emplace_back(installed, std::move(event));
    pump();
  }
  // An event for a file during its transfer, after everything queued so far.
  void send(event::Downloading event) { send(installer_.submitted(), std::move(event)); }
  // Sends what may go out now.
  void pump() {
    if (waiting_.empty()) return;
    const size_t installed = installer_.installed();
    while (!waiting_.empty() && waiting_.front().first <= installed) {
      sink_.send(std::move(waiting_.front().second));
      waiting_.pop_front();
    }
  }

 private:
  ProgressSink& sink_;
  const Installer& installer_;
  std::deque<std::pair<size_t, event::Downloading>> waiting_;
};

// Verified small files collected on the receiving thread, then handed to
// the installer together.
class InstallBatch {
 public:
  InstallBatch(Installer& installer, OrderedEvents& events, uint64_t total)
      : installer_(installer), events_(events), total_(total) {}
  // Files never handed over are closed here, after any write-back hint
  // given for them.
  ~InstallBatch() {
    for (const Pending& item : items_) installer_.forget(item.file.get());
  }
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;

  // Whether a file of the batch is still in this part file.
  bool holds(const fs::path& part) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Pending& item) { return item.part == part; });
  }

  // Adds a file; hands the batch over once it is full.
  void add(Pending item) {
    bytes_ += item.item->file.get().size;
    items_.push_back(std::move(item));
    if (items_.size() >= batch_max_files || bytes_ >= batch_max_bytes) submit();
  }

  // Hands every file of the batch to the installer, each with its event.
  void submit() {
    if (items_.empty()) return;
    const size_t first = installer_.submitted();
    for (size_t k = 0; k < items_.size(); ++k) {
      const Pending& item = items_[k];
      if (item.event) {
        events_.send(first + k + 1, event::Downloading{item.item->file.get().path, item.done, total_});
      }
    }
    installer_.install(std::move(items_));
    items_.clear();
    bytes_ = 0;
  }

 private:
  Installer& installer_;
  OrderedEvents& events_;
  uint64_t total_;
  std::vector<Pending> items_;
  uint64_t bytes_ = 0;
};

// A part file open for writing, with a small write buffer in front of it.
// What it holds is hashed as it goes (by the caller, through a
// HashPipeline): the digest is ready when the last byte is written, and
// nothing is read back after the transfer. Chunks at least as
// large as the buffer go straight to the file, so a 1 MiB read costs one
// write call and no copy. The file is only ever a plain file of its own:
// created fresh, or opened for appending without following a link. Every
// few mebibytes written are handed to the disk by the installer's thread.
class PartWriter {
 public:
  explicit PartWriter(Installer& installer) : installer_(installer) {}
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Creates the file from zero; whatever was at the path is removed first.
  Status create(const fs::path& path) {
    Result<platform::File> file = platform::File::create(path);
    if (!file) return fail(std::move(file.error()));
    file_ = std::make_unique<platform::File>(std::move(*file));
    return {};
  }

  // Opens the existing part file to append to it; it must still hold exactly
  // `offset` bytes, the length the request resumed from. Those bytes are
  // hashed first, read through this very handle, so the digest covers the
  // file that is appended to, whatever has appeared at its path meanwhile.
  Status open_at(const fs::path& path, uint64_t offset, HashPipeline& hash) {
    Result<platform::File> file = platform::File::open_append(path);
    if (!file) return fail(std::move(file.error()));
    Result<uint64_t> length = file->size();
    if (!length) return fail(std::move(length.error()));
    uint64_t hashed = 0;
    if (*length == offset) {
      for (;;) {
        const std::span<std::byte> buffer = hash.buffer();
        Result<size_t> n = file->read(buffer);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        hash.submit(*n);
        hashed += *n;
      }
    }
    if (*length != offset || hashed != offset) {
      return fail(fmt::format("{} changed from {} to {} bytes during the request", text::escape_for_log(platform::display(path)), offset,
                              *length != offset ? *length : hashed));
    }
    file_ = std::make_unique<platform::File>(std::move(*file));
    written_ = offset;
    writeback_from_ = offset;
    return {};
  }

  Status append(std::span<const std::byte> data) {
    if (buffered_ + data.size() > write_buffer_size) {
      if (Status s = flush(); !s) return s;
    }
    if (data.size() >= write_buffer_size) return write_out(data);
    std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
    buffered_ += data.size();
    return {};
  }

  Status flush() {
    if (buffered_ == 0) return {};
    const size_t n = buffered_;
    buffered_ = 0;
    return write_out(std::span<const std::byte>(buffer_.data(), n));
  }

  // Flushes and closes; a failure of either is an error.
  Status close() {
    if (!file_) return {};
    Status flushed = flush();
    installer_.forget(file_.get());
    Status closed = file_->close();
    file_.reset();
    if (!flushed) return flushed;
    return closed;
  }

  // Flushes the write buffer; the writer takes no more bytes after this.
  Status finish() { return flush(); }

  // After finish(): the open file, for the installer, which syncs it. Hints
  // already given for it come before its install.
  std::unique_ptr<platform::File> release() { return std::move(file_); }

  // Keeps what can be kept on an error path: flushes and closes, ignoring
  // failures.
  void close_quietly() {
    if (!file_) return;
    (void)flush();
    installer_.forget(file_.get());
    (void)file_->close();
    file_.reset();
  }

 private:
  Status write_out(std::span<const std::byte> data) {
    if (Status s = file_->write(data); !s) return s;
    written_ += data.size();
    if (written_ - writeback_from_ >= writeback_step) {
      installer_.start_writeback(file_.get(), writeback_from_, written_ - writeback_from_);
      writeback_from_ = written_;
    }
    return {};
  }

  Installer& installer_;
  std::unique_ptr<platform::File> file_;
  uint64_t written_ = 0;         // bytes the file holds, write buffer excluded
  uint64_t writeback_from_ = 0;  // written bytes not yet handed to the disk start here
  size_t buffered_ = 0;
  std::array<std::byte, write_buffer_size> buffer_{};
};


// Deletes a part file whose content can no longer be trusted, so that the next
// run starts that file from zero. A failure to delete changes nothing more.
void discard(const fs::path& part) { (void)platform::remove_entry(part); }

// Checks that a 206 answer carries the bytes asked for: they must start at
// `offset` and belong to a file of the expected size. Appending anything else
// would splice unrelated bytes into the part file.
Status check_content_range(const http::HttpBody& body, uint64_t offset, uint64_t size) {
  if (!body.content_range) {
    return fail(fmt::format("server answered 206 without a valid Content-Range for a request from {}",
                            offset));
  }
  const http::ContentRange& range = *body.content_range;
  if (range.first != offset) {
    return fail(
        fmt::format("server answered bytes {}- for a request from {}", range.first, offset));
  }
  if (range.complete_length && *range.complete_length != size) {
    return fail(fmt::format("server answered a file of {} bytes, expected {}",
                            *range.complete_length, size));
  }
  return {};
}

// True when an http_get error is the server's answer with this status: its
// innermost message is "HTTP status {status}", maybe followed by the reason.
bool answered_status(const Error& error, long status) {
  const std::string& text = error.root_cause().message();
  const std::string expected = fmt::format("HTTP status {}", status);
  return text == expected || text.starts_with(expected + " ");
}

// The part file, open, when it has the expected size and holds the expected
// content; nullopt otherwise. It is read only when it is a plain file of its
// own, and never through a link.
std::optional<platform::File> complete_part(const fs::path& part, const ManifestFile& file,
                                            std::span<std::byte> scratch) {
  Result<platform::File> opened = platform::File::open_append(part);
  if (!opened) return std::nullopt;
  Result<uint64_t> length = opened->size();
  if (!length || *length != file.size) return std::nullopt;
  Sha256 hasher;
  for (;;) {
    Result<size_t> n = opened->read(scratch);
    if (!n) {
      log::warn(log::Target::patch,
                fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(part)), n.error().message()));
      return std::nullopt;
    }
    if (*n == 0) break;
    hasher.update(scratch.first(*n));
  }
  if (std::move(hasher).finalize() != file.sha256) return std::nullopt;
  return std::move(*opened);
}

// One file of the plan: fetched (or taken from a complete part file) and
// verified, and returned open for the installer. A transfer ends early when
// an install queued before it has failed; the caller reports that failure.
Result<Pending> download_file(const DownloadItem& item, const std::string& url, const DownloadPhase& phase,
                              http::Client& client, OrderedEvents& events, Installer& installer,
                              uint64_t& done, std::span<std::byte> scratch, HashPipeline& hash,
                              bool revalidate = false) {
  const ManifestFile& file = item.file.get();
  const uint64_t done_at_start = done;
  log::info(log::Target::patch,
            fmt::format("downloading {} ({} bytes) from {}", text::escape_for_log(file.path), file.size,
                        text::escape_for_log(url)));

  // The part file's name comes from the digest; a validated manifest only has
  // hex digests, and anything else must never become a path.
  if (!text::is_lowercase_hex_digest(file.sha256)) {
    return fail(fmt::format("sha256 {} is not 64 lowercase hex characters", text::escape_for_log(file.sha256)));
  }
  const fs::path part = phase.staging / (file.sha256 + ".part");

  // Resume only from a plain file of our own: anything else at the part
  // file's path (a link to a file elsewhere, a file with other links, a FIFO)
  // is removed unread and the file starts from zero, so nothing is ever
  // written through it.
  uint64_t offset = 0;
  if (Result<platform::Entry> entry = platform::inspect(part); entry) {
    if (entry->kind == platform::Entry::Kind::plain_file) {
      if (entry->size <= file.size) offset = entry->size;
    } else if (entry->kind != platform::Entry::Kind::missing) {
      (void)platform::remove_entry(part);  // what is left is replaced when the file is created
    }
  }

  // A part file that is already complete and correct needs no request. It
  // is synced before its install like any other: the run that wrote it may
  // have ended before it did.
  if (offset == file.size) {
    if (std::optional<platform::File> ready = complete_part(part, file, scratch)) {
      done += offset;
      return Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), done, false};
    }
    offset = 0;
  }

  Result<http::HttpBody> response = http::http_get(client, url, offset, phase.job.cancel, {.revalidate = revalidate});
  if (!response) {
    // The part file does not fit the file the server has (it is longer, or
    // the file changed): start from zero next time rather than fail the same
    // way on every run.
    if (offset > 0 && answered_status(response.error(), 416)) discard(part);
    return fail(std::move(response.error()));
  }
  http::HttpBody& body = *response;
  // Only a 2xx answer carries the file. Anything else that came through (a
  // 304, a redirect without a place to go) is no body to write: the part file
  // stays as it is for the next run.
  if (body.status < 200 || body.status > 299) {
    return fail(Error(fmt::format("bad status from {}", text::escape_for_log(url)),
                      Error(body.reason.empty() ? fmt::format("HTTP status {}", body.status)
                                                : fmt::format("HTTP status {} {}", body.status,
                                                              text::escape_for_log(body.reason)))));
  }

  if (body.partial) {
    if (Status s = check_content_range(body, offset, file.size); !s) {
      discard(part);
      return fail(std::move(s.error()));
    }
  }

  hash.restart();
  PartWriter writer(installer);
  if (body.partial && offset > 0) {
    log::info(log::Target::patch, fmt::format("resuming {} at {} bytes", text::escape_for_log(file.path), offset));
    if (Status s = writer.open_at(part, offset, hash); !s) return fail(std::move(s.error()));
  } else {
    // A full body (a server may ignore the Range header) restarts the file.
    offset = 0;
    if (Status s = writer.create(part); !s) return fail(std::move(s.error()));
  }
  uint64_t part_len = offset;
  uint64_t since_report = 0;
  // A small file is hashed on this thread: a hand-over costs more.
  const bool hashed_here = file.size < batch_file_limit;
  done += offset;

  Status received = [&]() -> Status {
    for (;;) {
      if (phase.job.cancel.is_set()) return fail("cancelled");
      if (installer.failed()) return fail("an earlier file could not be installed");
      events.pump();
      const std::span<std::byte> chunk = hash.buffer();
      Result<size_t> n = body.reader->read(chunk);
      if (!n) return fail(std::move(n.error()).wrap("connection dropped"));
      if (*n == 0) return {};
      // Never write past the expected size: a server that sends more would
      // otherwise grow the part file without bound.
      const uint64_t room = file.size - part_len;
      const bool too_long = *n > room;
      const size_t take = too_long ? static_cast<size_t>(room) : *n;
      if (take > 0) {
        if (Status s = writer.append(chunk.first(take)); !s) return s;
        if (hashed_here) {
          hash.update(chunk.first(take));
        } else {
          hash.submit(take);
        }
      }
      part_len += take;
      done += take;
      since_report += take;
      if (too_long) return fail(fmt::format("got more than {} bytes", file.size));
      if (since_report >= report_interval) {
        events.send(event::Downloading{file.path, done, phase.total});
        since_report = 0;
      }
    }
  }();
  if (!received) {
    // Keep every byte received for the next run.
    writer.close_quietly();
    return fail(std::move(received.error()));
  }
  if (part_len != file.size) {
    if (Status s = writer.close(); !s) return fail(std::move(s.error()));
    return fail(fmt::format("got {} of {} bytes", part_len, file.size));
  }

  if (Status s = writer.finish(); !s) return fail(std::move(s.error()));
  const std::string digest = hash.finish();
  if (digest != file.sha256) {
    writer.close_quietly();
    discard(part);
    // A cache on the way may hold an older copy of a file that changed at the
    // same URL: the file is asked for once more, past every cache.
    if (body.via_cache && !revalidate) {
      log::info(log::Target::patch, fmt::format("{} came through a cache and does not match its digest; requesting "
                                                "it again past the cache",
                                                text::escape_for_log(file.path)));
      body.reader.reset();
      done = done_at_start;
      return download_file(item, url, phase, client, events, installer, done, scratch, hash, true);
    }
    return fail(fmt::format("sha256 mismatch: got {}, expected {}", digest, file.sha256));
  }
  return Pending{&item, part, writer.release(), done, true};
}

}  // namespace

Status install_file(const fs::path& part, const fs::path& dest) {
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail_os(ec);
  }
  if (Status s = platform::replace_file(part, dest); !s) {
    return fail(std::move(s.error()).wrap(fmt::format("cannot replace {}", text::escape_for_log(platform::display(dest)))));
  }
  return {};
}

Status prepare_staging_folder(const fs::path& staging) {
  const auto cannot_create = [&](Error error) {
    return fail(std::move(error).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(staging)))));
  };
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind == platform::Entry::Kind::folder) return {};
  if (entry->kind != platform::Entry::Kind::missing) {
    // A link here would put the part files wherever it leads.
    if (Status s = platform::remove_entry(staging); !s) {
      return cannot_create(std::move(s.error()).wrap(
          "a link or a file is in its place and cannot be removed"));
    }
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return cannot_create(Error::os(ec));
  // Whatever created it, it must be a real folder now.
  entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind != platform::Entry::Kind::folder) {
    return cannot_create(Error("something other than a folder appeared in its place"));
  }
  return {};
}

void remove_stale_part_files(const fs::path& staging, const Manifest& manifest) {
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry || entry->kind != platform::Entry::Kind::folder) return;
  std::unordered_set<std::string_view> published;
  for (const ManifestFile& file : manifest.files) published.insert(file.sha256);

  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::display(it->path().filename());
    constexpr std::string_view suffix = ".part";
    if (!name.ends_with(suffix)) continue;
    const std::string_view digest = std::string_view(name).substr(0, name.size() - suffix.size());
    if (text::is_lowercase_hex_digest(digest) && published.contains(digest)) continue;
    (void)platform::remove_entry(it->path());  // the entry itself, never what a link leads to
  }
  // Plain removal: only succeeds when nothing is left.
  (void)platform::remove_entry(staging);
}

Result<PatchSummary> download_all(const DownloadPhase& phase, http::Client& client,
                                  ProgressSink& sink) {
  uint64_t done = 0;  // bytes of the plan accounted for so far
  // Verified files are installed on the installer's thread while the next
  // file arrives; the events still go out in the order of a sequential
  // install, from this thread.
  Installer installer;
  OrderedEvents events(sink, installer);
  InstallBatch batch(installer, events, phase.total);
  // One buffer for the whole phase to hash complete part files, and the
  // hashing of files as they arrive, with its own buffers.
  std::vector<std::byte> buffer_storage(read_buffer_size);
  const std::span<std::byte> buffer(buffer_storage);
  HashPipeline hash;
  // Waits for every queued install and sends the events it allows. An
  // install failure is the phase's failure.
  const auto settle = [&]() -> Status {
    batch.submit();
    Status installed = installer.wait();
    events.pump();
    return installed;
  };
  // A failure ends the phase, after the verified files before it are
  // installed; when that install fails, its error, of an earlier file, is the
  // one reported.
  const auto stop = [&](Error error) -> Result<PatchSummary> {
    if (Status s = settle(); !s) return fail(std::move(s.error()));
    return fail(std::move(error));
  };
  for (const DownloadItem& item : phase.plan) {
    const ManifestFile& file = item.file.get();
    events.pump();
    if (installer.failed()) return stop(Error("an earlier file could not be installed"));
    const fs::path part = phase.staging / (file.sha256 + ".part");
    // Files installed on their own come after every file before them, and a
    // file with the digest of a waiting one needs its part file's name.
    if (batch.holds(part) || installer.holds(part)) {
      if (Status s = settle(); !s) return fail(std::move(s.error()));
    }
    if (file.size >= batch_file_limit) batch.submit();
    // A URL that cannot be derived is a fault of the manifest as a whole, not
    // of this file, so it is reported without the "updating" context.
    Result<std::string> url = download_url(file, phase.manifest, phase.job.manifest_url);
    if (!url) return stop(std::move(url.error()));
    Result<Pending> ready = download_file(item, *url, phase, client, events, installer, done, buffer, hash);
    if (!ready) return stop(updating(file, std::move(ready.error())));
    if (file.size < batch_file_limit) {
      batch.add(std::move(*ready));
    } else {
      const bool event = ready->event;
      const uint64_t file_done = ready->done;
      if (event) events.send(installer.submitted() + 1, event::Downloading{file.path, file_done, phase.total});
      std::vector<Pending> job;
      job.push_back(std::move(*ready));
      installer.install(std::move(job));
    }
  }
  if (Status s = settle(); !s) return fail(std::move(s.error()));
  // Plain removal: it only succeeds when nothing (say a stray part file of an
  // older release) is left in the folder.
  std::error_code ignored;
  fs::remove(phase.staging, ignored);
  return PatchSummary{phase.checked, installer.files(), installer.bytes()};
}

}  // namespace tervane
