// The block index of a large file: the file cut into content-defined chunks
// (a gear rolling hash picks the cuts, so an insertion moves the cuts with
// the content), each with a short strong digest, and the chunks gathered into
// groups by a stricter cut rule. The publisher writes one index per large
// file; the launcher reads it to find which parts of a new version it already
// holds. docs/block-index.md describes the bytes.
//
//   Parameters ....... Params, default_params
//   Cutting .......... Scanner (chunks and groups of a byte stream)
//   The index file ... IndexHead, GroupEntry, FineEntry, parse_head, parse_fines, build_index
//
// The index is fetched in two steps: its head (header and group table) whole,
// checked against the digest in the manifest entry, then only the chunk
// entries of the groups the launcher lacks, each group's entries checked
// against the group's digest in the head.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"

namespace tervane::blocks {

// How a stream is cut. A cut after a chunk of at least fine_min bytes falls
// where the top fine_bits of the gear hash are zero, or at fine_max bytes; a
// group ends after a chunk whose cut has the top group_bits zero, after
// group_max chunks, or at the end of the file.
struct Params {
  uint32_t fine_min = 512;
  uint32_t fine_max = 16 * 1024;
  uint8_t fine_bits = 11;   // about 2 KiB between natural cuts
  uint8_t group_bits = 17;  // about one natural cut in 64 ends a group
  uint16_t group_max = 256;
};
Params default_params();

inline constexpr std::string_view magic = "TVBLOCKS";
inline constexpr uint32_t format_version = 1;
inline constexpr size_t header_size = 96;
inline constexpr size_t fine_digest_size = 8;
inline constexpr size_t group_digest_size = 16;
inline constexpr size_t fine_entry_size = 2 + fine_digest_size;        // u16 length, digest
inline constexpr size_t group_entry_size = 4 + 2 + group_digest_size;  // u32 length, u16 chunks, digest
// The largest head the launcher reads.
inline constexpr uint64_t max_head_size = 64ull * 1024 * 1024;

using FineDigest = std::array<uint8_t, fine_digest_size>;
using GroupDigest = std::array<uint8_t, group_digest_size>;

// One chunk of a stream.
struct Chunk {
  uint64_t offset = 0;
  uint32_t length = 0;
  FineDigest digest{};
};

// Cuts a byte stream into chunks and groups. Feed the stream in pieces of any
// size, then finish(); `on_group` gets every group in order, with its chunks
// and its digest (the first 16 bytes of the SHA-256 of its chunk entries as
// the index stores them). The stream may be empty (then no group).
class Scanner {
 public:
  using OnGroup = std::function<void(std::span<const Chunk> chunks, const GroupDigest& digest)>;
  Scanner(const Params& params, OnGroup on_group);
  void feed(std::span<const std::byte> data);
  void finish();
  uint64_t offset() const { return offset_; }

 private:
  void end_chunk(uint64_t hash);
  void end_group();

  Params params_;
  OnGroup on_group_;
  int fine_shift_;
  int group_shift_;
  uint64_t offset_ = 0;  // bytes fed so far
  uint64_t chunk_start_ = 0;
  uint32_t chunk_length_ = 0;
  uint64_t hash_ = 0;
  Sha256 chunk_hash_;
  std::vector<Chunk> group_;
};

// The serialised chunk entry (2-byte little-endian length, digest).
void append_fine_entry(std::string& out, const Chunk& chunk);
// The digest of a group from its serialised chunk entries.
GroupDigest group_digest(std::string_view entries);

struct GroupEntry {
  uint64_t offset = 0;       // where the group starts in the file
  uint32_t length = 0;       // its bytes
  uint32_t chunks = 0;       // its chunk count
  uint64_t first_chunk = 0;  // the index of its first chunk in the whole file
  GroupDigest digest{};
};

struct IndexHead {
  Params params;
  uint64_t file_size = 0;
  uint64_t chunk_count = 0;
  std::vector<GroupEntry> groups;
  // Where the chunk entries of `group` lie in the index file, and how many
  // bytes they take.
  uint64_t chunk_entries_offset(const GroupEntry& group) const;
  uint64_t head_size() const;
};

// Reads and checks a head: the fixed header, then the group table. It must
// describe a file of `file_size` bytes with the SHA-256 `file_sha256` (hex),
// and be exactly `head.size()` bytes long. Every count and length is checked
// before it is used; the error says what is wrong.
Result<IndexHead> parse_head(std::string_view head, uint64_t file_size, std::string_view file_sha256);

// Reads the chunk entries of one group, checked against the group's digest,
// count and length. Offsets are filled in from the group's offset.
Result<std::vector<Chunk>> parse_fines(std::string_view entries, const GroupEntry& group, const Params& params);

// The index of a file, made in one reading of it, together with its SHA-256.
struct BuiltIndex {
  std::string bytes;       // the whole index file
  uint64_t head_size = 0;  // the head: the first head_size bytes
  std::string head_sha256;
  std::string file_sha256;
  uint64_t file_size = 0;
};
// Reads `file` from its current position to its end through `buffer`.
Result<BuiltIndex> build_index(platform::File& file, std::span<std::byte> buffer,
                               const Params& params = default_params());

}  // namespace tervane::blocks
