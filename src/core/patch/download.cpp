#include "core/patch/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tervane {
namespace {

namespace fs = std::filesystem;

// A download streams through one read buffer of this size per file, and
// progress is reported once per this many bytes received.
constexpr size_t read_buffer_size = 1024 * 1024;
constexpr uint64_t report_interval = 1024 * 1024;
// The write buffer in front of the part file.
constexpr size_t write_buffer_size = 8192;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A part file open for writing, with a small write buffer in front of it.
// Chunks at least as large as the buffer go straight to the file, so a
// 1 MiB read costs one write call and no copy.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Creates the file, or truncates an existing one to zero length.
  Status create(const fs::path& path) { return open(path, /*truncate=*/true); }

  // Opens an existing file without creating or truncating it and positions
  // it at `offset`.
  Status open_at(const fs::path& path, uint64_t offset) {
    if (Status s = open(path, /*truncate=*/false); !s) return s;
#ifdef _WIN32
    const bool positioned = _lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) >= 0;
#else
    const bool positioned = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
    if (!positioned) {
      const std::error_code ec = last_error();
      close_quietly();
      return fail_os(ec);
    }
    return {};
  }

  Status append(std::span<const std::byte> data) {
    if (buffered_ + data.size() > write_buffer_size) {
      if (Status s = flush(); !s) return s;
    }
    if (data.size() >= write_buffer_size) return write_all(data);
    std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
    buffered_ += data.size();
    return {};
  }

  Status flush() {
    if (buffered_ == 0) return {};
    const size_t n = buffered_;
    buffered_ = 0;
    return write_all(std::span<const std::byte>(buffer_.data(), n));
  }

  // Flushes and closes; a failure of either is an error.
  Status close() {
    if (fd_ < 0) return {};
    Status flushed = flush();
    const int fd = std::exchange(fd_, -1);
#ifdef _WIN32
    const bool closed = ::_close(fd) == 0;
#else
    const bool closed = ::close(fd) == 0;
#endif
    if (!flushed) return flushed;
    if (!closed) return fail_os(last_error());
    return {};
  }

  // Flushes, forces the content to the disk, and closes. A complete part file
  // is about to be renamed over a client file: without this, a power cut after
  // the rename could leave the client file empty or garbled on file systems
  // that write data back after metadata.
  Status close_durably() {
    if (fd_ < 0) return {};
    if (Status s = flush(); !s) return s;
#ifdef _WIN32
    const bool synced = ::_commit(fd_) == 0;
#else
    const bool synced = ::fsync(fd_) == 0;
#endif
    if (!synced) return fail_os(last_error());
    return close();
  }

  // Keeps what can be kept on an error path: flushes and closes, ignoring
  // failures.
  void close_quietly() {
    if (fd_ < 0) return;
    (void)flush();
    (void)close();
  }

 private:
  Status open(const fs::path& path, bool truncate) {
#ifdef _WIN32
    int flags = _O_WRONLY | _O_BINARY | _O_NOINHERIT;
    if (truncate) flags |= _O_CREAT | _O_TRUNC;
    fd_ = ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
    int flags = O_WRONLY | O_CLOEXEC;
    if (truncate) flags |= O_CREAT | O_TRUNC;
    fd_ = ::open(path.c_str(), flags, 0644);
#endif
    if (fd_ < 0) return fail_os(last_error());
    return {};
  }

  Status write_all(std::span<const std::byte> data) {
    while (!data.empty()) {
#ifdef _WIN32
      const unsigned chunk =
          static_cast<unsigned>(std::min<size_t>(data.size(), std::numeric_limits<int>::max()));
      const int written = ::_write(fd_, data.data(), chunk);
#else
      const ssize_t written = ::write(fd_, data.data(), data.size());
#endif
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail_os(last_error());
      }
      data = data.subspan(static_cast<size_t>(written));
    }
    return {};
  }

  int fd_ = -1;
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
void discard(const fs::path& part) {
  std::error_code ignored;
  fs::remove(part, ignored);
}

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

  // Resume from an existing part file unless it is longer than the file.
  uint64_t offset = 0;
  {
    std::error_code ec;
    const uintmax_t length = fs::file_size(part, ec);
    if (!ec && length <= file.size) offset = length;
  }

  // A part file that is already complete and correct needs no request.
  if (offset == file.size) {
    if (file_matches(part, file)) {
      if (Status s = install_file(part, item.dest); !s) return s;
      progress.done += offset;
      progress.downloaded += 1;
      progress.bytes += file.size;
      return {};
    }
    offset = 0;
  }

  Result<http::HttpBody> response = http::http_get(client, url, offset);
  if (!response) return fail(std::move(response.error()));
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
  if (Status s = part_len == file.size ? writer.close_durably() : writer.close(); !s) return s;
  if (part_len != file.size) {
    return fail(fmt::format("got {} of {} bytes", part_len, file.size));
  }

  Result<std::string> digest = sha256_file(part);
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
  fs::rename(part, dest, ec);
  if (ec) return fail(Error::os(ec).wrap(fmt::format("cannot replace {}", text::escape_for_log(dest.string()))));
  return {};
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
