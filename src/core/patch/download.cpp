#include "core/patch/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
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

// A part file open for writing, with a small write buffer in front of it.
// What it holds is hashed as it goes (by the caller, through a
// HashPipeline): the digest is ready when the last byte is written, and
// nothing is read back after the transfer. Chunks at least as
// large as the buffer go straight to the file, so a 1 MiB read costs one
// write call and no copy. The file is only ever a plain file of its own:
// created fresh, or opened for appending without following a link.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Creates the file from zero; whatever was at the path is removed first.
  Status create(const fs::path& path) {
    Result<platform::File> file = platform::File::create(path);
    if (!file) return fail(std::move(file.error()));
    file_ = std::move(*file);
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
    file_ = std::move(*file);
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
    if (!file_.is_open()) return {};
    Status flushed = flush();
    Status closed = file_.close();
    if (!flushed) return flushed;
    return closed;
  }

  // Flushes the write buffer; the writer takes no more bytes after this.
  Status finish() { return flush(); }

  // After finish(): the open file, its last bytes already on their way to
  // the disk.
  platform::File release() {
    file_.start_writeback(writeback_from_, written_ - writeback_from_);
    return std::move(file_);
  }

  // Keeps what can be kept on an error path: flushes and closes, ignoring
  // failures.
  void close_quietly() {
    if (!file_.is_open()) return;
    (void)flush();
    (void)file_.close();
  }

 private:
  Status write_out(std::span<const std::byte> data) {
    if (Status s = file_.write(data); !s) return s;
    written_ += data.size();
    if (written_ - writeback_from_ >= writeback_step) {
      file_.start_writeback(writeback_from_, written_ - writeback_from_);
      writeback_from_ = written_;
    }
    return {};
  }

  platform::File file_;
  uint64_t written_ = 0;         // bytes the file holds, write buffer excluded
  uint64_t writeback_from_ = 0;  // written bytes not yet handed to the disk start here
  size_t buffered_ = 0;
  std::array<std::byte, write_buffer_size> buffer_{};
};

// The counters of the download phase.
struct Progress {
  uint64_t done = 0;  // bytes of the plan accounted for so far
  uint64_t downloaded = 0;
  uint64_t bytes = 0;
};

// The "updating {path}" context of every failure of one file.
Error updating(const ManifestFile& file, Error error) {
  return std::move(error).wrap(fmt::format("updating {}", text::escape_for_log(file.path)));
}

// Verified part files waiting to be installed, in plan order, each still
// open. Installing the batch syncs every file first (so no file is renamed
// into place before its bytes are on disk), then renames them in order,
// syncs each destination folder once, and only then counts each file and
// sends its event, exactly as if each had been installed on its own.
class InstallBatch {
 public:
  InstallBatch(ProgressSink& sink, Progress& progress, uint64_t total)
      : sink_(sink), progress_(progress), total_(total) {}

  struct Item {
    const DownloadItem* item;
    fs::path part;
    platform::File file;
    uint64_t done;  // the phase's done count once this file was accounted for
    bool event;     // false for a part file that was complete before the run
  };

  bool empty() const { return items_.empty(); }
  // Whether a file of the batch is still in this part file.
  bool holds(const fs::path& part) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& item) { return item.part == part; });
  }

  // Adds a file; installs the batch once it is full.
  Status add(Item item) {
    bytes_ += item.item->file.get().size;
    items_.push_back(std::move(item));
    if (items_.size() >= batch_max_files || bytes_ >= batch_max_bytes) return install();
    return {};
  }

  // Installs every file of the batch in order. The first failure ends it,
  // wrapped in "updating {path}" of its file: the files before it are
  // installed, it and the files after it stay complete, verified part files
  // that the next run installs without a request.
  Status install() {
    if (items_.empty()) return {};
    std::vector<platform::File*> files;
    for (Item& item : items_) files.push_back(&item.file);
    // One wait for all; when it fails, one sync per file finds the file.
    const bool all_synced = platform::sync_together(files).has_value();
    std::optional<Error> failure;
    size_t ready = 0;
    for (; ready < items_.size(); ++ready) {
      Item& item = items_[ready];
      Status synced = all_synced ? Status() : item.file.sync();
      if (synced) synced = item.file.close();
      if (!synced) {
        failure = updating(item.item->file.get(), std::move(synced.error()));
        break;
      }
    }
    size_t installed = 0;
    std::vector<fs::path> folders;
    for (; installed < ready; ++installed) {
      const Item& item = items_[installed];
      if (Status s = install_file(item.part, item.item->dest); !s) {
        failure = updating(item.item->file.get(), std::move(s.error()));
        break;
      }
      const fs::path folder = item.item->dest.parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // The renames are complete either way; a folder that cannot be synced
    // only makes them less durable.
    (void)platform::sync_folders(folders);
    for (size_t k = 0; k < installed; ++k) {
      const Item& item = items_[k];
      const ManifestFile& file = item.item->file.get();
      if (item.event) sink_.send(event::Downloading{file.path, item.done, total_});
      progress_.downloaded += 1;
      progress_.bytes += file.size;
    }
    items_.clear();  // closes what is still open
    bytes_ = 0;
    if (failure) return fail(std::move(*failure));
    return {};
  }

 private:
  ProgressSink& sink_;
  Progress& progress_;
  uint64_t total_;
  std::vector<Item> items_;
  uint64_t bytes_ = 0;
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

// Syncs a verified part file, closes it and installs it on its own, then
// counts it (and sends its event).
Status install_now(const DownloadItem& item, const fs::path& part, platform::File file, bool event,
                   ProgressSink& sink, Progress& progress, uint64_t total) {
  if (Status s = file.sync(); !s) return s;
  if (Status s = file.close(); !s) return s;
  if (Status s = install_file(part, item.dest); !s) return s;
  (void)platform::sync_folder(item.dest.parent_path());
  const ManifestFile& file_entry = item.file.get();
  if (event) sink.send(event::Downloading{file_entry.path, progress.done, total});
  progress.downloaded += 1;
  progress.bytes += file_entry.size;
  return {};
}

// One file of the plan: fetched (or taken from a complete part file) and
// verified; then installed at once, or, when it is small, returned for the
// caller's install batch.
Result<std::optional<InstallBatch::Item>> download_file(const DownloadItem& item, const std::string& url,
                                                        const DownloadPhase& phase, http::Client& client,
                                                        ProgressSink& sink, Progress& progress,
                                                        std::span<std::byte> scratch, HashPipeline& hash) {
  using Outcome = std::optional<InstallBatch::Item>;
  const ManifestFile& file = item.file.get();
  log::info(log::Target::patch,
            fmt::format("downloading {} ({} bytes) from {}", text::escape_for_log(file.path), file.size,
                        text::escape_for_log(url)));
  const bool batched = file.size < batch_file_limit;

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
      progress.done += offset;
      if (batched) return Outcome(InstallBatch::Item{&item, part, std::move(*ready), progress.done, false});
      if (Status s = install_now(item, part, std::move(*ready), false, sink, progress, phase.total); !s) {
        return fail(std::move(s.error()));
      }
      return Outcome();
    }
    offset = 0;
  }

  Result<http::HttpBody> response = http::http_get(client, url, offset, phase.job.cancel);
  if (!response) {
    // The part file does not fit the file the server has (it is longer, or
    // the file changed): start from zero next time rather than fail the same
    // way on every run.
    if (offset > 0 && answered_status(response.error(), 416)) discard(part);
    return fail(std::move(response.error()));
  }
  http::HttpBody& body = *response;

  if (body.partial) {
    if (Status s = check_content_range(body, offset, file.size); !s) {
      discard(part);
      return fail(std::move(s.error()));
    }
  }

  hash.restart();
  PartWriter writer;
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
  const bool hashed_here = batched;
  progress.done += offset;

  Status received = [&]() -> Status {
    for (;;) {
      if (phase.job.cancel.is_set()) return fail("cancelled");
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
      progress.done += take;
      since_report += take;
      if (too_long) return fail(fmt::format("got more than {} bytes", file.size));
      if (since_report >= report_interval) {
        sink.send(event::Downloading{file.path, progress.done, phase.total});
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
    return fail(fmt::format("sha256 mismatch: got {}, expected {}", digest, file.sha256));
  }
  if (batched) return Outcome(InstallBatch::Item{&item, part, writer.release(), progress.done, true});
  if (Status s = install_now(item, part, writer.release(), true, sink, progress, phase.total); !s) {
    return fail(std::move(s.error()));
  }
  return Outcome();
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
  Progress progress;
  InstallBatch batch(sink, progress, phase.total);
  // One buffer for the whole phase to hash complete part files, and the
  // hashing of files as they arrive, with its own buffers.
  std::vector<std::byte> buffer_storage(read_buffer_size);
  const std::span<std::byte> buffer(buffer_storage);
  HashPipeline hash;
  // A failure ends the phase, after the verified files before it are
  // installed; when that install fails, its error, of an earlier file, is the
  // one reported.
  const auto stop = [&](Error error) -> Result<PatchSummary> {
    if (Status s = batch.install(); !s) return fail(std::move(s.error()));
    return fail(std::move(error));
  };
  for (const DownloadItem& item : phase.plan) {
    const ManifestFile& file = item.file.get();
    // Files installed on their own come after every file before them, and a
    // file with the digest of a waiting one needs its part file's name.
    if (file.size >= batch_file_limit || batch.holds(phase.staging / (file.sha256 + ".part"))) {
      if (Status s = batch.install(); !s) return fail(std::move(s.error()));
    }
    // A URL that cannot be derived is a fault of the manifest as a whole, not
    // of this file, so it is reported without the "updating" context.
    Result<std::string> url = download_url(file, phase.manifest, phase.job.manifest_url);
    if (!url) return stop(std::move(url.error()));
    Result<std::optional<InstallBatch::Item>> done =
        download_file(item, *url, phase, client, sink, progress, buffer, hash);
    if (!done) return stop(updating(file, std::move(done.error())));
    if (*done) {
      if (Status s = batch.add(std::move(**done)); !s) return fail(std::move(s.error()));
    }
  }
  if (Status s = batch.install(); !s) return fail(std::move(s.error()));
  // Plain removal: it only succeeds when nothing (say a stray part file of an
  // older release) is left in the folder.
  std::error_code ignored;
  fs::remove(phase.staging, ignored);
  return PatchSummary{phase.checked, progress.downloaded, progress.bytes};
}

}  // namespace tervane
