#include "core/patch/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/patch/ranges_record.hpp"
#include "core/patch/staging.hpp"
#include "core/patch/transfer_parts.hpp"
#include "core/sha256.hpp"
#include "http/ranges.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {

namespace fs = std::filesystem;
using namespace transfer_parts;

namespace {

// Files from this size on are hashed on a thread of their own as they
// arrive; smaller ones on the transfer's thread (a hand-over costs more
// than their hash).
constexpr uint64_t hashed_aside_from = 1024 * 1024;
// The write buffer in front of the part file.
constexpr size_t write_buffer_size = 8192;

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

// The bytes of `part` a request for `file` may resume from. Part files
// fetched in ranges are not prefixes: without their ranges, such a file
// starts from zero. Resume only from a plain file of our own: anything else
// at the part file's path (a link to a file elsewhere, a file with other
// links, a FIFO) is removed unread and the file starts from zero, so nothing
// is ever written through it.
Result<uint64_t> resumable_prefix(const fs::path& part, const ManifestFile& file) {
  if (Status s = forget_ranges(part); !s) return fail(std::move(s.error()));
  if (Result<platform::Entry> entry = platform::inspect(part); entry) {
    if (entry->kind == platform::Entry::Kind::plain_file) {
      if (entry->size <= file.size()) return entry->size;
    } else if (Status s = staging::clear_foreign(part); !s) {
      return fail(std::move(s.error()));
    }
  }
  return 0;
}

// Receives the rest of a body into the part file, which holds `part_len`
// bytes of the file of `size`, hashing it as it goes and reporting bytes
// beyond the `counted` ones. Never writes past the expected size: a server
// that sends more would otherwise grow the part file without bound.
Status receive(http::BodyReader& reader, uint64_t size, PartWriter& writer, HashPipeline& hash, uint64_t& part_len,
               uint64_t& counted, const CancelFlag& stop, TransferObserver& observer) {
  const bool hashed_here = size < hashed_aside_from;
  for (;;) {
    if (stop.is_set()) return fail("cancelled");
    const std::span<std::byte> chunk = hash.buffer();
    Result<size_t> n = reader.read(chunk);
    if (!n) return fail(std::move(n.error()).wrap("connection dropped"));
    if (*n == 0) return {};
    const uint64_t room = size - part_len;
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
    if (too_long) return fail(fmt::format("got more than {} bytes", size));
  }
}

}  // namespace

namespace transfer_parts {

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
      log::warn(log::Target::patch,
                fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(part)), n.error().message()));
      return std::nullopt;
    }
    if (*n == 0) break;
    hasher.update(scratch.first(*n));
  }
  if (std::move(hasher).finalize() != file.sha256()) return std::nullopt;
  return std::move(*opened);
}

std::unexpected<TransferFailure> failure(Error error, bool unanswered) {
  return std::unexpected(TransferFailure{std::move(error), unanswered});
}

}  // namespace transfer_parts

std::expected<Pending, TransferFailure> produce_part(const DownloadItem& item, const std::string& url,
                                                     const fs::path& part, http::Client& client, const CancelFlag& stop,
                                                     Installer& installer, TransferTools& tools,
                                                     TransferObserver& observer) {
  const ManifestFile file = item.file;
  Result<uint64_t> kept = resumable_prefix(part, file);
  if (!kept) return failure(std::move(kept.error()));
  uint64_t offset = *kept;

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
    Result<http::HttpBody> response = http::http_get(
        client, url, offset, stop,
        {.revalidate = revalidate, .expected_length = offset < file.size() ? file.size() - offset : 0});
    if (!response) {
      // The part file does not fit the file the server has (it is longer, or
      // the file changed): start from zero next time rather than fail the same
      // way on every run.
      const Error& error = response.error();
      if (offset > 0 && error.http_status() == 416) discard(part);
      const bool unanswered = error.kind() != ErrorKind::bad_status && !stop.is_set();
      return failure(std::move(response.error()), unanswered);
    }
    http::HttpBody& body = *response;
    // Only a 2xx answer carries the file. Anything else that came through (a
    // 304, a redirect without a place to go) is no body to write: the part file
    // stays as it is for the next run.
    if (body.status < 200 || body.status > 299) {
      return failure(http::bad_status_error(url, body.status, body.reason));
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
    observer.answered(offset > counted ? offset - counted : 0);
    counted = std::max(counted, offset);

    Status received = receive(*body.reader, file.size(), writer, hash, part_len, counted, stop, observer);
    // A server may answer less than asked (a 206 that ends before the end of
    // the file): while each answer brings its range whole, the rest is asked
    // for on the same part file.
    std::optional<http::HttpBody> more;
    for (uint64_t answer_from = offset; received && body.partial && part_len < file.size();) {
      const http::HttpBody& last = more ? *more : body;
      const bool whole_answer = last.content_range && last.content_range->last + 1 == part_len;
      if (!whole_answer || part_len - answer_from < http::min_short_part) break;
      log::debug(log::Target::patch, fmt::format("{}: the server sent the bytes up to {}; asking for the rest",
                                                 text::escape_for_log(file.path()), part_len));
      Result<http::HttpBody> rest = http::http_get(client, url, part_len, stop, {.revalidate = revalidate});
      if (!rest) {
        writer.close_quietly();
        const bool unanswered = rest.error().kind() != ErrorKind::bad_status && !stop.is_set();
        return failure(std::move(rest.error()), unanswered);
      }
      if (!rest->partial) {
        writer.close_quietly();
        return failure(Error(fmt::format("the server answered the rest of {} from byte {} with status {}",
                                         text::escape_for_log(url), part_len, rest->status)));
      }
      if (Status s = check_content_range(*rest, part_len, file.size()); !s) {
        writer.close_quietly();
        return failure(std::move(s.error()));
      }
      more = std::move(*rest);
      answer_from = part_len;
      received = receive(*more->reader, file.size(), writer, hash, part_len, counted, stop, observer);
    }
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

}  // namespace tervane
