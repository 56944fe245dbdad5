// The plan of a delta update, as data: which stretches of the new file are
// copied from the old file and which are fetched, given what the old file
// holds and how much of the new file the part file already has.
#include "core/patch/delta_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace tervane::delta {
namespace {

using blocks::Chunk;
using blocks::GroupEntry;

blocks::FineDigest digest(uint8_t n) {
  blocks::FineDigest d{};
  d.fill(n);
  return d;
}

// A new file's group of chunks of the given lengths, starting at `offset`.
struct NewGroup {
  uint64_t offset;
  std::vector<uint32_t> chunks;
};

// An old chunk that matched no group: its digest number, where and how long.
struct Loose {
  uint8_t digest;
  uint64_t offset;
  uint32_t length;
};

std::string shown(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out += s.fetch ? fmt::format("[fetch {}+{}]", s.at, s.length)
                   : fmt::format("[copy {}+{} from {}]", s.at, s.length, s.from);
  }
  return out;
}

TEST(PlanSteps, CopiesWhatTheOldFileHoldsAndFetchesTheRest) {
  struct Case {
    const char* name;
    std::vector<NewGroup> groups;
    std::vector<std::optional<uint64_t>> found;  // per group: where the old file holds it whole
    std::vector<Loose> loose;
    uint64_t prefix;
    std::string steps;
  };
  // Chunks are numbered by their place in the file: chunk k has digest k + 1.
  const std::vector<Case> cases = {
      {"nothing to reuse: one fetch", {{0, {1000, 1000, 500}}}, {std::nullopt}, {}, 0, "[fetch 0+2500]"},
      {"a group held whole is copied",
       {{0, {1000, 1000}}, {2000, {700}}},
       {100, std::nullopt},
       {},
       0,
       "[copy 0+2000 from 100][fetch 2000+700]"},
      {"groups held back to back in the old file join",
       {{0, {1000}}, {1000, {600}}},
       {5000, 6000},
       {},
       0,
       "[copy 0+1600 from 5000]"},
      {"groups held apart in the old file stay apart",
       {{0, {1000}}, {1000, {600}}},
       {5000, 0},
       {},
       0,
       "[copy 0+1000 from 5000][copy 1000+600 from 0]"},
      {"a loose chunk of the same digest and length is copied",
       {{0, {1000, 800, 1000}}},
       {std::nullopt},
       {{2, 9000, 800}},
       0,
       "[fetch 0+1000][copy 1000+800 from 9000][fetch 1800+1000]"},
      {"a loose chunk of another length is fetched",
       {{0, {1000, 800, 1000}}},
       {std::nullopt},
       {{2, 9000, 801}},
       0,
       "[fetch 0+2800]"},
      {"a short copy between two fetches is fetched with them",
       {{0, {1000, 256, 1000}}},
       {std::nullopt},
       {{2, 9000, 256}},
       0,
       "[fetch 0+2256]"},
      {"a copy just longer than that stays a copy",
       {{0, {1000, 257, 1000}}},
       {std::nullopt},
       {{2, 9000, 257}},
       0,
       "[fetch 0+1000][copy 1000+257 from 9000][fetch 1257+1000]"},
      {"a short copy at the start stays a copy",
       {{0, {100, 1000}}},
       {std::nullopt},
       {{1, 9000, 100}},
       0,
       "[copy 0+100 from 9000][fetch 100+1000]"},
      {"the prefix cuts into a copy",
       {{0, {1000}}, {1000, {1000}}},
       {4000, std::nullopt},
       {},
       300,
       "[copy 300+700 from 4300][fetch 1000+1000]"},
      {"the prefix cuts into a fetch", {{0, {1000, 1000}}}, {std::nullopt}, {}, 1500, "[fetch 1500+500]"},
      {"groups the prefix holds whole are skipped",
       {{0, {1000}}, {1000, {500, 500}}},
       {std::nullopt, std::nullopt},
       {},
       1000,
       "[fetch 1000+1000]"},
      {"a complete prefix leaves nothing to do", {{0, {1000}}}, {std::nullopt}, {}, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GroupEntry> groups;
    std::vector<Chunk> all_chunks;
    for (const NewGroup& g : c.groups) {
      GroupEntry entry;
      entry.offset = g.offset;
      entry.chunks = static_cast<uint32_t>(g.chunks.size());
      entry.first_chunk = all_chunks.size();
      uint64_t at = g.offset;
      for (uint32_t length : g.chunks) {
        all_chunks.push_back(Chunk{at, length, digest(static_cast<uint8_t>(all_chunks.size() + 1))});
        at += length;
        entry.length += length;
      }
      groups.push_back(entry);
    }
    OldContent old;
    old.group_source = c.found;
    for (const Loose& l : c.loose) old.loose.add(chunk_key(digest(l.digest)), l.offset, l.length);
    old.loose.seal();
    // The chunks of the groups not held whole, from the first one to build.
    std::vector<Chunk> missing;
    for (size_t g = first_group_to_build(groups, c.prefix); g < groups.size(); ++g) {
      if (old.group_source[g]) continue;
      for (uint32_t k = 0; k < groups[g].chunks; ++k) missing.push_back(all_chunks[groups[g].first_chunk + k]);
    }
    EXPECT_EQ(shown(plan_steps(groups, old, missing, c.prefix)), c.steps);
  }
}

}  // namespace
}  // namespace tervane::delta
