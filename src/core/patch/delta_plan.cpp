/*
 * Turns the old file's bytes and the new file's group table into an ordered list of copy and fetch
 * steps. match_old_file streams the old file through a scanner whose callback records where whole
 * groups lie and keeps the chunks of the other groups as loose ones. plan_steps then walks the
 * groups in file order, choosing a whole copy, a loose chunk or a fetch for each. Both look
 * digests up by the same short key, and the loose table must be sealed before it is searched.
 * steps_problem checks the finished list by arithmetic alone, without reading a file.
 */
#include "core/patch/delta_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tervane::delta {
namespace {

// Chunks of old content that matched no group are remembered for moved
// content, up to this many.
constexpr size_t max_loose_chunks = 1 << 20;

// Takes the digest's first eight bytes in the machine's own byte order, so the digest must have at
// least eight. Different digests may share a key.
uint64_t key_of(std::span<const uint8_t> digest) {
  uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

// Fetches join without a look at their positions, so callers must add steps in file order without
// gaps. Copies join only when their sources touch too: 100 bytes from 500, then 50 from 600,
// become 150 from 500.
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
    // Neighbours are judged as they were before merging. A fetch of 1000, a copy of 200 and a
    // fetch of 500 become one fetch of 1700, while two short copies in a row both stay copies.
    const bool squeezed = !step.fetch && step.length <= merge_gap && k > 0 && k + 1 < steps.size() &&
                          steps[k - 1].fetch && steps[k + 1].fetch;
    if (squeezed) step.fetch = true;
    add_step(out, step);
  }
  return out;
}

}  // namespace

uint64_t chunk_key(const blocks::FineDigest& digest) { return key_of(digest); }

bool LooseChunks::add(uint64_t key, uint64_t offset, uint32_t length,
                      const std::function<bool(uint64_t)>& take_memory) {
  // Memory is asked for only when the table is full, and only for the added room: growing from
  // 1024 to 2048 entries asks for 1024 more. A refusal leaves the table unchanged.
  if (entries_.size() == entries_.capacity()) {
    if (entries_.size() >= max_loose_chunks) return false;
    const size_t room = std::min(max_loose_chunks, std::max<size_t>(1024, 2 * entries_.capacity()));
    if (take_memory && !take_memory((room - entries_.capacity()) * sizeof(Entry))) return false;
    entries_.reserve(room);
  }
  entries_.push_back(Entry{key, offset, length});
  return true;
}

void LooseChunks::seal() {
  // Stable: of the chunks of one key, the first added is kept.
  std::ranges::stable_sort(entries_, {}, &Entry::key);
  const auto last = std::ranges::unique(entries_, {}, &Entry::key);
  entries_.erase(last.begin(), last.end());
}

// The pointer leads into the table itself, so it holds only while the table is neither changed nor
// destroyed.
const LooseChunks::Entry* LooseChunks::find(uint64_t key) const {
  const auto it = std::ranges::lower_bound(entries_, key, {}, &Entry::key);
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

uint64_t old_scan_limit(uint64_t new_size) {
  constexpr uint64_t slack = 16ull * 1024 * 1024;
  // For huge sizes the doubled value is capped so that adding the slack gives UINT64_MAX instead
  // of wrapping. A new file of 100 MiB gives 216 MiB.
  const uint64_t twice = new_size > (UINT64_MAX - slack) / 2 ? UINT64_MAX - slack : 2 * new_size;
  return twice + slack;
}

// A group ending exactly at the prefix counts as held. With groups of 100 and 150 bytes, a prefix
// of 180 gives 1 and a prefix of 250 gives 2, the group count.
size_t first_group_to_build(std::span<const blocks::GroupEntry> groups, uint64_t prefix) {
  size_t first = 0;
  while (first < groups.size() && groups[first].offset + groups[first].length <= prefix) ++first;
  return first;
}

Result<OldContent> match_old_file(platform::File& old, const blocks::Params& params,
                                  std::span<const blocks::GroupEntry> groups, size_t first, std::span<std::byte> buffer,
                                  const CancelFlag& cancel, const ScanOptions& options) {
  OldContent content;
  content.group_source.resize(groups.size());
  // Group digest key -> group, sorted by key: 16 bytes a group.
  std::vector<std::pair<uint64_t, size_t>> wanted;
  wanted.reserve(groups.size() - std::min(first, groups.size()));
  for (size_t g = first; g < groups.size(); ++g) wanted.emplace_back(key_of(groups[g].digest), g);
  std::ranges::sort(wanted);
  size_t unmatched = wanted.size();
  bool loose_full = false;
  blocks::Scanner scanner(params, [&](std::span<const blocks::Chunk> chunks, const blocks::GroupDigest& digest) {
    bool matched = false;
    const uint64_t key = key_of(digest);
    uint64_t length = 0;
    for (const blocks::Chunk& chunk : chunks) length += chunk.length;
    // Index 0 sorts before any other index of the same key, so the search lands on the key's first
    // entry. The loop goes through all of them, since identical groups of the new file can share
    // one source.
    auto it = std::ranges::lower_bound(wanted, std::pair<uint64_t, size_t>{key, 0});
    for (; it != wanted.end() && it->first == key; ++it) {
      const blocks::GroupEntry& group = groups[it->second];
      if (group.digest != digest) continue;
      if (group.length != length || group.chunks != chunks.size()) {
        // The digest covers the chunk entries, so these are the group's
        // true chunks: the head lies about the group.
        if (content.invalid.empty()) {
          content.invalid = fmt::format("group {} has {} bytes in {} chunks, its chunk entries {} in {}", it->second,
                                        group.length, group.chunks, length, chunks.size());
        }
        continue;
      }
      // The first place found is kept, and each group lowers the count once. A later repeat in the
      // old file leaves `matched` false, so its chunks go to the loose table.
      if (!content.group_source[it->second]) {
        content.group_source[it->second] = chunks.front().offset;
        --unmatched;
        matched = true;
      }
    }
    if (matched || loose_full) return;
    for (const blocks::Chunk& chunk : chunks) {
      if (!content.loose.add(key_of(chunk.digest), chunk.offset, chunk.length, options.take_memory)) {
        loose_full = true;
        break;
      }
    }
  });
  uint64_t scanned = 0;
  while (unmatched > 0 && scanned < options.max_bytes) {
    if (cancel.is_set()) return fail("cancelled");
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), options.max_bytes - scanned));
    Result<size_t> n = old.read(buffer.first(want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    scanner.feed(buffer.first(*n));
    scanned += *n;
    if (options.progress) options.progress(scanned);
  }
  if (unmatched > 0) scanner.finish();
  // Swapping frees the memory before the sort in seal(), where clear() would keep it. The
  // scanner's callback refers to this table, so nothing may be fed to the scanner from here on.
  std::vector<std::pair<uint64_t, size_t>>().swap(wanted);
  content.loose.seal();
  return content;
}

std::vector<Step> plan_steps(std::span<const blocks::GroupEntry> groups, const OldContent& old,
                             std::span<const blocks::Chunk> missing_chunks, uint64_t prefix) {
  std::vector<Step> steps;
  // Only what lies beyond the prefix.
  const auto clip = [&](Step step) {
    if (step.at + step.length <= prefix) return;
    if (step.at < prefix) {
      // With a prefix of 150, a copy of 80 bytes at 100 from 1000 becomes 30 bytes at 150 from
      // 1050.
      const uint64_t cut = prefix - step.at;
      step.at += cut;
      step.from += cut;
      step.length -= cut;
    }
    add_step(steps, step);
  };
  size_t next_chunk = 0;
  for (size_t g = first_group_to_build(groups, prefix); g < groups.size(); ++g) {
    const blocks::GroupEntry& group = groups[g];
    // A group copied whole takes nothing from missing_chunks, which must leave out its chunks, or
    // later groups would be given the wrong ones.
    if (g < old.group_source.size() && old.group_source[g]) {
      clip(Step{group.offset, group.length, false, *old.group_source[g]});
      continue;
    }
    const size_t end = std::min<size_t>(next_chunk + group.chunks, missing_chunks.size());
    for (; next_chunk < end; ++next_chunk) {
      const blocks::Chunk& chunk = missing_chunks[next_chunk];
      const LooseChunks::Entry* found = old.loose.find(key_of(chunk.digest));
      // The table keeps one entry per key, so a chunk whose length differs from that entry's is
      // fetched.
      if (found != nullptr && found->length == chunk.length) {
        clip(Step{chunk.offset, chunk.length, false, found->offset});
      } else {
        clip(Step{chunk.offset, chunk.length, true, 0});
      }
    }
  }
  return merge_short_copies(steps);
}

std::optional<std::string> steps_problem(std::span<const Step> steps, uint64_t prefix, uint64_t new_size,
                                         uint64_t old_size) {
  uint64_t at = prefix;
  for (const Step& step : steps) {
    // Comparing with what remains, not with a sum, keeps a huge length from wrapping past the
    // check. This needs a prefix no larger than new_size.
    if (step.at != at || step.length == 0 || step.length > new_size - at) {
      return fmt::format("the steps do not follow each other at byte {} of the file", at);
    }
    // The offset is tested first so that the subtraction cannot wrap. In an old file of 1000
    // bytes, 150 bytes from 900 are refused because only 100 remain.
    if (!step.fetch && (step.from > old_size || step.length > old_size - step.from)) {
      return fmt::format("a copy of {} bytes from byte {} lies outside the old file's {} bytes", step.length, step.from,
                         old_size);
    }
    at += step.length;
  }
  if (at != new_size) return fmt::format("the steps end at byte {} of the file's {}", at, new_size);
  return std::nullopt;
}

}  // namespace tervane::delta
