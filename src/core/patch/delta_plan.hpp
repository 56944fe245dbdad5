// Planning a delta update: what the old file holds of the new one, found by
// cutting it as the block index cuts, and the steps that then build the new
// file in order, each copied from the old file or fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "core/patch/block_index.hpp"
#include "platform/platform.hpp"

namespace tervane::delta {

// One step of building the file: bytes [at, at + length) of the new file,
// copied from the old file at `from`, or fetched.
struct Step {
  uint64_t at = 0;
  uint64_t length = 0;
  bool fetch = false;
  uint64_t from = 0;
  bool operator==(const Step&) const = default;
};

// A local stretch this short between two missing ones is fetched with them:
// one range costs a part head of about this size.
inline constexpr uint64_t merge_gap = 256;

// The key a chunk's digest is looked up by.
uint64_t chunk_key(const blocks::FineDigest& digest);

// Chunks of old content that matched no group (for moved content), looked up
// by chunk_key: a flat table of 24 bytes a chunk, sorted once the old file is
// read. The first chunk added with a key is the one found.
class LooseChunks {
 public:
  struct Entry {
    uint64_t key = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  // Room for `count` chunks; false when the table is full (it stays as it is).
  // Growing asks `take_memory` for the bytes first, when given.
  bool add(uint64_t key, uint64_t offset, uint32_t length, const std::function<bool(uint64_t bytes)>& take_memory = {});
  // Sorts the table for find(); adding after it is a fault.
  void seal();
  // The chunk of this key, after seal(); null when there is none.
  const Entry* find(uint64_t key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// What the old file holds of the new one, cut as the index cuts.
struct OldContent {
  // Per group of the new file: where the old file holds it whole.
  std::vector<std::optional<uint64_t>> group_source;
  LooseChunks loose;
  // Why the index cannot be trusted, found while matching (a group whose
  // digest matched but whose length or chunk count in the head is not what
  // its chunk entries hold); "" when nothing was.
  std::string invalid;
};

// How far the old file is read. It holds what an update keeps of the new file
// near where the new file has it: reading far past the new file's size finds
// nothing an ordinary update moved there, so an old file much larger than
// the new one is read no further than twice its size and a few mebibytes.
uint64_t old_scan_limit(uint64_t new_size);

struct ScanOptions {
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();  // read no further
  // Asked before the table of loose chunks grows, with the bytes it needs;
  // false: no more loose chunks are kept.
  std::function<bool(uint64_t bytes)> take_memory;
  // The bytes read so far, after every read.
  std::function<void(uint64_t scanned)> progress;
};

// The first group the part file's `prefix` does not hold whole: everything
// before it is kept, and building resumes at the part file's length.
size_t first_group_to_build(std::span<const blocks::GroupEntry> groups, uint64_t prefix);

// Reads `old` through `buffer`, cutting it by `params`, and finds the groups
// of `groups` from `first` on that it holds whole, and its loose chunks. A
// group matches by its digest, which covers its chunk entries; its length and
// chunk count in the head must then be those of the entries, or the index is
// `invalid`. The reading ends at the old file's end, at options.max_bytes, or
// as soon as every group is found (loose chunks are then of no use). Errors:
// "cancelled" once `cancel` is set, a failed read.
Result<OldContent> match_old_file(platform::File& old, const blocks::Params& params,
                                  std::span<const blocks::GroupEntry> groups, size_t first, std::span<std::byte> buffer,
                                  const CancelFlag& cancel, const ScanOptions& options = {});

// The memory match_old_file holds for each group beside the group table.
inline constexpr uint64_t match_bytes_per_group = sizeof(std::optional<uint64_t>) + sizeof(std::pair<uint64_t, size_t>);

// The steps that build the new file from the end of its `prefix` on, in file
// order: each group from the first one the prefix does not hold whole is
// copied when the old file holds it whole; otherwise its chunks, taken in
// order from `missing_chunks` (the chunks of every such group, from that
// first group on), are each copied where a loose chunk of the old file
// matches it, or fetched. Adjacent steps of one kind are joined, and a short
// copy between two fetches is fetched with them.
std::vector<Step> plan_steps(std::span<const blocks::GroupEntry> groups, const OldContent& old,
                             std::span<const blocks::Chunk> missing_chunks, uint64_t prefix);

// Why `steps` cannot build a file of `new_size` bytes from the end of its
// `prefix` out of an old file of `old_size` bytes: they must follow each
// other from the prefix to the end of the file, and every copy lie inside
// the old file. nullopt when they can.
std::optional<std::string> steps_problem(std::span<const Step> steps, uint64_t prefix, uint64_t new_size,
                                         uint64_t old_size);

}  // namespace tervane::delta
