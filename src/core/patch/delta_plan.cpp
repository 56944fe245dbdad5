#include "core/patch/delta_plan.hpp"

#include <cstring>

namespace tervane::delta {
namespace {

// Chunks of old content that matched no group are remembered for moved
// content, up to this many.
constexpr size_t max_loose_chunks = 1 << 20;

uint64_t key_of(std::span<const uint8_t> digest) {
  uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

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

}  // namespace

uint64_t chunk_key(const blocks::FineDigest& digest) { return key_of(digest); }

size_t first_group_to_build(std::span<const blocks::GroupEntry> groups, uint64_t prefix) {
  size_t first = 0;
  while (first < groups.size() && groups[first].offset + groups[first].length <= prefix) ++first;
  return first;
}

Result<OldContent> match_old_file(platform::File& old, const blocks::Params& params,
                                  std::span<const blocks::GroupEntry> groups, size_t first, std::span<std::byte> buffer,
                                  const CancelFlag& cancel) {
  OldContent content;
  content.group_source.resize(groups.size());
  std::unordered_multimap<uint64_t, size_t> wanted;  // group digest key -> group
  for (size_t g = first; g < groups.size(); ++g) wanted.emplace(key_of(groups[g].digest), g);
  blocks::Scanner scanner(params, [&](std::span<const blocks::Chunk> chunks, const blocks::GroupDigest& digest) {
    bool matched = false;
    auto [from, to] = wanted.equal_range(key_of(digest));
    for (auto it = from; it != to; ++it) {
      const blocks::GroupEntry& group = groups[it->second];
      if (group.digest == digest && !content.group_source[it->second]) {
        content.group_source[it->second] = chunks.front().offset;
        matched = true;
      }
    }
    if (matched) return;
    for (const blocks::Chunk& chunk : chunks) {
      if (content.loose.size() >= max_loose_chunks) break;
      content.loose.try_emplace(key_of(chunk.digest), chunk.offset, chunk.length);
    }
  });
  for (;;) {
    if (cancel.is_set()) return fail("cancelled");
    Result<size_t> n = old.read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    scanner.feed(buffer.first(*n));
  }
  scanner.finish();
  return content;
}

std::vector<Step> plan_steps(std::span<const blocks::GroupEntry> groups, const OldContent& old,
                             std::span<const blocks::Chunk> missing_chunks, uint64_t prefix) {
  std::vector<Step> steps;
  // Only what lies beyond the prefix.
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
  size_t next_chunk = 0;
  for (size_t g = first_group_to_build(groups, prefix); g < groups.size(); ++g) {
    const blocks::GroupEntry& group = groups[g];
    if (g < old.group_source.size() && old.group_source[g]) {
      clip(Step{group.offset, group.length, false, *old.group_source[g]});
      continue;
    }
    const size_t end = std::min<size_t>(next_chunk + group.chunks, missing_chunks.size());
    for (; next_chunk < end; ++next_chunk) {
      const blocks::Chunk& chunk = missing_chunks[next_chunk];
      auto found = old.loose.find(key_of(chunk.digest));
      if (found != old.loose.end() && found->second.second == chunk.length) {
        clip(Step{chunk.offset, chunk.length, false, found->second.first});
      } else {
        clip(Step{chunk.offset, chunk.length, true, 0});
      }
    }
  }
  return merge_short_copies(steps);
}

}  // namespace tervane::delta
