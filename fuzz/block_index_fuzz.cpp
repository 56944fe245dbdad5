// Feeds arbitrary bytes to the readers of a block index, as a server would
// send it: the head (header and group table) and each group's chunk entries.
// The file size and SHA-256 the head is checked against are taken from the
// input's own header, so that the fuzzer gets past them; each group's chunk
// entries are read twice, against the head's group digest and against the
// digest of the entries themselves (which the fuzzer could not forge).
// Whatever the input:
// - an accepted head describes groups that lie back to back from 0 to the
//   file's end, hold the chunks the header counts, and fit the cut rules;
// - accepted chunk entries lie back to back across their group, each within
//   the cut rules;
// - every message is one line of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "core/patch/block_index.hpp"

namespace {

namespace blocks = tervane::blocks;

void check_message(const tervane::Error& error) {
  const std::string chain = error.chain();
  if (tervane::text::has_control_character(chain)) std::abort();
  if (chain.size() > 4096) std::abort();
}

uint64_t get_le(std::string_view data, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes && at + i < data.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
  }
  return v;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<uint8_t>(c) >> 4];
    out += digits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

void check_fines(std::string_view entries, const blocks::GroupEntry& group, const blocks::Params& params) {
  auto chunks = blocks::parse_fines(entries, group, params);
  if (!chunks) {
    check_message(chunks.error());
    return;
  }
  if (chunks->size() != group.chunks) std::abort();
  uint64_t offset = group.offset;
  for (const blocks::Chunk& chunk : *chunks) {
    if (chunk.offset != offset || chunk.length == 0 || chunk.length > params.fine_max) std::abort();
    offset += chunk.length;
  }
  if (offset != group.offset + group.length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view index(reinterpret_cast<const char*>(data), size);
  const uint64_t file_size = get_le(index, 16, 8);
  const std::string file_sha256 = index.size() >= 56 ? hex(index.substr(24, 32)) : std::string(64, '0');
  // The head as its group count sizes it, when the input holds that much.
  const uint64_t groups = get_le(index, 56, 8);
  uint64_t head_size = index.size();
  if (groups <= (index.size() - std::min<size_t>(index.size(), blocks::header_size)) / blocks::group_entry_size) {
    head_size = blocks::header_size + groups * blocks::group_entry_size;
  }
  auto head = blocks::parse_head(index.substr(0, head_size), file_size, file_sha256);
  if (!head) {
    check_message(head.error());
    return 0;
  }
  if (head->head_size() != head_size || head->file_size != file_size) std::abort();
  uint64_t offset = 0;
  uint64_t chunks = 0;
  for (const blocks::GroupEntry& group : head->groups) {
    if (group.offset != offset || group.first_chunk != chunks) std::abort();
    if (group.chunks == 0 || group.chunks > head->params.group_max || group.length == 0) std::abort();
    offset += group.length;
    chunks += group.chunks;
  }
  if (offset != file_size || chunks != head->chunk_count) std::abort();

  // Each group's chunk entries, as far as the input holds them.
  for (const blocks::GroupEntry& group : head->groups) {
    const uint64_t at = head->chunk_entries_offset(group);
    if (at > index.size()) break;
    const std::string_view entries = index.substr(at, group.chunks * blocks::fine_entry_size);
    check_fines(entries, group, head->params);
    blocks::GroupEntry trusted = group;
    trusted.digest = blocks::group_digest(entries);
    check_fines(entries, trusted, head->params);
  }
  return 0;
}
