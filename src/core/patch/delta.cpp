#include "core/patch/delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/log.hpp"
#include "core/patch/block_index.hpp"
#include "core/patch/delta_fetch.hpp"
#include "core/patch/delta_plan.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/patch/transfer_parts.hpp"
#include "core/sha256.hpp"
#include "http/ranges.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using delta::RangeFetcher;
using delta::Step;
using http::ByteRange;

constexpr size_t io_buffer_size = 1024 * 1024;
constexpr size_t write_buffer_size = 256 * 1024;
constexpr uint64_t writeback_step = 8 * 1024 * 1024;
// What a build holds for each group of the index: its entry in the head as
// fetched, its parsed form, and the old file's scan tables.
constexpr uint64_t bytes_per_group = blocks::group_entry_size + sizeof(blocks::GroupEntry) +
                                     delta::match_bytes_per_group;
// And for each chunk of the groups it lacks: its entry as fetched, its parsed
// form, the steps planned (twice while short copies are merged) and the
// ranges asked for.
constexpr uint64_t bytes_per_missing_chunk = blocks::fine_entry_size + sizeof(blocks::Chunk) + 2 * sizeof(Step) +
                                             sizeof(ByteRange) + sizeof(size_t) + sizeof(uint64_t);

// The part file, written in order through a buffer. Every few mebibytes
// written are handed to the disk, so that the sync before the install has
// only the tail to wait for.
class PartOutput {
 public:
  PartOutput(platform::File file, uint64_t length) : file_(std::move(file)), length_(length) {}
  ~PartOutput() {
    if (file_.is_open()) {
      (void)flush();
      (void)file_.close();
    }
  }

  Status append(std::span<const std::byte> data) {
    if (buffer_.size() + data.size() > write_buffer_size) {
      if (Status s = flush(); !s) return s;
    }
    if (data.size() >= write_buffer_size) {
      if (Status s = write_out(data); !s) return s;
    } else {
      const auto* bytes = reinterpret_cast<const char*>(data.data());
      buffer_.append(bytes, data.size());
    }
    length_ += data.size();
    return {};
  }
  Status flush() {
    if (buffer_.empty()) return {};
    Status s = write_out(std::as_bytes(std::span<const char>(buffer_.data(), buffer_.size())));
    buffer_.clear();
    return s;
  }
  Status close() {
    Status flushed = flush();
    Status closed = file_.close();
    if (!flushed) return flushed;
    return closed;
  }
  uint64_t length() const { return length_; }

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
  std::string buffer_;
  uint64_t length_;
  uint64_t written_ = length_;  // bytes in the file, the buffer excluded
  uint64_t writeback_from_ = length_;
};

// Why `bytes` of memory cannot be taken for this build.
std::string memory_refused(const DeltaMemory& memory, const DeltaMemory::Lease& lease, std::string_view what,
                           uint64_t bytes) {
  if (lease.held() + bytes > memory.per_file()) {
    if (lease.held() == 0) {
      return fmt::format("{} need {} of memory, more than the {} a file may use", what, text::format_bytes(bytes),
                         text::format_bytes(memory.per_file()));
    }
    return fmt::format("{} need {} of memory, more than the {} left of the {} a file may use", what,
                       text::format_bytes(bytes), text::format_bytes(memory.per_file() - lease.held()),
                       text::format_bytes(memory.per_file()));
  }
  return fmt::format("{} need {} of memory, more than the {} left of the {} shared by the transfers now", what,
                     text::format_bytes(bytes), text::format_bytes(lease.available()),
                     text::format_bytes(memory.total()));
}

DeltaOutcome not_built(std::string reason, uint64_t fetched = 0) {
  DeltaOutcome outcome;
  outcome.reason = std::move(reason);
  outcome.fetched = fetched;
  return outcome;
}

// The block index reference must name a path beneath the download base (or
// an absolute URL) and a head of a sane length with a well-formed digest.
std::optional<std::string> ref_problem(const BlockIndexRef& ref) {
  if (ref.url) {
    if (!text::is_absolute_http_url(*ref.url)) return "its url is not an absolute http or https URL";
  } else if (!resolve_destination("/root", ref.path) || !text::remove_dot_segments("/" + ref.path)) {
    // As a URL path too: "%2e%2e" climbs like "..".
    return "its path leaves the download base";
  }
  if (!text::is_lowercase_hex_digest(ref.sha256)) return "its digest is not 64 lowercase hex characters";
  if (ref.head < blocks::header_size || ref.head > blocks::max_head_size) return "its head length is out of range";
  return std::nullopt;
}

// A stage of building that may end it early: with an error that ends the
// file, or with an outcome that is not built (the file is then fetched
// whole).
template <typename T>
using Stage = std::expected<T, Result<DeltaOutcome>>;

std::unexpected<Result<DeltaOutcome>> stop(DeltaOutcome outcome) {
  return std::unexpected(Result<DeltaOutcome>(std::move(outcome)));
}
std::unexpected<Result<DeltaOutcome>> stop(Error error) {
  return std::unexpected(Result<DeltaOutcome>(fail(std::move(error))));
}

// The head of the index, fetched whole and checked against the manifest.
Stage<blocks::IndexHead> fetch_index_head(const DeltaJob& job, RangeFetcher& fetcher) {
  const ManifestFile file = job.file;
  std::string head;
  head.reserve(static_cast<size_t>(file.blocks()->head));
  const ByteRange range{0, file.blocks()->head - 1};
  auto got = fetcher.fetch(
      job.index_url, std::span<const ByteRange>(&range, 1), std::nullopt, {}, [](size_t) -> Status { return {}; },
      [&](size_t, std::span<const std::byte> bytes) -> Status {
        head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      });
  if (!got) {
    if (job.cancel.is_set()) return stop(Error("cancelled"));
    return stop(
        not_built(fmt::format("the block index cannot be fetched: {}", got.error().error.chain()), fetcher.received));
  }
  Sha256 head_hash;
  head_hash.update(std::string_view(head));
  if (std::move(head_hash).finalize() != file.blocks()->sha256) {
    return stop(not_built("the block index does not match its digest in the manifest", fetcher.received));
  }
  Result<blocks::IndexHead> index = blocks::parse_head(head, file.size(), file.sha256().hex());
  if (!index) {
    return stop(not_built(fmt::format("the block index is invalid: {}", index.error().message()), fetcher.received));
  }
  return std::move(*index);
}

// The chunks of the groups from `first` on that the old file does not hold
// whole, in file order: their entries fetched in runs of adjacent groups,
// each group's checked against its digest.
Stage<std::vector<blocks::Chunk>> fetch_missing_chunks(const DeltaJob& job, RangeFetcher& fetcher,
                                                       const blocks::IndexHead& index, const delta::OldContent& old,
                                                       size_t first, DeltaMemory& memory, DeltaMemory::Lease& lease) {
  const std::vector<blocks::GroupEntry>& groups = index.groups;
  std::vector<std::pair<size_t, size_t>> runs;  // [first, end) groups
  for (size_t g = first; g < groups.size(); ++g) {
    if (old.group_source[g]) continue;
    if (!runs.empty() && runs.back().second == g) {
      ++runs.back().second;
    } else {
      runs.emplace_back(g, g + 1);
    }
  }
  std::vector<ByteRange> entry_ranges;
  for (const auto& [g0, g1] : runs) {
    const uint64_t begin = index.chunk_entries_offset(groups[g0]);
    const uint64_t end = index.chunk_entries_offset(groups[g1 - 1]) + groups[g1 - 1].chunks * blocks::fine_entry_size;
    entry_ranges.push_back(ByteRange{begin, end - 1});
  }
  uint64_t entry_bytes = 0;
  for (const ByteRange& range : entry_ranges) entry_bytes += range.size();
  const uint64_t missing = entry_bytes / blocks::fine_entry_size;
  const uint64_t need = (missing + groups.size() - first) * bytes_per_missing_chunk;
  if (!lease.take(need)) {
    return stop(not_built(memory_refused(memory, lease, "the chunk entries to fetch", need), fetcher.received));
  }
  std::vector<std::string> entries(entry_ranges.size());
  if (!entry_ranges.empty()) {
    const uint64_t index_size = index.head_size() + index.chunk_count * blocks::fine_entry_size;
    auto got = fetcher.fetch(
        job.index_url, entry_ranges, index_size, {}, [](size_t) -> Status { return {}; },
        [&](size_t k, std::span<const std::byte> bytes) -> Status {
          entries[k].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return {};
        });
    if (!got) {
      if (job.cancel.is_set()) return stop(Error("cancelled"));
      if (!got.error().unserved) return stop(std::move(got.error().error));
      return stop(not_built(fmt::format("the block index cannot be fetched: {}", got.error().error.message()),
                            fetcher.received));
    }
  }
  std::vector<blocks::Chunk> chunks;
  chunks.reserve(static_cast<size_t>(missing));
  for (size_t run = 0; run < runs.size(); ++run) {
    const auto [g0, g1] = runs[run];
    for (size_t g = g0; g < g1; ++g) {
      const uint64_t entries_at = (groups[g].first_chunk - groups[g0].first_chunk) * blocks::fine_entry_size;
      Result<std::vector<blocks::Chunk>> parsed = blocks::parse_fines(
          std::string_view(entries[run]).substr(entries_at, groups[g].chunks * blocks::fine_entry_size), groups[g],
          index.params);
      if (!parsed) {
        return stop(
            not_built(fmt::format("the block index is invalid: {}", parsed.error().message()), fetcher.received));
      }
      chunks.insert(chunks.end(), parsed->begin(), parsed->end());
    }
    std::string().swap(entries[run]);  // read into chunks: its bytes are let go
  }
  return chunks;
}

// Copies and fetches `steps` in file order, appending to the part file,
// which holds `prefix` bytes of the new file. The bytes copied from the old
// file.
Stage<uint64_t> write_steps(const DeltaJob& job, platform::File& old, RangeFetcher& fetcher,
                            const std::vector<Step>& steps, uint64_t prefix) {
  const ManifestFile file = job.file;
  Result<platform::File> opened = prefix == 0 ? platform::File::create(job.part)
                                              : platform::File::open_append(job.part);
  if (!opened) return stop(std::move(opened.error()));
  if (Result<uint64_t> length = opened->size(); !length || *length != prefix) {
    return stop(Error(fmt::format("{} changed while the file was being prepared",
                                  text::escape_for_log(platform::display(job.part)))));
  }
  PartOutput out(std::move(*opened), prefix);
  std::vector<std::byte> copy_storage(io_buffer_size);
  const std::span<std::byte> copy_buffer(copy_storage);
  uint64_t copied = 0;
  const auto report = [&] {
    if (job.progress) job.progress(out.length());
  };
  const auto copy = [&](const Step& step) -> Status {
    if (Status s = old.seek(step.from); !s) return s;
    for (uint64_t left = step.length; left > 0;) {
      if (job.cancel.is_set()) return fail("cancelled");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, copy_buffer.size()));
      Result<size_t> n = old.read(copy_buffer.first(want));
      if (!n) return fail(std::move(n.error()));
      if (*n == 0)
        return fail(
            fmt::format("{} became shorter while it was read", text::escape_for_log(platform::display(job.old_file))));
      if (Status s = out.append(copy_buffer.first(*n)); !s) return s;
      left -= *n;
      copied += *n;
      report();
    }
    return {};
  };

  std::vector<ByteRange> ranges;
  std::vector<size_t> range_step;
  std::vector<uint64_t> between;
  uint64_t local = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    if (!steps[k].fetch) {
      local += steps[k].length;
      continue;
    }
    ranges.push_back(ByteRange{steps[k].at, steps[k].at + steps[k].length - 1});
    range_step.push_back(k);
    between.push_back(local);
    local = 0;
  }
  size_t next_step = 0;
  // Copies every step before `end` not yet done.
  const auto copy_until = [&](size_t end) -> Status {
    for (; next_step < end; ++next_step) {
      if (steps[next_step].fetch) continue;  // done by its range
      if (Status s = copy(steps[next_step]); !s) return s;
    }
    return {};
  };
  auto fetched = fetcher.fetch(
      job.file_url, ranges, file.size(), between,
      [&](size_t k) -> Status {
        if (Status s = copy_until(range_step[k]); !s) return s;
        next_step = range_step[k] + 1;
        return {};
      },
      [&](size_t, std::span<const std::byte> bytes) -> Status {
        if (Status s = out.append(bytes); !s) return s;
        report();
        return {};
      });
  Status finished = fetched ? copy_until(steps.size()) : Status();
  Status closed = out.close();
  if (!fetched) {
    if (job.cancel.is_set()) return stop(Error("cancelled"));
    if (!fetched.error().unserved) return stop(std::move(fetched.error().error));
    return stop(not_built(fetched.error().error.message(), fetcher.received));
  }
  if (!finished) return stop(std::move(finished.error()));
  if (!closed) return stop(std::move(closed.error()));

  return copied;
}

}  // namespace

bool DeltaMemory::Lease::take(uint64_t bytes) {
  std::lock_guard lock(memory_.mutex_);
  if (bytes > memory_.per_file_ - held_ || bytes > memory_.total_ - memory_.used_) return false;
  held_ += bytes;
  memory_.used_ += bytes;
  memory_.peak_ = std::max(memory_.peak_, memory_.used_);
  return true;
}

uint64_t DeltaMemory::Lease::available() const {
  std::lock_guard lock(memory_.mutex_);
  return std::min(memory_.per_file_ - held_, memory_.total_ - memory_.used_);
}

void DeltaMemory::give(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
}

uint64_t DeltaMemory::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

uint64_t DeltaMemory::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

Result<DeltaOutcome> build_from_blocks(const DeltaJob& job, http::Client& client) {
  const ManifestFile file = job.file;
  if (!file.blocks()) return not_built("the entry has no block index");
  if (auto problem = ref_problem(*file.blocks()))
    return not_built(fmt::format("the block index is unusable: {}", *problem));

  // What is already there: the part file's prefix, and the old file.
  // Nothing to reuse: a plain download, without a word.
  if (file.size() == 0) return not_built("");
  uint64_t prefix = 0;
  if (Result<platform::Entry> entry = platform::inspect(job.part); entry) {
    if (entry->kind == platform::Entry::Kind::plain_file && entry->size <= file.size()) prefix = entry->size;
  }
  if (prefix == file.size()) {
    // Complete already: the caller verifies it.
    DeltaOutcome done;
    done.built = true;
    done.reused = prefix;
    return done;
  }
  Result<platform::Entry> old_entry = platform::inspect(job.old_file);
  if (!old_entry || old_entry->kind != platform::Entry::Kind::plain_file || old_entry->size == 0) {
    return not_built("");
  }
  Result<platform::File> old = platform::File::open_read(job.old_file);
  if (!old) return not_built("the old file cannot be read");

  // The memory the index costs is taken before its head is fetched, from
  // the head's length in the manifest (its group count).
  DeltaMemory own_memory;
  DeltaMemory& memory = job.memory != nullptr ? *job.memory : own_memory;
  DeltaMemory::Lease lease(memory);
  const uint64_t head_cost = blocks::header_size +
                             (file.blocks()->head - blocks::header_size) / blocks::group_entry_size * bytes_per_group;
  if (!lease.take(head_cost)) return not_built(memory_refused(memory, lease, "its block index would", head_cost));

  std::vector<std::byte> buffer_storage(io_buffer_size);
  const std::span<std::byte> buffer(buffer_storage);
  RangeFetcher fetcher(client, job.cancel, buffer);
  Stage<blocks::IndexHead> index = fetch_index_head(job, fetcher);
  if (!index) return std::move(index.error());

  // The old file, cut as the index cuts: groups found whole, and loose chunks
  // of the groups that were not. It is read no further than can help, and
  // its reading counts as the first half of building what the part file
  // lacks.
  const size_t first = delta::first_group_to_build(index->groups, prefix);
  const uint64_t scan_limit = std::min(old_entry->size, delta::old_scan_limit(file.size()));
  const delta::ScanOptions scan{
      scan_limit, [&](uint64_t bytes) { return lease.take(bytes); },
      [&](uint64_t scanned) {
        if (!job.progress) return;
        const double share = static_cast<double>(std::min(scanned, scan_limit)) / static_cast<double>(scan_limit);
        job.progress(prefix + static_cast<uint64_t>(static_cast<double>((file.size() - prefix) / 2) * share));
      }};
  Result<delta::OldContent> old_content = delta::match_old_file(*old, index->params, index->groups, first, buffer,
                                                                job.cancel, scan);
  if (!old_content) {
    if (job.cancel.is_set()) return fail("cancelled");
    return not_built(fmt::format("the old file cannot be read: {}", old_content.error().message()), fetcher.received);
  }
  if (!old_content->invalid.empty()) {
    return not_built(fmt::format("the block index is invalid: {}", old_content->invalid), fetcher.received);
  }
  Stage<std::vector<blocks::Chunk>> missing = fetch_missing_chunks(job, fetcher, *index, *old_content, first, memory,
                                                                   lease);
  if (!missing) return std::move(missing.error());
  std::vector<Step> steps = delta::plan_steps(index->groups, *old_content, *missing, prefix);
  std::vector<blocks::Chunk>().swap(*missing);
  // Nothing is written that the steps cannot build: the part file stays a
  // prefix of the new file.
  Result<uint64_t> old_size = old->size();
  if (!old_size) return not_built("the old file cannot be read", fetcher.received);
  if (auto problem = delta::steps_problem(steps, prefix, file.size(), *old_size)) {
    return not_built(fmt::format("the block index is invalid: {}", *problem), fetcher.received);
  }

  Stage<uint64_t> copied = write_steps(job, *old, fetcher, steps, prefix);
  if (!copied) return std::move(copied.error());
  DeltaOutcome outcome;
  outcome.built = true;
  outcome.fetched = fetcher.received;
  outcome.reused = prefix + *copied;
  log::info(log::Target::patch, fmt::format("updating {}: {} reused, {} fetched", text::escape_for_log(file.path()),
                                            text::format_bytes(outcome.reused), text::format_bytes(outcome.fetched)));
  return outcome;
}

std::expected<std::optional<Pending>, TransferFailure> produce_part_from_blocks(
    const DownloadItem& item, const std::string& url, const std::string& index_url, const fs::path& part,
    http::Client& client, const CancelFlag& stop, TransferTools& tools, TransferObserver& observer, SkipCounted& then,
    DeltaMemory* memory) {
  const ManifestFile file = item.file;
  // Bytes of the new file produced, copied or fetched, are reported as they
  // come; a prefix kept from an earlier run counts as produced too.
  uint64_t counted = 0;
  bool started = false;
  DeltaJob job{file,
               url,
               index_url,
               part,
               item.dest,
               stop,
               [&](uint64_t produced) {
                 if (!started) {
                   observer.answered(0);
                   started = true;
                 }
                 if (produced > counted) {
                   observer.received(produced - counted);
                   counted = produced;
                 }
               },
               memory};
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
  if (std::optional<platform::File> ready = transfer_parts::complete_part(part, file, tools.scratch())) {
    if (counted == 0) {
      // Complete before this run: no byte of it was produced now.
      observer.found_complete(file.size());
      return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), false});
    }
    return std::optional<Pending>(Pending{&item, part, std::make_unique<platform::File>(std::move(*ready)), true});
  }
  log::warn(log::Target::patch,
            fmt::format("{} built from blocks does not verify; fetching it whole", text::escape_for_log(file.path())));
  (void)platform::remove_entry(part);
  return std::optional<Pending>();
}

}  // namespace tervane
