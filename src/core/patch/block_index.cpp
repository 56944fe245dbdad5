/*
 * Turns a file into a serialised index of content-defined chunks and groups, and reads such an
 * index back while checking that its parts agree. In build_index the bytes run through
 * Scanner::feed; a cut leads to end_chunk, a group cut on to end_group, and the callback gathers
 * group table and chunk entries in two strings. Feed calls must follow stream order, and finish
 * must come last to flush the open chunk and group. When reading, parse_head comes first, because
 * parse_fines checks a group's entries against the GroupEntry and Params it yields.
 */
#include "core/patch/block_index.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace tervane::blocks {
namespace {

// The gear table: 256 values of splitmix64 from the state 0. Fixed forever
// for format version 1: publisher and launcher must cut alike.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0;
  for (auto& value : table) {
    // Unsigned 64-bit arithmetic wraps by definition, so these sums and products give the same
    // table on every platform.
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> gear = make_gear();

// The bytes of a hex digest; `text` holds at least 2 * out.size() hex digits.
template <size_t N>
std::array<uint8_t, N> hex_bytes(std::string_view text) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
  };
  std::array<uint8_t, N> out{};
  // Decodes just the first N bytes, which is how a full SHA-256 in hex is shortened to an 8 or 16
  // byte digest. Text that is too short leaves the tail zero, so parse_head tests for 64 digits
  // itself.
  for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t get_le(std::string_view data, size_t at, size_t bytes) {
  uint64_t v = 0;
  // The inner cast to uint8_t keeps a byte such as 0xff from being sign-extended and setting all
  // the higher bits. The caller must make sure that at + bytes lies within data.
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
  return v;
}

Status check_params(const Params& p) {
  // feed subtracts 64 from fine_min, which would wrap below that value. A chunk length is stored
  // in 16 bits, hence the upper limit of 65535.
  if (p.fine_min < 64 || p.fine_max < p.fine_min || p.fine_max > 65535) {
    return fail(fmt::format("chunk sizes {}-{} are out of range", p.fine_min, p.fine_max));
  }
  // With group_bits above fine_bits, a hash that ends a group also satisfies the rule for a
  // natural chunk cut. A group_max of 0 would match no real group.
  if (p.fine_bits < 4 || p.fine_bits > 24 || p.group_bits <= p.fine_bits || p.group_bits > 40 || p.group_max == 0) {
    return fail("cut parameters are out of range");
  }
  return {};
}

}  // namespace

Params default_params() { return Params{}; }

// The parameters are not checked here, so they must already satisfy check_params. Within its
// limits the shifts stay between 24 and 60; with the defaults they are 53 and 47. Zero bits would
// mean a shift by 64, which is undefined.
Scanner::Scanner(const Params& params, OnGroup on_group)
    : params_(params),
      on_group_(std::move(on_group)),
      fine_shift_(64 - params.fine_bits),
      group_shift_(64 - params.group_bits) {}

void Scanner::feed(std::span<const std::byte> data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t segment = 0;  // the start of this call's bytes not yet hashed
  size_t i = 0;
  // The gear hash forgets a byte after 64 more: the first bytes of a chunk
  // cannot influence a cut, so they are skipped (the hash starts from zero
  // 64 bytes before the first place a cut may fall).
  const uint32_t skip_to = params_.fine_min - 64;
  while (i < n) {
    // With fine_min 512 the first 448 bytes of a chunk are jumped over. A piece of 100 bytes moves
    // the length to 100, and the next call jumps the other 348. Jumped bytes still count for the
    // chunk's digest, since segment stays behind.
    if (chunk_length_ < skip_to) {
      const size_t jump = std::min<size_t>(skip_to - chunk_length_, n - i);
      i += jump;
      chunk_length_ += static_cast<uint32_t>(jump);
      continue;
    }
    uint64_t h = hash_;
    uint32_t length = chunk_length_;
    bool cut = false;
    while (i < n) {
      // Each step shifts older bytes upwards, so the top bits mix up to 64 bytes while the lowest
      // bit depends on the newest byte alone. That is why cuts are judged by the top bits.
      h = (h << 1) + gear[bytes[i]];
      ++i;
      ++length;
      if (length >= params_.fine_min && ((h >> fine_shift_) == 0 || length >= params_.fine_max)) {
        cut = true;
        break;
      }
    }
    // Hash and length go back to the members even without a cut, so a chunk may span several calls
    // and the cuts do not depend on how the stream is split. end_chunk also reads chunk_length_.
    hash_ = h;
    chunk_length_ = length;
    if (cut) {
      // The digest must take in the chunk's last bytes before end_chunk finalizes it.
      chunk_hash_.update(data.subspan(segment, i - segment));
      segment = i;
      end_chunk(h);
    }
  }
  // The start of a chunk still open is hashed now, because the caller may reuse its buffer after
  // this call.
  if (segment < n) chunk_hash_.update(data.subspan(segment));
  offset_ += n;
}

void Scanner::end_chunk(uint64_t hash) {
  Chunk chunk;
  chunk.offset = chunk_start_;
  chunk.length = chunk_length_;
  // Swapping in a fresh Sha256 finalizes the old one and readies the member for the next chunk in
  // one step.
  const std::string digest = std::exchange(chunk_hash_, Sha256()).finalize();
  chunk.digest = hex_bytes<fine_digest_size>(digest);
  group_.push_back(chunk);
  chunk_start_ += chunk_length_;
  chunk_length_ = 0;
  hash_ = 0;
  // The chunk is already in group_, so the one whose cut ends a group belongs to that group. A cut
  // forced by fine_max still has its hash tested here.
  if ((hash >> group_shift_) == 0 || group_.size() >= params_.group_max) end_group();
}

void Scanner::end_group() {
  // Reached from finish when the stream was empty or its last byte already closed a group.
  if (group_.empty()) return;
  std::string entries;
  entries.reserve(group_.size() * fine_entry_size);
  for (const Chunk& chunk : group_) append_fine_entry(entries, chunk);
  // The span points into group_, which is cleared right after, so the callback must copy what it
  // wants to keep.
  on_group_(group_, group_digest(entries));
  group_.clear();
}

void Scanner::finish() {
  // The rest is the last chunk, whatever its length; its cut ends the group.
  if (chunk_length_ > 0) {
    // This chunk may be shorter than fine_min. It skips end_chunk because no hash decides here:
    // the group ends anyway.
    Chunk chunk;
    chunk.offset = chunk_start_;
    chunk.length = chunk_length_;
    chunk.digest = hex_bytes<fine_digest_size>(std::exchange(chunk_hash_, Sha256()).finalize());
    group_.push_back(chunk);
    chunk_start_ += chunk_length_;
    chunk_length_ = 0;
    hash_ = 0;
  }
  end_group();
}

void append_fine_entry(std::string& out, const Chunk& chunk) {
  // Narrowing to 16 bits loses nothing for scanned chunks, as feed cuts at fine_max, at most
  // 65535.
  put_u16(out, static_cast<uint16_t>(chunk.length));
  out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
}

GroupDigest group_digest(std::string_view entries) {
  Sha256 hasher;
  hasher.update(entries);
  return hex_bytes<group_digest_size>(std::move(hasher).finalize());
}

uint64_t IndexHead::head_size() const { return header_size + groups.size() * group_entry_size; }

// Entries have a fixed size and lie in file order behind the head, so no offsets are stored. With
// 3 groups the head takes 96 + 3 * 22 = 162 bytes, and a group whose first chunk is 5 has its
// entries at 162 + 50 = 212.
uint64_t IndexHead::chunk_entries_offset(const GroupEntry& group) const {
  return head_size() + group.first_chunk * fine_entry_size;
}

Result<IndexHead> parse_head(std::string_view head, uint64_t file_size, std::string_view file_sha256) {
  if (head.size() < header_size) return fail(fmt::format("the head has {} bytes, fewer than its header", head.size()));
  if (head.substr(0, magic.size()) != magic) return fail("not a block index");
  if (get_le(head, 8, 4) != format_version) {
    return fail(fmt::format("format version {} is not known", get_le(head, 8, 4)));
  }
  if (get_le(head, 12, 4) != header_size) return fail("the header size is not known");
  IndexHead index;
  index.file_size = get_le(head, 16, 8);
  if (index.file_size != file_size) {
    return fail(fmt::format("it describes a file of {} bytes, expected {}", index.file_size, file_size));
  }
  const auto sha = hex_bytes<32>(file_sha256);
  // Comparing decoded bytes makes the case of the hex digits irrelevant.
  if (file_sha256.size() != 64 || std::memcmp(sha.data(), head.data() + 24, 32) != 0) {
    return fail("it describes another file (its SHA-256 differs)");
  }
  const uint64_t group_count = get_le(head, 56, 8);
  index.chunk_count = get_le(head, 64, 8);
  index.params.fine_min = static_cast<uint32_t>(get_le(head, 72, 4));
  index.params.fine_max = static_cast<uint32_t>(get_le(head, 76, 4));
  index.params.fine_bits = static_cast<uint8_t>(get_le(head, 80, 1));
  index.params.group_bits = static_cast<uint8_t>(get_le(head, 81, 1));
  index.params.group_max = static_cast<uint16_t>(get_le(head, 82, 2));
  if (get_le(head, 84, 1) != fine_digest_size || get_le(head, 85, 1) != group_digest_size) {
    return fail("digest sizes are not known");
  }
  if (Status s = check_params(index.params); !s) return fail(std::move(s.error()));
  // The count must match the bytes at hand before anything is sized by it.
  if (group_count != (head.size() - header_size) / group_entry_size ||
      (head.size() - header_size) % group_entry_size != 0) {
    return fail(fmt::format("the head has {} bytes, which does not hold {} groups", head.size(), group_count));
  }
  if ((file_size == 0) != (group_count == 0)) return fail("the group count does not fit the file");
  index.groups.reserve(group_count);
  uint64_t offset = 0;
  uint64_t chunks = 0;
  for (uint64_t g = 0; g < group_count; ++g) {
    const size_t at = header_size + g * group_entry_size;
    GroupEntry group;
    group.offset = offset;
    group.length = static_cast<uint32_t>(get_le(head, at, 4));
    group.chunks = static_cast<uint32_t>(get_le(head, at + 4, 2));
    group.first_chunk = chunks;
    std::memcpy(group.digest.data(), head.data() + at + 6, group_digest_size);
    // Every chunk but the file's last one has at least fine_min bytes.
    const uint64_t least = static_cast<uint64_t>(group.chunks - 1) * index.params.fine_min + 1;
    if (group.chunks == 0 || group.chunks > index.params.group_max || group.length < least ||
        group.length > static_cast<uint64_t>(group.chunks) * index.params.fine_max) {
      return fail(fmt::format("group {} has {} bytes in {} chunks, which the cut rules do not allow", g, group.length,
                              group.chunks));
    }
    offset += group.length;
    chunks += group.chunks;
    if (offset > file_size) return fail(fmt::format("the groups hold more than the file's {} bytes", file_size));
    index.groups.push_back(group);
  }
  if (offset != file_size) return fail(fmt::format("the groups hold {} of the file's {} bytes", offset, file_size));
  if (chunks != index.chunk_count) {
    return fail(fmt::format("the groups hold {} chunks, the header says {}", chunks, index.chunk_count));
  }
  return index;
}

Result<std::vector<Chunk>> parse_fines(std::string_view entries, const GroupEntry& group, const Params& params) {
  // The exact size is settled first, so the reads in the loop stay inside entries.
  if (entries.size() != static_cast<uint64_t>(group.chunks) * fine_entry_size) {
    return fail(fmt::format("{} bytes of chunk entries for {} chunks", entries.size(), group.chunks));
  }
  if (group_digest(entries) != group.digest) return fail("the chunk entries do not match their group's digest");
  std::vector<Chunk> chunks;
  chunks.reserve(group.chunks);
  uint64_t offset = group.offset;
  for (uint32_t k = 0; k < group.chunks; ++k) {
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = static_cast<uint32_t>(get_le(entries, k * fine_entry_size, 2));
    std::memcpy(chunk.digest.data(), entries.data() + k * fine_entry_size + 2, fine_digest_size);
    if (chunk.length == 0 || chunk.length > params.fine_max) return fail("a chunk length is out of range");
    offset += chunk.length;
    chunks.push_back(chunk);
  }
  // Matching the sum also guarantees that the next group's first chunk starts where this group's
  // last one ends.
  if (offset != group.offset + group.length) return fail("the chunk lengths do not add up to the group's");
  return chunks;
}

Result<BuiltIndex> build_index(platform::File& file, std::span<std::byte> buffer, const Params& params) {
  // This has to precede the Scanner, which relies on valid parameters.
  if (Status s = check_params(params); !s) return fail(std::move(s.error()));
  std::string groups;
  std::string fines;
  uint64_t group_count = 0;
  uint64_t chunk_count = 0;
  Scanner scanner(params, [&](std::span<const Chunk> chunks, const GroupDigest& digest) {
    uint64_t length = 0;
    for (const Chunk& chunk : chunks) {
      length += chunk.length;
      append_fine_entry(fines, chunk);
    }
    // The sum fits 32 bits: at most 65535 chunks of 65535 bytes make 4294836225.
    put_u32(groups, static_cast<uint32_t>(length));
    put_u16(groups, static_cast<uint16_t>(chunks.size()));
    groups.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    ++group_count;
    chunk_count += chunks.size();
  });
  Sha256 whole;
  for (;;) {
    Result<size_t> n = file.read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    scanner.feed(buffer.first(*n));
    whole.update(buffer.first(*n));
  }
  scanner.finish();

  BuiltIndex built;
  built.file_size = scanner.offset();
  built.file_sha256 = std::move(whole).finalize();
  std::string& out = built.bytes;
  // The group table comes before the chunk entries and its size is known only after the last read,
  // so both are collected apart and joined here.
  out.reserve(header_size + groups.size() + fines.size());
  out += magic;
  put_u32(out, format_version);
  put_u32(out, static_cast<uint32_t>(header_size));
  put_u64(out, built.file_size);
  const auto sha = hex_bytes<32>(built.file_sha256);
  out.append(reinterpret_cast<const char*>(sha.data()), sha.size());
  put_u64(out, group_count);
  put_u64(out, chunk_count);
  put_u32(out, params.fine_min);
  put_u32(out, params.fine_max);
  out += static_cast<char>(params.fine_bits);
  out += static_cast<char>(params.group_bits);
  put_u16(out, params.group_max);
  out += static_cast<char>(fine_digest_size);
  out += static_cast<char>(group_digest_size);
  // The fields above take 86 bytes, so 10 zero bytes fill the header up to 96.
  out.append(header_size - out.size(), '\0');
  out += groups;
  built.head_size = out.size();
  // Hashed before fines is appended, so the digest covers header and group table alone. The chunk
  // entries are covered through the group digests in that table.
  Sha256 head_hash;
  head_hash.update(std::string_view(out));
  built.head_sha256 = std::move(head_hash).finalize();
  out += fines;
  return built;
}

}  // namespace tervane::blocks
