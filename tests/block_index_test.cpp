/*
 * Checks content-defined chunking and the block index built on it, from raw bytes to parsed
 * entries. cut() drives a Scanner directly and collects its chunks and group ends, while
 * index_of() goes through a real file and build_index. The round-trip test parses the built bytes
 * in two stages, first the head and then each group's entries with the head's parameters, and
 * compares the result with what cut() finds in the same data. The remaining tests damage one piece
 * of a good index at a time and expect the parsers to refuse it.
 */
#include "core/patch/block_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/content.hpp"
#include "support/temp_dir.hpp"

namespace tervane::blocks {
namespace {

using test::content_of;
using test::digest_of;
using test::TempDir;
using test::write_file;

struct Cut {
  std::vector<Chunk> chunks;
  std::vector<uint64_t> group_ends;  // offsets where groups end
};

// The chunks and groups of `data`, fed in pieces of `piece` bytes.
Cut cut(std::string_view data, size_t piece = 1 << 20) {
  Cut out;
  // The callback receives one whole group at a time, so the end of a group is the end of its last
  // chunk. It writes to `out` by reference, which must therefore outlive the scanner.
  Scanner scanner(default_params(), [&](std::span<const Chunk> chunks, const GroupDigest&) {
    out.chunks.insert(out.chunks.end(), chunks.begin(), chunks.end());
    out.group_ends.push_back(chunks.back().offset + chunks.back().length);
  });
  for (size_t at = 0; at < data.size(); at += piece) {
    const std::string_view slice = data.substr(at, piece);
    scanner.feed(std::as_bytes(std::span(slice.data(), slice.size())));
  }
  // Only finish() tells the scanner that the stream has ended. Without it the last chunk and
  // group, which may end short of a regular cut, could not be complete.
  scanner.finish();
  return out;
}

// Digests as a set, so chunks with equal content collapse into one and their positions do not
// matter.
std::set<std::string> digests(const Cut& c) {
  std::set<std::string> out;
  for (const Chunk& chunk : c.chunks) out.insert(std::string(chunk.digest.begin(), chunk.digest.end()));
  return out;
}

// Uses EXPECT instead of ASSERT because ASSERT returns without a value and so needs a void
// function.
BuiltIndex index_of(const std::string& data) {
  TempDir dir;
  write_file(dir / "f", data);
  // Declared after `dir`, so the open file is destroyed before the folder object is.
  auto file = platform::File::open_read(dir / "f");
  EXPECT_TRUE(file.has_value());
  std::vector<std::byte> buffer(64 * 1024);
  auto built = build_index(*file, buffer);
  EXPECT_TRUE(built.has_value()) << built.error().chain();
  return *built;
}

TEST(BlockScanner, CutsByContentAlikeHoweverTheStreamIsFed) {
  const std::string data = content_of(3 << 20, 5);
  const Cut whole = cut(data);
  const Cut bytewise = cut(data.substr(0, 200'000), 1);
  // 4093 does not divide the data evenly, so slices end at ever different places relative to the
  // chunks. Every cut must still fall where the 1 MiB slices put it.
  const Cut odd = cut(data, 4093);
  ASSERT_EQ(odd.chunks.size(), whole.chunks.size());
  for (size_t k = 0; k < whole.chunks.size(); ++k) {
    EXPECT_EQ(odd.chunks[k].offset, whole.chunks[k].offset);
    EXPECT_EQ(odd.chunks[k].digest, whole.chunks[k].digest);
  }
  EXPECT_EQ(odd.group_ends, whole.group_ends);
  // Sizes stay within the rules; the last chunk may be short.
  const Params p = default_params();
  // Running end of the chunks seen so far. Each chunk must start exactly there, which rules out
  // both gaps and overlaps.
  uint64_t next = 0;
  for (size_t k = 0; k < whole.chunks.size(); ++k) {
    EXPECT_EQ(whole.chunks[k].offset, next);
    EXPECT_LE(whole.chunks[k].length, p.fine_max);
    // The last chunk ends where the data ends, so the minimum does not bind it.
    if (k + 1 < whole.chunks.size()) {
      EXPECT_GE(whole.chunks[k].length, p.fine_min);
    }
    next += whole.chunks[k].length;
  }
  EXPECT_EQ(next, data.size());
  EXPECT_EQ(whole.group_ends.back(), data.size());
  // About 2.5 KiB per chunk and 64 chunks per group on random content.
  EXPECT_GT(whole.chunks.size(), data.size() / 5000);
  // For 3 MiB the two bounds allow 630 to 2096 chunks; at 2.5 KiB each there would be about 1229.
  EXPECT_LT(whole.chunks.size(), data.size() / 1500);
  // The bytewise run covers only the first 200,000 bytes, so its count is merely checked to be
  // plausible: more than 20 chunks means an average below 10,000 bytes.
  EXPECT_GT(bytewise.chunks.size(), 20u);
}

TEST(BlockScanner, FindsTheSameChunksAfterAnInsertionMovedThem) {
  const std::string old_data = content_of(2 << 20, 6);
  // Everything behind byte 300,000 moves by 12,345 bytes, so chunks cut at fixed offsets would no
  // longer match there.
  const std::string new_data = old_data.substr(0, 300'000) + content_of(12'345, 7) + old_data.substr(300'000);
  const auto before = digests(cut(old_data));
  const Cut after = cut(new_data);
  uint64_t moved = 0;
  for (const Chunk& chunk : after.chunks) {
    // Counts bytes, not chunks, so that the total can be compared with the size of the old data.
    if (before.contains(std::string(chunk.digest.begin(), chunk.digest.end()))) moved += chunk.length;
  }
  // Everything but the chunks around the insertion is found again.
  EXPECT_GT(moved, old_data.size() - 64 * 1024);
}

TEST(BlockIndex, ReadsBackWhatItWrote) {
  const std::string data = content_of((1 << 20) + 777, 8);
  const BuiltIndex built = index_of(data);
  EXPECT_EQ(built.file_sha256, digest_of(data));
  EXPECT_EQ(built.file_size, data.size());
  // The head has a digest of its own, covering only the first head_size bytes, so it can be
  // verified without the chunk entries.
  EXPECT_EQ(built.head_sha256, digest_of(built.bytes.substr(0, built.head_size)));
  auto head = parse_head(std::string_view(built.bytes).substr(0, built.head_size), data.size(), digest_of(data));
  ASSERT_TRUE(head.has_value()) << head.error().chain();
  const Cut expected = cut(data);
  EXPECT_EQ(head->chunk_count, expected.chunks.size());
  // The index is the head followed by one fixed-size entry per chunk, with nothing in between or
  // behind.
  EXPECT_EQ(built.bytes.size(), head->head_size() + head->chunk_count * fine_entry_size);
  // Runs on across the groups, because the expected chunks form one list for the whole file.
  size_t next_chunk = 0;
  for (const GroupEntry& group : head->groups) {
    auto chunks = parse_fines(
        std::string_view(built.bytes).substr(head->chunk_entries_offset(group), group.chunks * fine_entry_size), group,
        head->params);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().chain();
    for (const Chunk& chunk : *chunks) {
      // Offsets count from the start of the file, not of the group.
      EXPECT_EQ(chunk.offset, expected.chunks[next_chunk].offset);
      EXPECT_EQ(chunk.digest, expected.chunks[next_chunk].digest);
      ++next_chunk;
    }
  }
  // Without this check, a head that listed too few groups would still pass the loop.
  EXPECT_EQ(next_chunk, expected.chunks.size());
}

TEST(BlockIndex, RefusesAHeadThatDoesNotHoldTogether) {
  const std::string data = content_of(600'000, 9);
  const BuiltIndex built = index_of(data);
  const std::string head = built.bytes.substr(0, built.head_size);
  // Overwrites bytes in a fresh copy of the good head. The length stays the same, so a refusal
  // must come from the changed field and not from the size.
  const auto patched = [&](size_t at, std::string_view bytes) {
    std::string h = head;
    h.replace(at, bytes.size(), bytes);
    return h;
  };
  const std::string u64_max(8, '\xff');
  // `size` and `sha` are what the caller expects of the indexed file. Some cases keep the head
  // intact and change only these.
  struct Case {
    std::string name;
    std::string head;
    uint64_t size;
    std::string sha;
  };
  // Values with zero bytes carry an explicit length, since a plain literal would end at the first
  // zero. The reversed sizes, read as little-endian 32-bit numbers, are 16384 followed by 512.
  const std::vector<Case> cases = {
      {"empty", "", data.size(), digest_of(data)},
      {"cut short", head.substr(0, head.size() - 1), data.size(), digest_of(data)},
      {"header only", head.substr(0, header_size), data.size(), digest_of(data)},
      {"another magic", patched(0, "XXBLOCKS"), data.size(), digest_of(data)},
      {"another version", patched(8, std::string("\x02\0\0\0", 4)), data.size(), digest_of(data)},
      {"another file size", head, data.size() + 1, digest_of(data)},
      {"another file", head, data.size(), digest_of("x")},
      {"huge group count", patched(56, u64_max), data.size(), digest_of(data)},
      {"wrong chunk count", patched(64, std::string("\x01\0\0\0\0\0\0\0", 8)), data.size(), digest_of(data)},
      {"chunk sizes reversed", patched(72, std::string("\0\x40\0\0\0\x02\0\0", 8)), data.size(), digest_of(data)},
      {"group longer than its chunks allow", patched(header_size, "\xff\xff\xff\x7f"), data.size(), digest_of(data)},
      {"group without chunks", patched(header_size + 4, std::string("\0\0", 2)), data.size(), digest_of(data)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_head(c.head, c.size, c.sha);
    EXPECT_FALSE(parsed.has_value()) << c.name;
  }
  // And one that holds together.
  EXPECT_TRUE(parse_head(head, data.size(), digest_of(data)).has_value());
}

TEST(BlockIndex, RefusesChunkEntriesThatDoNotMatchTheirGroup) {
  const std::string data = content_of(300'000, 10);
  const BuiltIndex built = index_of(data);
  auto head = parse_head(std::string_view(built.bytes).substr(0, built.head_size), data.size(), digest_of(data));
  ASSERT_TRUE(head.has_value());
  const GroupEntry& group = head->groups.front();
  std::string entries = built.bytes.substr(head->chunk_entries_offset(group), group.chunks * fine_entry_size);
  // The untouched entries must parse first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(parse_fines(entries, group, head->params).has_value());
  std::string flipped = entries;
  // One flipped bit leaves the length as it was, so only a look at the content can reveal it.
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  EXPECT_FALSE(parse_fines(flipped, group, head->params).has_value());
  EXPECT_FALSE(parse_fines(entries.substr(0, entries.size() - 1), group, head->params).has_value());
  // A whole extra entry keeps the length a multiple of fine_entry_size, so the parser must also
  // hold the number of entries against the group.
  EXPECT_FALSE(parse_fines(entries + std::string(fine_entry_size, '\0'), group, head->params).has_value());
}

}  // namespace
}  // namespace tervane::blocks
