// Delta updates: a file whose manifest entry names a block index is built
// from the bytes the client already holds (the old file at its destination,
// the part file of an interrupted run) and byte ranges fetched with plain
// HTTP Range requests, several per request where the server answers
// multipart/byteranges correctly, one per request otherwise.
//
// The new file is written in order into its part file, so the part file is
// a prefix of the new file at every moment and a killed run resumes from it.
// The result is not trusted: produce_part_from_blocks verifies the complete
// part file by size and SHA-256 like any other before it is installed.
//
//   delta_fetch.hpp ... the ranges fetched, of the index and of the file
//   delta_plan.hpp .... the old file matched, and the steps planned
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <functional>
#include <algorithm>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"
#include "core/patch/transfer.hpp"
#include "base/cancel.hpp"
#include "http/http.hpp"

namespace tervane {

// The memory delta builds may hold, shared by the transfers of a run. What a
// build keeps of its block index (the head and its groups, the tables of the
// old file's scan, the chunk entries it fetches and the steps it plans) is
// taken from here before it is loaded and given back when the build ends. A
// build that cannot get what it needs fetches its file whole instead, so a
// large (even a hostile) index never costs more than this.
class DeltaMemory {
 public:
  static constexpr uint64_t default_total = 48ull * 1024 * 1024;
  static constexpr uint64_t default_per_file = 32ull * 1024 * 1024;
  explicit DeltaMemory(uint64_t total = default_total, uint64_t per_file = default_per_file)
      : total_(total), per_file_(per_file) {}
  DeltaMemory(const DeltaMemory&) = delete;
  DeltaMemory& operator=(const DeltaMemory&) = delete;

  // What one build holds; given back when it ends.
  class Lease {
   public:
    explicit Lease(DeltaMemory& memory) : memory_(memory) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { memory_.give(held_); }
    // `bytes` more, when the build's share and the run's allow them.
    bool take(uint64_t bytes);
    uint64_t held() const { return held_; }
    // What this build could still take now.
    uint64_t available() const;

   private:
    DeltaMemory& memory_;
    uint64_t held_ = 0;
  };

  uint64_t total() const { return total_; }
  uint64_t per_file() const { return per_file_; }
  uint64_t in_use() const;
  uint64_t peak() const;  // the most ever held at once

 private:
  void give(uint64_t bytes);
  const uint64_t total_;
  const uint64_t per_file_;
  mutable std::mutex mutex_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
};

struct DeltaJob {
  ManifestFile file;  // with its `blocks`
  std::string file_url;
  std::string index_url;
  std::filesystem::path part;      // the part file: a prefix of the file, or absent
  std::filesystem::path old_file;  // the file at the destination; read when it is a plain file
  CancelFlag cancel;
  // The length of the new file produced so far (the part file's length,
  // counting bytes not yet written out), after every step.
  std::function<void(uint64_t produced)> progress;
  // The run's memory for delta builds; null: a budget of this build's own.
  DeltaMemory* memory = nullptr;
};

struct DeltaOutcome {
  // True: the part file holds file.size() bytes. False: the file cannot be
  // built from blocks here (no usable index, no old file, a server that
  // does not serve ranges as asked); the part file is still a prefix of the
  // file, to be completed by a whole-file download.
  bool built = false;
  uint64_t reused = 0;   // bytes taken from local files (the part file's prefix included)
  uint64_t fetched = 0;  // bytes received: ranges of the file and of its index
  std::string reason;    // why not built, for the log; "" when there was nothing to reuse
};

// Errors end the file as a download's errors do: "cancelled", a broken
// transfer, a disk error. The part file keeps what was written.
Result<DeltaOutcome> build_from_blocks(const DeltaJob& job, http::Client& client);

// A file whose entry names a block index: its part file built from the
// bytes the client holds and fetched ranges (build_from_blocks), then
// verified like a complete part file. Nothing (nullopt) when it cannot be
// built that way or does not verify: the part file is then a prefix for
// produce_part, and `observer` is a SkipCounted that keeps the progress
// already reported from being counted twice.
class SkipCounted;
std::expected<std::optional<Pending>, TransferFailure> produce_part_from_blocks(
    const DownloadItem& item, const std::string& url, const std::string& index_url, const std::filesystem::path& part,
    http::Client& client, const CancelFlag& stop, TransferTools& tools, TransferObserver& observer, SkipCounted& then,
    DeltaMemory* memory = nullptr);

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
