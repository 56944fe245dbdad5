// The record kept beside a part file that is being fetched in ranges
// (staging::ranges_record_path): which ranges the part file is split into
// and how many bytes of each it holds, so that a later run resumes each
// range from where it stood.
//
//   tervane-ranges 1
//   size {file size}
//   sha256 {file digest}
//   range {first} {end} {written}      one line per range, in order
//   check {sha256 of every line above}
//
// The ranges are adjacent and reach the file's end; {end} is one past a
// range's last byte, {written} the bytes from {first} on that the part file
// holds. The check line makes a torn or edited record fail as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/sha256.hpp"

namespace tervane::ranges_record {

// A record lists at most this many ranges and is at most this long.
inline constexpr size_t max_ranges = 64;
inline constexpr size_t max_bytes = 16 * 1024;

struct Range {
  uint64_t first = 0;
  uint64_t end = 0;      // one past its last byte
  uint64_t written = 0;  // bytes from `first` on that the part file holds
  bool complete() const { return first + written == end; }
  bool operator==(const Range&) const = default;
};

// The record's text for the file of `size` bytes and digest `sha256`.
std::string format(uint64_t size, const Digest& sha256, std::span<const Range> ranges);

// The ranges of a record that is whole (its check line verifies), names this
// file, and splits a tail of it into adjacent ranges up to its end, at most
// max_ranges of them; nullopt for anything else.
std::optional<std::vector<Range>> parse(std::string_view text, uint64_t size, const Digest& sha256);

// The record at `path`, read without following a link; nullopt when there is
// none, it is longer than max_bytes, or it cannot be trusted (parse).
std::optional<std::vector<Range>> load(const std::filesystem::path& path, uint64_t size, const Digest& sha256);

}  // namespace tervane::ranges_record

namespace tervane {

// Makes `part` a prefix again: when a ranges record lies beside it, the part
// file (whose regions are not a prefix) and then the record are deleted, so
// the file starts from zero. An error when either cannot be deleted.
Status forget_ranges(const std::filesystem::path& part);

// The bytes of a file of `size` bytes and digest `sha256` that a transfer
// into `part` would keep: the part file's length when it is a prefix (no
// ranges record beside it) no longer than the file, the bytes its record
// counts as written when it has one that can be trusted, and 0 for anything
// else (nothing there, a record that does not verify: the file starts from
// zero).
uint64_t part_bytes_kept(const std::filesystem::path& part, uint64_t size, const Digest& sha256);

}  // namespace tervane
