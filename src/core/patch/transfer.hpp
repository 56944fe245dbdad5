// One planned file produced into its part file and verified: taken from a
// part file that is already complete, or fetched over HTTP (resuming a
// shorter part file) and hashed as it arrives. The result is the open,
// verified part file for the Installer. Every way of producing a part file
// ends here with the same result; several transfers run at once, each on a
// thread of its own with its own TransferTools.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/install.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

class HashPipeline;

// What one transfer thread keeps from file to file: the hashing of arriving
// bytes (with its buffers) and a scratch buffer, each made when first needed.
class TransferTools {
 public:
  TransferTools();
  ~TransferTools();
  TransferTools(const TransferTools&) = delete;
  TransferTools& operator=(const TransferTools&) = delete;

  HashPipeline& hash();
  std::span<std::byte> scratch();

 private:
  std::unique_ptr<HashPipeline> hash_;
  std::vector<std::byte> scratch_;
};

// Told what a transfer does as it goes, on the transfer's thread.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The server answered with the body to come; the first `offset` bytes of
  // the part file are kept (0 when the file starts over).
  virtual void answered(uint64_t offset) = 0;
  // `n` more bytes of the body are in the part file.
  virtual void received(uint64_t n) = 0;
  // The part file was already complete and correct: `size` bytes, no request.
  virtual void found_complete(uint64_t size) = 0;
};

struct TransferFailure {
  Error error;              // without the "updating {path}" context
  bool unanswered = false;  // the request got no response at all; nothing was written
};

// Produces `part` for `item` from `url`. A part file that is not a plain file
// of its own is removed unread, and one with ranges recorded beside it is
// deleted with its record (forget_ranges); a complete, correct one is taken
// without a request. Everything received is kept in the part file on every failure,
// except after a digest mismatch or an answer that does not fit the part
// file (then it is deleted, so the next run starts over). `stop` ends a
// transfer within about a second ("cancelled").
std::expected<Pending, TransferFailure> produce_part(const DownloadItem& item, const std::string& url,
                                                     const std::filesystem::path& part, http::Client& client,
                                                     const CancelFlag& stop, Installer& installer,
                                                     TransferTools& tools, TransferObserver& observer);

// The record beside a part file that is being fetched in ranges:
// "{name}.ranges" for "{name}.part". While it exists, the part file is read
// through it (bytes outside its written regions mean nothing); without it, a
// part file is a prefix of its file.
std::filesystem::path ranges_record_path(const std::filesystem::path& part);

// Makes `part` a prefix again: when a ranges record lies beside it, the part
// file (whose regions are not a prefix) and then the record are deleted, so
// the file starts from zero. An error when either cannot be deleted.
Status forget_ranges(const std::filesystem::path& part);

// The bytes of `file` that a transfer into `part` would keep: the part
// file's length when it is a prefix (no ranges record beside it) no longer
// than the file, the bytes its record counts as written when it has one that
// can be trusted, and 0 for anything else (nothing there, a record that
// does not verify: the file starts from zero).
uint64_t part_bytes_kept(const std::filesystem::path& part, const ManifestFile& file);

// Fetching one file as several ranges, each on a connection of its own,
// into the same part file at their offsets.
struct RangePlan {
  size_t connections = 1;  // at most this many requests at once
  size_t ranges = 1;       // the remaining bytes are split into this many, when no record says otherwise
  // Called, when set, for each connection beyond the first that the ranges
  // no longer need while they go on (fewer ranges left than connections).
  std::function<void()> release_connection = {};
  // Called, when set, now and then while ranges wait for a connection: true
  // when one more was given (it goes back through release_connection, or
  // with the others when the transfer ends).
  std::function<bool()> borrow_connection = {};
};

// Produces `part` for `item` from `url` in ranges. The ranges are recorded
// beside the part file (ranges_record_path) before a byte is written outside
// the part file's prefix, and the record is replaced atomically as they
// grow, after the part file is synced, so a later run resumes each range
// from where it stood. A record that does not verify, or does not fit the
// part file, is never trusted: the file starts from zero. The file is hashed
// as its in-order prefix grows, read back from the part file. Nothing
// (nullopt) when the server answers the first range with the whole file: the
// caller fetches it in one stream (produce_part), and nothing was reported
// to `observer` yet. Failures are produce_part's; the first failure of a
// range stops the others, and what they received stays recorded. Reports
// reach `observer` one at a time, from the range threads.
std::expected<std::optional<Pending>, TransferFailure> produce_part_in_ranges(
    const DownloadItem& item, const std::string& url, const std::filesystem::path& part, http::Client& client,
    const CancelFlag& stop, const RangePlan& plan, TransferTools& tools, TransferObserver& observer);

// A file whose entry names a block index: its part file built from the
// bytes the client holds and fetched ranges (build_from_blocks), then
// verified like a complete part file. Nothing (nullopt) when it cannot be
// built that way or does not verify: the part file is then a prefix for
// produce_part, and `observer` is a SkipCounted that keeps the progress
// already reported from being counted twice.
class SkipCounted;
std::expected<std::optional<Pending>, TransferFailure> produce_part_from_blocks(
    const DownloadItem& item, const std::string& url, const std::string& index_url, const std::filesystem::path& part,
    http::Client& client, const CancelFlag& stop, TransferTools& tools, TransferObserver& observer,
    SkipCounted& then);

// Passes a transfer's reports on, minus the first `skip` bytes of the file
// (those reported while it was being built from blocks).
class SkipCounted final : public TransferObserver {
 public:
  explicit SkipCounted(TransferObserver& inner) : inner_(inner) {}
  void skip(uint64_t bytes) { skip_ = bytes; }
  void answered(uint64_t offset) override { inner_.answered(offset - take(offset)); }
  void received(uint64_t n) override {
    if (const uint64_t rest = n - take(n); rest > 0) inner_.received(rest);
  }
  void found_complete(uint64_t size) override { inner_.found_complete(size - take(size)); }

 private:
  uint64_t take(uint64_t n) {
    const uint64_t taken = std::min(skip_, n);
    skip_ -= taken;
    return taken;
  }
  TransferObserver& inner_;
  uint64_t skip_ = 0;
};

}  // namespace tervane
