#include "core/patch/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// A download streams through one read buffer of this size per file, and
// progress is reported once per this many bytes received.
constexpr size_t read_buffer_size = 1024 * 1024;
constexpr uint64_t report_interval = 1024 * 1024;
// The write buffer in front of the part file.
constexpr size_t write_buffer_size = 8192;

// A part file open for writing, with a small write buffer in front of it.
// Chunks at least as large as the buffer go straight to the file, so a
// 1 MiB read costs one write call and no copy. The file is only ever a plain
// file of its own: created fresh, or opened for appending without following
// a link.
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
  // `offset` bytes, the length the request resumed from.
  Status open_at(const fs::path& path, uint64_t offset) {
    Result<platform::File> file = platform::File::open_append(path);
    if (!file) return fail(std::move(file.error()));
    Result<uint64_t> length = file->size();
    if (!length) return fail(std::move(length.error()));
    if (*length != offset) {
      return fail(fmt::format("{} changed from {} to {} bytes during the request",
                              platform::display(path), offset, *length));
    }
    file_ = std::move(*file);
    return {};
  }

  Status append(std::span<const std::byte> data) {
    if (buffered_ + data.size() > write_buffer_size) {
      if (Status s = flush(); !s) return s;
    }
    if (data.size() >= write_buffer_size) return file_.write(data);
    std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
    buffered_ += data.size();
    return {};
  }

  Status flush() {
    if (buffered_ == 0) return {};
    const size_t n = buffered_;
    buffered_ = 0;
    return file_.write(std::span<const std::byte>(buffer_.data(), n));
  }

  // Flushes and closes; a failure of either is an error.
  Status close() {
    if (!file_.is_open()) return {};
    Status flushed = flush();
    Status closed = file_.close();
    if (!flushed) return flushed;
    return closed;
  }

  // Flushes and forces the content to the disk, then hashes the file through
  // the same handle, so the digest is that of the very file written, whatever
  // has appeared at its path meanwhile; then closes. A complete part file is
  // about to be renamed over a client file: without the sync, a power cut
  // after the rename could leave the client file empty or garbled on file
  // systems that write data back after metadata.
  Result<std::string> close_durably_and_hash() {
    if (Status s = flush(); !s) return fail(std::move(s.error()));
    if (Status s = file_.sync(); !s) return fail(std::move(s.error()));
    if (Status s = file_.seek(0); !s) return fail(std::move(s.error()));
    Result<std::string> digest = sha256_file(file_);
    if (!digest) return digest;
    if (Status s = file_.close(); !s) return fail(std::move(s.error()));
    return digest;
  }

  // Keeps what can be kept on an error path: flushes and closes, ignoring
  // failures.
  void close_quietly() {
    if (!file_.is_open()) return;
    (void)flush();
    (void)file_.close();
  }

 private:
  platform::File file_;
  size_t buffered_ = 0;
  std::array<std::byte, write_buffer_size> buffer_{};
};

// The counters of the download phase.
struct Progress {
  uint64_t done = 0;  // bytes of the plan accounted for so far
  uint64_t downloaded = 0;
  uint64_t bytes = 0;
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

// Whether a part file of the expected size holds the expected content. It is
// read only when it is a plain file of its own, and never through a link.
bool complete_part_matches(const fs::path& part, const ManifestFile& file) {
  Result<platform::File> opened = platform::File::open_append(part);
  if (!opened) return false;
  Result<uint64_t> length = opened->size();
  if (!length || *length != file.size) return false;
  Result<std::string> digest = sha256_file(*opened);
  if (!digest) {
    log::warn(log::Target::patch,
              fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(part)), digest.error().message()));
    return false;
  }
  return *digest == file.sha256;
}

Status download_file(const DownloadItem& item, const std::string& url, const DownloadPhase& phase,
                     http::Client& client, ProgressSink& sink, Progress& progress) {
  const ManifestFile& file = item.file.get();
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

  // A part file that is already complete and correct needs no request.
  if (offset == file.size) {
    if (complete_part_matches(part, file)) {
      if (Status s = install_file(part, item.dest); !s) return s;
      progress.done += offset;
      progress.downloaded += 1;
      progress.bytes += file.size;
      return {};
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
      return s;
    }
  }

  PartWriter writer;
  if (body.partial && offset > 0) {
    log::info(log::Target::patch, fmt::format("resuming {} at {} bytes", text::escape_for_log(file.path), offset));
    if (Status s = writer.open_at(part, offset); !s) return s;
  } else {
    // A full body (a server may ignore the Range header) restarts the file.
    offset = 0;
    if (Status s = writer.create(part); !s) return s;
  }
  uint64_t part_len = offset;
  uint64_t since_report = 0;
  progress.done += offset;

  std::vector<std::byte> buffer(read_buffer_size);  // zero-filled, freed with the file
  Status received = [&]() -> Status {
    for (;;) {
      if (phase.job.cancel.is_set()) return fail("cancelled");
      Result<size_t> n = body.reader->read(buffer);
      if (!n) return fail(std::move(n.error()).wrap("connection dropped"));
      if (*n == 0) return {};
      // Never write past the expected size: a server that sends more would
      // otherwise grow the part file without bound.
      const uint64_t room = file.size - part_len;
      const bool too_long = *n > room;
      const size_t take = too_long ? static_cast<size_t>(room) : *n;
      if (take > 0) {
        if (Status s = writer.append(std::span<const std::byte>(buffer.data(), take)); !s) return s;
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
    return received;
  }
  buffer = {};
  if (part_len != file.size) {
    if (Status s = writer.close(); !s) return s;
    return fail(fmt::format("got {} of {} bytes", part_len, file.size));
  }

  Result<std::string> digest = writer.close_durably_and_hash();
  if (!digest) return fail(std::move(digest.error()));
  if (*digest != file.sha256) {
    discard(part);
    return fail(fmt::format("sha256 mismatch: got {}, expected {}", *digest, file.sha256));
  }

  if (Status s = install_file(part, item.dest); !s) return s;
  sink.send(event::Downloading{file.path, progress.done, phase.total});
  progress.downloaded += 1;
  progress.bytes += file.size;
  return {};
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
  for (const DownloadItem& item : phase.plan) {
    const ManifestFile& file = item.file.get();
    // A URL that cannot be derived is a fault of the manifest as a whole, not
    // of this file, so it is reported without the "updating" context.
    Result<std::string> url = download_url(file, phase.manifest, phase.job.manifest_url);
    if (!url) return fail(std::move(url.error()));
    if (Status s = download_file(item, *url, phase, client, sink, progress); !s) {
      return fail(std::move(s.error()).wrap(fmt::format("updating {}", text::escape_for_log(file.path))));
    }
  }
  // Plain removal: it only succeeds when nothing (say a stray part file of an
  // older release) is left in the folder.
  std::error_code ignored;
  fs::remove(phase.staging, ignored);
  return PatchSummary{phase.checked, progress.downloaded, progress.bytes};
}

}  // namespace tervane
