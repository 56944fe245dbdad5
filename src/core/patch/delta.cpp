#include "core/patch/delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/patch/block_index.hpp"
#include "base/text.hpp"
#include "http/ranges.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using http::ByteRange;

constexpr size_t io_buffer_size = 1024 * 1024;
constexpr size_t write_buffer_size = 256 * 1024;
constexpr uint64_t writeback_step = 8 * 1024 * 1024;
// At most this many ranges per request (servers limit them; 64 ranges keep
// the Range header near 3 KB).
constexpr size_t max_ranges_per_request = 64;
// Local bytes copied between two ranges of one answer: the server's answer
// waits meanwhile, so a request spans at most this much local work.
constexpr uint64_t max_copy_within_request = 64ull * 1024 * 1024;
// A local stretch this short between two missing ones is fetched with them:
// one range costs a part head of about this size.
constexpr uint64_t merge_gap = 256;
// Chunks of old content that matched no group are remembered for moved
// content, up to this many.
constexpr size_t max_loose_chunks = 1 << 20;
// The chunk entries of the missing groups are held in memory: at most this
// much (a whole 16 GiB file's entries, with the tool's parameters).
constexpr uint64_t max_entry_bytes = 64ull * 1024 * 1024;

uint64_t key_of(std::span<const uint8_t> digest) {
  uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

// Why a fetch stopped: the transfer broke (the file fails, as any download
// would), or the server does not serve the ranges as asked (the file is
// fetched whole instead).
struct FetchFailure {
  Error error;
  bool unserved = false;
};

// Fetches `ranges` of `url` in order, several per request while `multi`
// holds; a server that answers a list wrongly or only in part is asked one
// range at a time from then on (and `multi` turns false). Before the bytes of
// range k, before(k) runs; the bytes go to sink(k, bytes). `between[k]` is
// the local work done before range k, which bounds a request's span.
class RangeFetcher {
 public:
  RangeFetcher(http::Client& client, const CancelFlag& cancel, std::span<std::byte> buffer)
      : client_(client), cancel_(cancel), buffer_(buffer) {}

  bool multi = true;
  uint64_t received = 0;

  template <typename Before, typename Sink>
  std::expected<void, FetchFailure> fetch(const std::string& url, std::span<const ByteRange> ranges,
                                          std::optional<uint64_t> complete_length,
                                          std::span<const uint64_t> between, Before before, Sink sink) {
    size_t next = 0;
    while (next < ranges.size()) {
      size_t end = next + 1;
      if (multi) {
        uint64_t span = 0;
        while (end < ranges.size() && end - next < max_ranges_per_request &&
               span + (between.empty() ? 0 : between[end]) <= max_copy_within_request) {
          span += between.empty() ? 0 : between[end];
          ++end;
        }
      }
      const bool asked_many = end - next > 1;
      auto answer = http::http_get_ranges(client_, url, ranges.subspan(next, end - next), complete_length, cancel_);
      if (!answer) {
        if (answer.error().mismatch && asked_many) {
          multi = false;
          continue;
        }
        return std::unexpected(FetchFailure{std::move(answer.error().error), answer.error().mismatch});
      }
      if (!answer->honoured) {
        return std::unexpected(FetchFailure{Error("the server answers Range requests with the whole file"), true});
      }
      size_t served = 0;
      for (;;) {
        auto part = answer->parts->next_part();
        if (!part) {
          if (answer->parts->mismatch() && asked_many) {
            log::debug(log::Target::patch, fmt::format("{}; asking one range at a time", part.error().message()));
            multi = false;
            break;
          }
          return std::unexpected(FetchFailure{std::move(part.error()), answer->parts->mismatch()});
        }
        if (!*part) break;
        const size_t k = next + **part;
        if (Status s = before(k); !s) return std::unexpected(FetchFailure{std::move(s.error()), false});
        for (;;) {
          if (cancel_.is_set()) return std::unexpected(FetchFailure{Error("cancelled"), false});
          Result<size_t> n = answer->parts->read(buffer_);
          if (!n) {
            return std::unexpected(FetchFailure{std::move(n.error()).wrap("connection dropped"), false});
          }
          if (*n == 0) break;
          received += *n;
          if (Status s = sink(k, std::span<const std::byte>(buffer_.first(*n))); !s) {
            return std::unexpected(FetchFailure{std::move(s.error()), false});
          }
        }
        ++served;
      }
      if (served == 0 && !multi && !asked_many) {
        return std::unexpected(FetchFailure{Error("the server answered without the range asked"), true});
      }
      // A server that answers a list with its first range only serves one
      // range per request.
      if (served < end - next) multi = false;
      next += served;
    }
    return {};
  }

 private:
  http::Client& client_;
  const CancelFlag& cancel_;
  std::span<std::byte> buffer_;
};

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

// One step of building the file: bytes [at, at + length) of the new file,
// copied from the old file at `from`, or fetched.
struct Step {
  uint64_t at = 0;
  uint64_t length = 0;
  bool fetch = false;
  uint64_t from = 0;
};

void add_step(std::vector<Step>& steps, Step step) {
  if (step.length == 0) return;
  if (!steps.empty()) {
    Step& last = steps.back();
    if (last.fetch && step.fetch) {
      last.length += step.length;
      return;
    }
    if (!last.fetch && !step.fetch && last.from + last.length == step.from) {
      last.length += step.length;
      return;
    }
  }
  steps.push_back(step);
}

// Short local stretches between two fetched ones are fetched with them.
std::vector<Step> merge_short_copies(const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (size_t k = 0; k < steps.size(); ++k) {
    Step step = steps[k];
    const bool squeezed = !step.fetch && step.length <= merge_gap && k > 0 && k + 1 < steps.size() &&
                          steps[k - 1].fetch && steps[k + 1].fetch;
    if (squeezed) step.fetch = true;
    add_step(out, step);
  }
  return out;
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
  } else if (!resolve_destination("/root", ref.path)) {
    return "its path leaves the download base";
  }
  if (!text::is_lowercase_hex_digest(ref.sha256)) return "its digest is not 64 lowercase hex characters";
  if (ref.head < blocks::header_size || ref.head > blocks::max_head_size) return "its head length is out of range";
  return std::nullopt;
}

}  // namespace

Result<DeltaOutcome> build_from_blocks(const DeltaJob& job, http::Client& client) {
  const ManifestFile file = job.file;
  if (!file.blocks()) return not_built("the entry has no block index");
  if (auto problem = ref_problem(*file.blocks())) return not_built(fmt::format("the block index is unusable: {}", *problem));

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

  std::vector<std::byte> buffer_storage(io_buffer_size);
  const std::span<std::byte> buffer(buffer_storage);
  RangeFetcher fetcher(client, job.cancel, buffer);

  // The head, whole, checked against the manifest.
  std::string head;
  {
    const ByteRange range{0, file.blocks()->head - 1};
    auto got = fetcher.fetch(
        job.index_url, std::span<const ByteRange>(&range, 1), std::nullopt, {},
        [](size_t) -> Status { return {}; },
        [&](size_t, std::span<const std::byte> bytes) -> Status {
          head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return {};
        });
    if (!got) {
      if (job.cancel.is_set()) return fail("cancelled");
      return not_built(fmt::format("the block index cannot be fetched: {}", got.error().error.chain()), fetcher.received);
    }
  }
  Sha256 head_hash;
  head_hash.update(std::string_view(head));
  if (std::move(head_hash).finalize() != file.blocks()->sha256) {
    return not_built("the block index does not match its digest in the manifest", fetcher.received);
  }
  Result<blocks::IndexHead> index = blocks::parse_head(head, file.size(), file.sha256().hex());
  if (!index) return not_built(fmt::format("the block index is invalid: {}", index.error().message()), fetcher.received);
  const std::vector<blocks::GroupEntry>& groups = index->groups;

  // The first group the part file does not hold whole: everything before it
  // is kept, and building resumes at the part file's length.
  size_t first_group = 0;
  while (first_group < groups.size() && groups[first_group].offset + groups[first_group].length <= prefix) ++first_group;

  // The old file, cut as the index cuts: groups found whole, and loose chunks
  // of the groups that were not.
  std::unordered_multimap<uint64_t, size_t> wanted;  // group digest key -> group
  for (size_t g = first_group; g < groups.size(); ++g) wanted.emplace(key_of(groups[g].digest), g);
  std::vector<std::optional<uint64_t>> group_source(groups.size());
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> loose;  // chunk digest key -> offset, length
  {
    blocks::Scanner scanner(index->params, [&](std::span<const blocks::Chunk> chunks, const blocks::GroupDigest& digest) {
      bool matched = false;
      auto [from, to] = wanted.equal_range(key_of(digest));
      for (auto it = from; it != to; ++it) {
        const blocks::GroupEntry& group = groups[it->second];
        if (group.digest == digest && !group_source[it->second]) {
          group_source[it->second] = chunks.front().offset;
          matched = true;
        }
      }
      if (matched) return;
      for (const blocks::Chunk& chunk : chunks) {
        if (loose.size() >= max_loose_chunks) break;
        loose.try_emplace(key_of(chunk.digest), chunk.offset, chunk.length);
      }
    });
    for (;;) {
      if (job.cancel.is_set()) return fail("cancelled");
      Result<size_t> n = old->read(buffer);
      if (!n) return not_built(fmt::format("the old file cannot be read: {}", n.error().message()), fetcher.received);
      if (*n == 0) break;
      scanner.feed(buffer.first(*n));
    }
    scanner.finish();
  }

  // The chunk entries of the groups not found whole, in runs of adjacent
  // groups, each checked against its group's digest.
  std::vector<std::pair<size_t, size_t>> runs;  // [first, end) groups
  for (size_t g = first_group; g < groups.size(); ++g) {
    if (group_source[g]) continue;
    if (!runs.empty() && runs.back().second == g) {
      ++runs.back().second;
    } else {
      runs.emplace_back(g, g + 1);
    }
  }
  std::vector<ByteRange> entry_ranges;
  for (const auto& [g0, g1] : runs) {
    const uint64_t begin = index->chunk_entries_offset(groups[g0]);
    const uint64_t end = index->chunk_entries_offset(groups[g1 - 1]) + groups[g1 - 1].chunks * blocks::fine_entry_size;
    entry_ranges.push_back(ByteRange{begin, end - 1});
  }
  uint64_t entry_bytes = 0;
  for (const ByteRange& range : entry_ranges) entry_bytes += range.size();
  if (entry_bytes > max_entry_bytes) {
    return not_built(fmt::format("the chunk entries to fetch take {} bytes, more than the launcher holds",
                                 entry_bytes), fetcher.received);
  }
  std::vector<std::string> entries(entry_ranges.size());
  if (!entry_ranges.empty()) {
    const uint64_t index_size = index->head_size() + index->chunk_count * blocks::fine_entry_size;
    auto got = fetcher.fetch(
        job.index_url, entry_ranges, index_size, {}, [](size_t) -> Status { return {}; },
        [&](size_t k, std::span<const std::byte> bytes) -> Status {
          entries[k].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return {};
        });
    if (!got) {
      if (job.cancel.is_set()) return fail("cancelled");
      if (!got.error().unserved) return fail(std::move(got.error().error));
      return not_built(fmt::format("the block index cannot be fetched: {}", got.error().error.message()),
                       fetcher.received);
    }
  }

  // The steps that build the file from the end of the part file on.
  std::vector<Step> steps;
  const auto clip = [&](Step step) {
    if (step.at + step.length <= prefix) return;
    if (step.at < prefix) {
      const uint64_t cut = prefix - step.at;
      step.at += cut;
      step.from += cut;
      step.length -= cut;
    }
    add_step(steps, step);
  };
  size_t run = 0;
  for (size_t g = first_group; g < groups.size(); ++g) {
    const blocks::GroupEntry& group = groups[g];
    if (group_source[g]) {
      clip(Step{group.offset, group.length, false, *group_source[g]});
      continue;
    }
    while (runs[run].second <= g) ++run;
    const uint64_t entries_at = (groups[g].first_chunk - groups[runs[run].first].first_chunk) * blocks::fine_entry_size;
    Result<std::vector<blocks::Chunk>> chunks = blocks::parse_fines(
        std::string_view(entries[run]).substr(entries_at, group.chunks * blocks::fine_entry_size), group,
        index->params);
    if (!chunks) {
      return not_built(fmt::format("the block index is invalid: {}", chunks.error().message()), fetcher.received);
    }
    for (const blocks::Chunk& chunk : *chunks) {
      auto found = loose.find(key_of(chunk.digest));
      if (found != loose.end() && found->second.second == chunk.length) {
        clip(Step{chunk.offset, chunk.length, false, found->second.first});
      } else {
        clip(Step{chunk.offset, chunk.length, true, 0});
      }
    }
  }
  steps = merge_short_copies(steps);

  // Build: copy and fetch in file order, appending to the part file.
  Result<platform::File> opened = prefix == 0 ? platform::File::create(job.part) : platform::File::open_append(job.part);
  if (!opened) return fail(std::move(opened.error()));
  if (Result<uint64_t> length = opened->size(); !length || *length != prefix) {
    return fail(fmt::format("{} changed while the file was being prepared", text::escape_for_log(platform::display(job.part))));
  }
  PartOutput out(std::move(*opened), prefix);
  std::vector<std::byte> copy_storage(io_buffer_size);
  const std::span<std::byte> copy_buffer(copy_storage);
  uint64_t copied = 0;
  const auto report = [&] {
    if (job.progress) job.progress(out.length());
  };
  const auto copy = [&](const Step& step) -> Status {
    if (Status s = old->seek(step.from); !s) return s;
    for (uint64_t left = step.length; left > 0;) {
      if (job.cancel.is_set()) return fail("cancelled");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, copy_buffer.size()));
      Result<size_t> n = old->read(copy_buffer.first(want));
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return fail(fmt::format("{} became shorter while it was read", text::escape_for_log(platform::display(job.old_file))));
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
    if (job.cancel.is_set()) return fail("cancelled");
    if (!fetched.error().unserved) return fail(std::move(fetched.error().error));
    return not_built(fetched.error().error.message(), fetcher.received);
  }
  if (!finished) return fail(std::move(finished.error()));
  if (!closed) return fail(std::move(closed.error()));

  DeltaOutcome outcome;
  outcome.built = true;
  outcome.fetched = fetcher.received;
  outcome.reused = prefix + copied;
  log::info(log::Target::patch,
            fmt::format("updating {}: {} reused, {} fetched", text::escape_for_log(file.path()),
                        text::format_bytes(outcome.reused), text::format_bytes(outcome.fetched)));
  return outcome;
}

}  // namespace tervane
