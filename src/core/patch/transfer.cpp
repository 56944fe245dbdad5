#include "core/patch/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/patch/delta.hpp"
#include "core/sha256.hpp"
#include "http/ranges.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {

namespace fs = std::filesystem;

namespace {

// Bodies are read in chunks of this size (several transfers run at once,
// each with a ring of these buffers).
constexpr size_t chunk_size = 128 * 1024;
// Files from this size on are hashed on a thread of their own as they
// arrive; smaller ones on the transfer's thread (a hand-over costs more
// than their hash).
constexpr uint64_t hashed_aside_from = 1024 * 1024;
// The write buffer in front of the part file.
constexpr size_t write_buffer_size = 8192;
// While a file arrives, every this many bytes written are handed to the disk
// at once, so that the sync before its install has only the tail to wait for.
constexpr uint64_t writeback_step = 8 * 1024 * 1024;

}  // namespace

// The hash of the file being received, computed as its bytes arrive, on a
// thread of its own: the receiving thread reads into a small ring of
// buffers, writes each to the part file and hands it over, and waits only
// when every buffer of the ring is still being hashed. Hashing then overlaps
// receiving and writing, on another core.
class HashPipeline {
 public:
  static constexpr size_t ring = 4;

  HashPipeline() {
    for (auto& buffer : buffers_) buffer.resize(chunk_size);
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

TransferTools::TransferTools() = default;
TransferTools::~TransferTools() = default;

HashPipeline& TransferTools::hash() {
  if (!hash_) hash_ = std::make_unique<HashPipeline>();
  return *hash_;
}

std::span<std::byte> TransferTools::scratch() {
  if (scratch_.empty()) scratch_.resize(chunk_size);
  return scratch_;
}

namespace {

// A part file open for writing, with a small write buffer in front of it.
// What it holds is hashed as it goes (by the caller, through a
// HashPipeline): the digest is ready when the last byte is written, and
// nothing is read back after the transfer. Chunks at least as large as the
// buffer go straight to the file, so a read costs one write call and no
// copy. The file is only ever a plain file of its own: created fresh, or
// opened for appending without following a link. Every few mebibytes written
// are handed to the disk by the installer's thread.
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
      return fail(fmt::format("{} changed from {} to {} bytes during the request",
                              text::escape_for_log(platform::display(path)), offset,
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
    return fail(fmt::format("server answered 206 without a valid Content-Range for a request from {}", offset));
  }
  const http::ContentRange& range = *body.content_range;
  if (range.first != offset) {
    return fail(fmt::format("server answered bytes {}- for a request from {}", range.first, offset));
  }
  if (range.complete_length && *range.complete_length != size) {
    return fail(fmt::format("server answered a file of {} bytes, expected {}", *range.complete_length, size));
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
  if (!length || *length != file.size()) return std::nullopt;
  Sha256 hasher;
  for (;;) {
    Result<size_t> n = opened->read(scratch);
    if (!n) {
      log::warn(log::Target::patch, fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(part)),
                                                n.error().message()));
      return std::nullopt;
    }
    if (*n == 0) break;
    hasher.update(scratch.first(*n));
  }
  if (std::move(hasher).finalize() != file.sha256()) return std::nullopt;
  return std::move(*opened);
}

std::unexpected<TransferFailure> failure(Error error, bool unanswered = false) {
  return std::unexpected(TransferFailure{std::move(error), unanswered});
}

}  // namespace

std::expected<Pending, TransferFailure> produce_part(const DownloadItem& item, const std::string& url,
                                                     const fs::path& part, http::Client& client,
                                                     const CancelFlag& stop, Installer& installer,
                                                     TransferTools& tools, TransferObserver& observer) {
  const ManifestFile file = item.file;

  // Part files fetched in ranges are not prefixes: without their ranges,
  // such a file starts from zero.
  if (Status s = forget_ranges(part); !s) return failure(std::move(s.error()));

  // Resume only from a plain file of our own: anything else at the part
  // file's path (a link to a file elsewhere, a file with other links, a FIFO)
  // is removed unread and the file starts from zero, so nothing is ever
  // written through it.
  uint64_t offset = 0;
  if (Result<platform::Entry> entry = platform::inspect(part); entry) {
    if (entry->kind == platform::Entry::Kind::plain_file) {
      if (entry->size <= file.size()) offset = entry->size;
    } else if (entry->kind != platform::Entry::Kind::missing) {
      (void)platform::remove_entry(part);  // what is left is replaced when the file is created
    }
  }

  // A part file that is already complete and correct needs no request. It
  // is synced before its install like any other: the run that wrote it may
  // have ended before it did.
  if (offset == file.size()) {
    if (std::optional<platform::File> ready = complete_part(part, file, tools.scratch())) {
      observer.found_complete(offset);
      return Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), false};
    }
    offset = 0;
  }

  // Bytes of this file counted so far: a second request for it (past a
  // cache) counts only what goes beyond them, so `done` never goes back.
  uint64_t counted = 0;
  for (bool revalidate = false;; revalidate = true) {
    Result<http::HttpBody> response = http::http_get(client, url, offset, stop, {.revalidate = revalidate});
    if (!response) {
      // The part file does not fit the file the server has (it is longer, or
      // the file changed): start from zero next time rather than fail the same
      // way on every run.
      if (offset > 0 && answered_status(response.error(), 416)) discard(part);
      const bool unanswered = !response.error().message().starts_with("bad status from ") && !stop.is_set();
      return failure(std::move(response.error()), unanswered);
    }
    http::HttpBody& body = *response;
    // Only a 2xx answer carries the file. Anything else that came through (a
    // 304, a redirect without a place to go) is no body to write: the part file
    // stays as it is for the next run.
    if (body.status < 200 || body.status > 299) {
      return failure(Error(fmt::format("bad status from {}", text::escape_for_log(url)),
                           Error(body.reason.empty() ? fmt::format("HTTP status {}", body.status)
                                                     : fmt::format("HTTP status {} {}", body.status,
                                                                   text::escape_for_log(body.reason)))));
    }

    if (body.partial) {
      if (Status s = check_content_range(body, offset, file.size()); !s) {
        discard(part);
        return failure(std::move(s.error()));
      }
    }

    HashPipeline& hash = tools.hash();
    hash.restart();
    PartWriter writer(installer);
    if (body.partial && offset > 0) {
      log::info(log::Target::patch, fmt::format("resuming {} at {} bytes", text::escape_for_log(file.path()), offset));
      if (Status s = writer.open_at(part, offset, hash); !s) return failure(std::move(s.error()));
    } else {
      // A full body (a server may ignore the Range header) restarts the file.
      offset = 0;
      if (Status s = writer.create(part); !s) return failure(std::move(s.error()));
    }
    uint64_t part_len = offset;
    const bool hashed_here = file.size() < hashed_aside_from;
    observer.answered(offset > counted ? offset - counted : 0);
    counted = std::max(counted, offset);

    Status received = [&]() -> Status {
      for (;;) {
        if (stop.is_set()) return fail("cancelled");
        const std::span<std::byte> chunk = hash.buffer();
        Result<size_t> n = body.reader->read(chunk);
        if (!n) return fail(std::move(n.error()).wrap("connection dropped"));
        if (*n == 0) return {};
        // Never write past the expected size: a server that sends more would
        // otherwise grow the part file without bound.
        const uint64_t room = file.size() - part_len;
        const bool too_long = *n > room;
        const size_t take = too_long ? static_cast<size_t>(room) : *n;
        if (take > 0) {
          if (Status s = writer.append(chunk.first(take)); !s) return s;
          if (hashed_here) {
            hash.update(chunk.first(take));
          } else {
            hash.submit(take);
          }
          part_len += take;
          if (part_len > counted) {
            observer.received(part_len - counted);
            counted = part_len;
          }
        }
        if (too_long) return fail(fmt::format("got more than {} bytes", file.size()));
      }
    }();
    if (!received) {
      // Keep every byte received for the next run.
      writer.close_quietly();
      return failure(std::move(received.error()));
    }
    if (part_len != file.size()) {
      if (Status s = writer.close(); !s) return failure(std::move(s.error()));
      return failure(Error(fmt::format("got {} of {} bytes", part_len, file.size())));
    }

    if (Status s = writer.finish(); !s) return failure(std::move(s.error()));
    const std::string digest = hash.finish();
    if (digest == file.sha256()) return Pending{&item, part, writer.release(), true};
    writer.close_quietly();
    discard(part);
    // A cache on the way may hold an older copy of a file that changed at the
    // same URL: the file is asked for once more, past every cache.
    if (!body.via_cache || revalidate) {
      return failure(Error(fmt::format("sha256 mismatch: got {}, expected {}", digest, file.sha256().hex())));
    }
    log::info(log::Target::patch, fmt::format("{} came through a cache and does not match its digest; requesting "
                                              "it again past the cache",
                                              text::escape_for_log(file.path())));
    offset = 0;
  }
}

// Fetching in ranges.

namespace {

constexpr std::string_view record_magic = "tervane-ranges 1";
// While ranges arrive, the record is replaced this often (each time after a
// sync of the part file, so it never counts a byte the disk may not hold).
constexpr std::chrono::seconds record_interval{2};
// Ranges are no smaller than this, and a record lists at most this many.
constexpr uint64_t min_range = 64 * 1024;
constexpr size_t max_record_ranges = 64;
constexpr size_t max_record_bytes = 16 * 1024;
// The longest wait of the hashing thread: the run's stop flag is looked at
// between waits.
constexpr std::chrono::milliseconds range_poll{100};

struct Range {
  uint64_t first = 0;
  uint64_t end = 0;      // one past its last byte
  uint64_t written = 0;  // bytes from `first` on that the part file holds
  bool complete() const { return first + written == end; }
};

// The record's text: a header naming the file, a line per range, and a
// check line (the SHA-256 of everything before it), so that a torn or
// edited record is never taken for a whole one.
std::string record_text(const ManifestFile& file, std::span<const Range> ranges) {
  std::string body = fmt::format("{}\nsize {}\nsha256 {}\n", record_magic, file.size(), file.sha256().hex());
  for (const Range& r : ranges) body += fmt::format("range {} {} {}\n", r.first, r.end, r.written);
  Sha256 check;
  check.update(std::string_view(body));
  return body + "check " + std::move(check).finalize() + "\n";
}

// The ranges of a record that is whole, names this file and splits a tail of
// it into adjacent ranges up to its end; nullopt for anything else.
std::optional<std::vector<Range>> parse_record(std::string_view text, const ManifestFile& file) {
  const size_t check_at = text.rfind("check ");
  if (check_at == std::string_view::npos || check_at == 0 || text[check_at - 1] != '\n') return std::nullopt;
  const std::string_view body = text.substr(0, check_at);
  Sha256 check;
  check.update(body);
  if (text.substr(check_at) != "check " + std::move(check).finalize() + "\n") return std::nullopt;

  std::vector<std::string_view> lines;
  for (size_t from = 0; from < body.size();) {
    const size_t to = body.find('\n', from);
    lines.push_back(body.substr(from, to - from));
    from = to + 1;
  }
  if (lines.size() < 4 || lines.size() - 3 > max_record_ranges || lines[0] != record_magic ||
      lines[1] != fmt::format("size {}", file.size()) || lines[2] != "sha256 " + file.sha256().hex()) {
    return std::nullopt;
  }
  std::vector<Range> ranges;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("range ")) return std::nullopt;
    line.remove_prefix(6);
    std::array<uint64_t, 3> values{};
    for (size_t k = 0; k < values.size(); ++k) {
      const size_t space = line.find(' ');
      if ((space == std::string_view::npos) != (k == values.size() - 1)) return std::nullopt;
      std::optional<uint64_t> value = text::parse_u64(line.substr(0, space));
      if (!value) return std::nullopt;
      values[k] = *value;
      if (space != std::string_view::npos) line.remove_prefix(space + 1);
    }
    const Range r{values[0], values[1], values[2]};
    if (r.first >= r.end || r.end > file.size() || r.written > r.end - r.first) return std::nullopt;
    if (!ranges.empty() && ranges.back().end != r.first) return std::nullopt;
    ranges.push_back(r);
  }
  if (ranges.back().end != file.size()) return std::nullopt;
  return ranges;
}

// The record at `path`, read without following a link; nullopt when there is
// none or it cannot be trusted.
std::optional<std::vector<Range>> load_record(const fs::path& path, const ManifestFile& file) {
  Result<platform::File> opened = platform::File::open_append(path);
  if (!opened) return std::nullopt;
  std::string text;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    Result<size_t> n = opened->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (text.size() > max_record_bytes) return std::nullopt;
  }
  return parse_record(text, file);
}

bool present(const fs::path& path) {
  Result<platform::Entry> entry = platform::inspect(path);
  return !entry || entry->kind != platform::Entry::Kind::missing;
}

}  // namespace

fs::path ranges_record_path(const fs::path& part) {
  fs::path record = part;
  record.replace_extension(".ranges");
  return record;
}

Status forget_ranges(const fs::path& part) {
  const fs::path record = ranges_record_path(part);
  if (!present(record)) return {};
  // The part file first: without its record, what is left of it would be
  // taken for a prefix.
  if (Status s = platform::remove_entry(part); !s) return s;
  return platform::remove_entry(record);
}

namespace {

// Passes reports on one at a time: the range threads report at once.
class SerialObserver final : public TransferObserver {
 public:
  explicit SerialObserver(TransferObserver& inner) : inner_(inner) {}
  void answered(uint64_t offset) override {
    std::lock_guard lock(mutex_);
    inner_.answered(offset);
  }
  void received(uint64_t n) override {
    std::lock_guard lock(mutex_);
    inner_.received(n);
  }
  void found_complete(uint64_t size) override {
    std::lock_guard lock(mutex_);
    inner_.found_complete(size);
  }

 private:
  TransferObserver& inner_;
  std::mutex mutex_;
};

}  // namespace

std::expected<std::optional<Pending>, TransferFailure> produce_part_in_ranges(
    const DownloadItem& item, const std::string& url, const fs::path& part, http::Client& client,
    const CancelFlag& stop, const RangePlan& plan, TransferTools& tools, TransferObserver& reports) {
  const ManifestFile& file = item.file;
  SerialObserver observer(reports);
  const fs::path record = ranges_record_path(part);
  const auto escaped_path = [&] { return text::escape_for_log(file.path()); };
  if (file.size() == 0) return std::optional<Pending>();  // nothing to split

  std::optional<uint64_t> length;  // of the part file, when it is a plain file of its own
  if (Result<platform::Entry> entry = platform::inspect(part); entry) {
    if (entry->kind == platform::Entry::Kind::plain_file) {
      length = entry->size;
    } else if (entry->kind != platform::Entry::Kind::missing) {
      (void)platform::remove_entry(part);
    }
  }

  // A record is trusted only when it is whole, names this file, and the part
  // file reaches every byte it counts.
  std::vector<Range> ranges;
  if (std::optional<std::vector<Range>> recorded = load_record(record, file)) {
    uint64_t reach = recorded->front().first;
    for (const Range& r : *recorded) {
      if (r.written > 0) reach = std::max(reach, r.first + r.written);
    }
    if (length && *length >= reach && *length <= file.size()) ranges = std::move(*recorded);
  }
  if (ranges.empty()) {
    if (present(record)) {
      log::warn(log::Target::patch, fmt::format("the ranges recorded for {} cannot be trusted; fetching it from the "
                                                "start", escaped_path()));
      if (Status s = forget_ranges(part); !s) return failure(std::move(s.error()));
      length.reset();
    }
    // The part file is a prefix: the ranges split what follows it.
    uint64_t base = length && *length < file.size() ? *length : 0;
    if (length && *length == file.size()) {
      if (std::optional<platform::File> ready = complete_part(part, file, tools.scratch())) {
        observer.found_complete(file.size());
        return std::optional<Pending>(
            Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), false});
      }
    }
    if (base == 0) {
      Result<platform::File> created = platform::File::create(part);
      if (!created) return failure(std::move(created.error()));
      if (Status s = created->close(); !s) return failure(std::move(s.error()));
    }
    const uint64_t rest = file.size() - base;
    const uint64_t count = std::clamp<uint64_t>(plan.ranges, 1, std::max<uint64_t>(1, rest / min_range));
    const uint64_t step = (rest + count - 1) / count;
    for (uint64_t first = base; first < file.size(); first += step) {
      ranges.push_back(Range{first, std::min(first + step, file.size()), 0});
    }
    // Recorded before a byte lands outside the prefix.
    if (Status s = platform::write_file_atomically(record, record_text(file, ranges)); !s) {
      return failure(std::move(s.error()).wrap(
          fmt::format("cannot record the ranges of {}", text::escape_for_log(platform::display(record)))));
    }
  } else if (std::ranges::all_of(ranges, &Range::complete)) {
    // Every range arrived before; the run that fetched them ended before it
    // verified the file.
    if (std::optional<platform::File> ready = complete_part(part, file, tools.scratch())) {
      (void)platform::remove_entry(record);
      observer.found_complete(file.size());
      return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), false});
    }
    log::warn(log::Target::patch, fmt::format("{} does not verify after its recorded ranges; fetching it from the "
                                              "start", escaped_path()));
    if (Status s = forget_ranges(part); !s) return failure(std::move(s.error()));
    return std::optional<Pending>();
  }

  Result<platform::File> reader = platform::File::open_update(part);
  if (!reader) return failure(std::move(reader.error()));

  // Shared by the range threads and this one, which hashes.
  enum class First { waiting, honoured, ignored };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Range> ranges;
    std::deque<size_t> todo;  // ranges not yet complete and not being fetched
    First first = First::waiting;
    size_t running = 0;   // range threads
    size_t released = 0;  // connections handed back through plan.release_connection
    std::optional<TransferFailure> error;
    bool discard = false;  // the server's answers do not fit the part file
    CancelFlag halt;       // every range thread stops
  } shared;
  shared.ranges = ranges;
  uint64_t kept = ranges.front().first;
  for (size_t i = 0; i < ranges.size(); ++i) {
    kept += ranges[i].written;
    if (!ranges[i].complete()) shared.todo.push_back(i);
  }
  log::info(log::Target::patch, fmt::format("fetching {} in {} ranges on up to {} connections ({} bytes kept)",
                                            escaped_path(), shared.todo.size(), plan.connections, kept));

  // One connection: fetches ranges from the list until it is empty. The
  // first failure stops every other; a further connection the server did
  // not answer while others run leaves its range to them.
  const auto fetch = [&](bool leader) {
    const auto fail_with = [&](TransferFailure f, bool discard = false) {
      std::lock_guard lock(shared.mutex);
      if (!shared.error) shared.error = std::move(f);
      shared.discard = shared.discard || discard;
      shared.halt.cancel();
    };
    try {
      std::vector<std::byte> buffer(chunk_size);
      Result<platform::File> out = platform::File::open_update(part);
      if (!out) return fail_with(TransferFailure{std::move(out.error())});
      for (;;) {
        size_t index = 0;
        Range range;
        {
          std::lock_guard lock(shared.mutex);
          if (shared.todo.empty() || shared.halt.is_set()) break;
          index = shared.todo.front();
          shared.todo.pop_front();
          range = shared.ranges[index];
        }
        const http::ByteRange want{range.first + range.written, range.end - 1};
        auto answer = http::http_get_ranges(client, url, std::span(&want, 1), file.size(), shared.halt);
        if (!answer) {
          const bool unanswered = !answer.error().mismatch && !shared.halt.is_set() &&
                                  !answer.error().error.message().starts_with("bad status from ");
          {
            std::lock_guard lock(shared.mutex);
            if (unanswered && !leader && shared.running > 1) {
              shared.todo.push_front(index);
              break;
            }
          }
          return fail_with(TransferFailure{std::move(answer.error().error), unanswered},
                           answer.error().mismatch || answered_status(answer.error().error, 416));
        }
        if (!answer->honoured) {
          {
            std::lock_guard lock(shared.mutex);
            if (shared.first == First::waiting) {
              shared.first = First::ignored;
              shared.halt.cancel();
              break;
            }
          }
          return fail_with(TransferFailure{Error(fmt::format("the server answered a range of {} with the whole file",
                                                             text::escape_for_log(url)))});
        }
        bool first_answer = false;
        {
          std::lock_guard lock(shared.mutex);
          first_answer = shared.first == First::waiting;
          if (first_answer) shared.first = First::honoured;
        }
        if (first_answer) observer.answered(kept);
        shared.changed.notify_all();

        Result<std::optional<size_t>> next = answer->parts->next_part();
        if (!next || !*next) {
          return fail_with(TransferFailure{next ? Error(fmt::format("the server answered no range for bytes {}-{}",
                                                                    want.first, want.last))
                                                : std::move(next.error())},
                           !next && answer->parts->mismatch());
        }
        if (Status s = out->seek(want.first); !s) return fail_with(TransferFailure{std::move(s.error())});
        // Handed to the disk as it goes, so that the syncs before a record
        // and before the install have only a tail to wait for.
        uint64_t at = want.first;
        uint64_t writeback_from = at;
        for (;;) {
          if (shared.halt.is_set()) break;
          Result<size_t> n = answer->parts->read(buffer);
          if (!n) {
            return fail_with(TransferFailure{std::move(n.error()).wrap("connection dropped")},
                             answer->parts->mismatch());
          }
          if (*n == 0) break;
          if (Status s = out->write(std::span(buffer).first(*n)); !s) {
            return fail_with(TransferFailure{std::move(s.error())});
          }
          at += *n;
          if (at - writeback_from >= writeback_step) {
            out->start_writeback(writeback_from, at - writeback_from);
            writeback_from = at;
          }
          {
            std::lock_guard lock(shared.mutex);
            shared.ranges[index].written += *n;
          }
          shared.changed.notify_all();
          observer.received(*n);
        }
      }
      if (Status s = out->close(); !s) return fail_with(TransferFailure{std::move(s.error())});
    } catch (const std::bad_alloc&) {
      return fail_with(TransferFailure{Error("out of memory")});
    }
  };
  // Connections the ranges were given beyond those they open.
  const size_t connections = std::min(plan.connections, shared.todo.size());
  const size_t spare = plan.connections > connections ? plan.connections - connections : 0;
  // A range thread that ends while others go on frees its connection.
  const auto run_fetch = [&](bool leader) {
    fetch(leader);
    bool release = false;
    {
      std::lock_guard lock(shared.mutex);
      --shared.running;
      release = plan.release_connection && shared.running > 0 && shared.released + 1 < connections;
      if (release) ++shared.released;
    }
    shared.changed.notify_all();
    if (release) plan.release_connection();
  };

  std::vector<std::thread> threads;
  threads.reserve(std::max<size_t>(plan.connections, 1));
  struct Join {
    std::vector<std::thread>& threads;
    CancelFlag halt;
    ~Join() {
      halt.cancel();
      for (std::thread& t : threads) t.join();
    }
  } join{threads, shared.halt};
  const auto start = [&](bool leader) {
    std::lock_guard lock(shared.mutex);
    ++shared.running;
    try {
      threads.emplace_back([&run_fetch, leader] { run_fetch(leader); });
      return true;
    } catch (const std::system_error&) {
      --shared.running;
      return false;
    }
  };
  // One request first: a server that ignores Range answers it with the
  // whole file, and no other connection is opened for nothing.
  if (plan.release_connection) {
    for (size_t i = 0; i < spare; ++i) plan.release_connection();
  }
  if (!start(true)) return failure(Error("cannot start a transfer thread"));
  bool spread = connections <= 1;

  // Saves what has arrived: the part file is synced first, so the record
  // never counts a byte the disk may not hold.
  const auto save_record = [&] {
    std::vector<Range> now;
    {
      std::lock_guard lock(shared.mutex);
      now = shared.ranges;
    }
    Status saved = reader->sync();
    if (saved) saved = platform::write_file_atomically(record, record_text(file, now));
    if (!saved) {
      log::warn(log::Target::patch, fmt::format("cannot record the ranges of {}: {}", escaped_path(),
                                                saved.error().chain()));
    }
  };

  // Hashes the file in order as far as it has arrived, reading back what the
  // ranges wrote, until it is all hashed or every range thread has ended.
  Sha256 hasher;
  uint64_t hashed = 0;
  auto saved_at = std::chrono::steady_clock::now();
  const std::span<std::byte> scratch = tools.scratch();
  std::optional<Error> read_error;
  // Under the lock: where the bytes written in order from the start end.
  const auto in_order = [&] {
    uint64_t frontier = shared.ranges.front().first;
    for (const Range& r : shared.ranges) {
      frontier = r.first + r.written;
      if (!r.complete()) break;
    }
    return frontier;
  };
  for (;;) {
    if (stop.is_set()) shared.halt.cancel();
    bool widen = false;
    {
      std::lock_guard lock(shared.mutex);
      widen = !spread && shared.first == First::honoured;
    }
    if (widen) {
      // The server honours ranges: the other connections start.
      spread = true;
      for (size_t i = 1; i < connections && start(false); ++i) {
      }
    }
    if (std::chrono::steady_clock::now() - saved_at >= record_interval) {
      save_record();
      saved_at = std::chrono::steady_clock::now();
    }
    uint64_t frontier = 0;
    bool ended = false;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait_for(lock, range_poll, [&] {
        return in_order() != hashed || shared.running == 0 || (!spread && shared.first != First::waiting);
      });
      frontier = in_order();
      ended = shared.running == 0;
    }
    if (ended && shared.halt.is_set()) break;  // stopped or failed: the rest is not hashed now
    if (hashed < frontier) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), frontier - hashed));
      Result<size_t> n = reader->read(scratch.first(want));
      if (!n || *n == 0) {
        read_error = n ? Error(fmt::format("{} is shorter than the bytes written to it",
                                           text::escape_for_log(platform::display(part))))
                       : std::move(n.error());
        shared.halt.cancel();
        break;
      }
      hasher.update(scratch.first(*n));
      hashed += *n;
    } else if (ended) {
      break;
    }
  }
  shared.halt.cancel();
  for (std::thread& t : threads) t.join();
  threads.clear();

  if (shared.first == First::ignored && !shared.error) {
    log::info(log::Target::patch, fmt::format("the server does not answer ranges of {}; fetching it in one stream",
                                              escaped_path()));
    return std::optional<Pending>();
  }
  if (hashed == file.size() && !shared.error && !read_error) {
    const std::string digest = std::move(hasher).finalize();
    if (digest == file.sha256()) {
      (void)platform::remove_entry(record);
      return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*reader)), true});
    }
    (void)reader->close();
    (void)forget_ranges(part);
    return failure(Error(fmt::format("sha256 mismatch: got {}, expected {}", digest, file.sha256().hex())));
  }
  // Stopped or failed: what arrived stays recorded for the next run, unless
  // the server's answers do not fit the part file.
  if (shared.discard) {
    (void)reader->close();
    (void)forget_ranges(part);
  } else {
    save_record();
    (void)reader->close();
  }
  if (read_error) return failure(std::move(*read_error));
  if (shared.error) return failure(std::move(shared.error->error), shared.error->unanswered);
  return failure(Error("cancelled"));
}

std::expected<std::optional<Pending>, TransferFailure> produce_part_from_blocks(
    const DownloadItem& item, const std::string& url, const std::string& index_url, const fs::path& part,
    http::Client& client, const CancelFlag& stop, TransferTools& tools, TransferObserver& observer,
    SkipCounted& then) {
  const ManifestFile file = item.file;
  // Bytes of the new file produced, copied or fetched, are reported as they
  // come; a prefix kept from an earlier run counts as produced too.
  uint64_t counted = 0;
  bool started = false;
  DeltaJob job{file, url, index_url, part, item.dest, stop, [&](uint64_t produced) {
                 if (!started) {
                   observer.answered(0);
                   started = true;
                 }
                 if (produced > counted) {
                   observer.received(produced - counted);
                   counted = produced;
                 }
               }};
  Result<DeltaOutcome> outcome = build_from_blocks(job, client);
  then.skip(counted);
  if (!outcome) return std::unexpected(TransferFailure{std::move(outcome.error())});
  if (!outcome->built) {
    if (!outcome->reason.empty()) {
      log::info(log::Target::patch,
                fmt::format("{}: {}; fetching the whole file", text::escape_for_log(file.path()), outcome->reason));
    }
    return std::optional<Pending>();
  }
  if (std::optional<platform::File> ready = complete_part(part, file, tools.scratch())) {
    if (counted == 0) {
      // Complete before this run: no byte of it was produced now.
      observer.found_complete(file.size());
      return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), false});
    }
    return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), true});
  }
  log::warn(log::Target::patch,
            fmt::format("{} built from blocks does not verify; fetching it whole", text::escape_for_log(file.path())));
  discard(part);
  return std::optional<Pending>();
}

}  // namespace tervane
