// Planning a delta update: what the old file holds of the new one, found by
// cutting it as the block index cuts, and the steps that then build the new
// file in order, each copied from the old file or fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// What the old file holds of the new one, cut as the index cuts.
struct OldContent {
  // Per group of the new file: where the old file holds it whole.
  std::vector<std::optional<uint64_t>> group_source;
  // Chunks of old content that matched no group (for moved content):
  // chunk_key -> offset, length.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> loose;
};

// The first group the part file's `prefix` does not hold whole: everything
// before it is kept, and building resumes at the part file's length.
size_t first_group_to_build(std::span<const blocks::GroupEntry> groups, uint64_t prefix);

// Reads `old` to its end through `buffer`, cutting it by `params`, and finds
// the groups of `groups` from `first` on that it holds whole, and its loose
// chunks. Errors: "cancelled" once `cancel` is set, a failed read.
Result<OldContent> match_old_file(platform::File& old, const blocks::Params& params,
                                  std::span<const blocks::GroupEntry> groups, size_t first, std::span<std::byte> buffer,
                                  const CancelFlag& cancel);

// The steps that build the new file from the end of its `prefix` on, in file
// order: each group from the first one the prefix does not hold whole is
// copied when the old file holds it whole; otherwise its chunks, taken in
// order from `missing_chunks` (the chunks of every such group, from that
// first group on), are each copied where a loose chunk of the old file
// matches it, or fetched. Adjacent steps of one kind are joined, and a short
// copy between two fetches is fetched with them.
std::vector<Step> plan_steps(std::span<const blocks::GroupEntry> groups, const OldContent& old,
                             std::span<const blocks::Chunk> missing_chunks, uint64_t prefix);

}  // namespace tervane::delta
