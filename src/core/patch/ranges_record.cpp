/*
 * Writes and reads the text record that lets a ranged download resume, and answers what a part
 * file is worth. format closes the text with a digest of its own lines; parse recomputes that
 * digest before it reads a number, then checks the ranges against the file the caller expects.
 * load adds the disk read and its length limit. forget_ranges and part_bytes_kept sit on top and
 * look at the record beside the part file, since its absence means that the part is a plain
 * prefix.
 */
#include "core/patch/ranges_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/text.hpp"
#include "core/patch/staging.hpp"
#include "platform/platform.hpp"

namespace tervane::ranges_record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "tervane-ranges 1";

}  // namespace

std::string format(uint64_t size, const Digest& sha256, std::span<const Range> ranges) {
  std::string body = fmt::format("{}\nsize {}\nsha256 {}\n", magic, size, sha256.hex());
  for (const Range& r : ranges) body += fmt::format("range {} {} {}\n", r.first, r.end, r.written);
  Sha256 check;
  check.update(std::string_view(body));
  return body + "check " + std::move(check).finalize() + "\n";
}

std::optional<std::vector<Range>> parse(std::string_view text, uint64_t size, const Digest& sha256) {
  // The last "check " in the text has to open a line; a match inside another line is refused.
  const size_t check_at = text.rfind("check ");
  if (check_at == std::string_view::npos || check_at == 0 || text[check_at - 1] != '\n') return std::nullopt;
  const std::string_view body = text.substr(0, check_at);
  Sha256 check;
  check.update(body);
  // Compared up to the text's end, so a missing final line feed or bytes after it fail too.
  if (text.substr(check_at) != "check " + std::move(check).finalize() + "\n") return std::nullopt;

  std::vector<std::string_view> lines;
  // The body ends in a line feed (tested above), so find always succeeds here.
  for (size_t from = 0; from < body.size();) {
    const size_t to = body.find('\n', from);
    lines.push_back(body.substr(from, to - from));
    from = to + 1;
  }
  // Fewer than four lines is tested first: it keeps the subtraction from wrapping and ensures the
  // one range that ranges.back() below needs.
  if (lines.size() < 4 || lines.size() - 3 > max_ranges || lines[0] != magic ||
      lines[1] != fmt::format("size {}", size) || lines[2] != "sha256 " + sha256.hex()) {
    return std::nullopt;
  }
  std::vector<Range> ranges;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("range ")) return std::nullopt;
    line.remove_prefix(6);
    std::array<uint64_t, 3> values{};
    for (size_t k = 0; k < values.size(); ++k) {
      const size_t space = line.find(' ');
      // A space must follow the first two numbers and must not follow the third, so a line holds
      // exactly three.
      if ((space == std::string_view::npos) != (k == values.size() - 1)) return std::nullopt;
      std::optional<uint64_t> value = text::parse_u64(line.substr(0, space));
      if (!value) return std::nullopt;
      values[k] = *value;
      if (space != std::string_view::npos) line.remove_prefix(space + 1);
    }
    const Range r{values[0], values[1], values[2]};
    // first < end is settled before end - first is computed, so the subtraction cannot wrap.
    if (r.first >= r.end || r.end > size || r.written > r.end - r.first) return std::nullopt;
    // The first range may start above 0: the bytes before it are the prefix.
    if (!ranges.empty() && ranges.back().end != r.first) return std::nullopt;
    ranges.push_back(r);
  }
  if (ranges.back().end != size) return std::nullopt;
  return ranges;
}

std::optional<std::vector<Range>> load(const fs::path& path, uint64_t size, const Digest& sha256) {
  Result<platform::File> opened = platform::File::open_append(path);
  if (!opened) return std::nullopt;
  std::string text;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    Result<size_t> n = opened->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Tested after each read, so the text outgrows the limit by one buffer at most.
    if (text.size() > max_bytes) return std::nullopt;
  }
  return parse(text, size, sha256);
}

}  // namespace tervane::ranges_record

namespace tervane {

Status forget_ranges(const std::filesystem::path& part) {
  const std::filesystem::path record = staging::ranges_record_path(part);
  Result<platform::Entry> entry = platform::inspect(record);
  // Only a record known to be missing ends here; when inspect fails, both files are still removed.
  if (entry && entry->kind == platform::Entry::Kind::missing) return {};
  // The part file first: without its record, what is left of it would be
  // taken for a prefix.
  if (Status s = staging::remove_any(part); !s) return s;
  return staging::remove_any(record);
}

uint64_t part_bytes_kept(const std::filesystem::path& part, uint64_t size, const Digest& sha256) {
  Result<platform::Entry> entry = platform::inspect(part);
  if (!entry || entry->kind != platform::Entry::Kind::plain_file) return 0;
  const std::filesystem::path record = staging::ranges_record_path(part);
  Result<platform::Entry> beside = platform::inspect(record);
  if (beside && beside->kind == platform::Entry::Kind::missing) return entry->size <= size ? entry->size : 0;
  const std::optional<std::vector<ranges_record::Range>> ranges = ranges_record::load(record, size, sha256);
  if (!ranges || entry->size > size) return 0;
  // The record splits a tail of the file; the prefix before it is kept
  // whole. As a transfer would, the record is trusted only when the part
  // file reaches every byte it counts.
  uint64_t kept = ranges->front().first;
  // For size 1000 and ranges 400-700 with 100 written and 700-1000 with 50, kept is 400 + 100 + 50
  // = 550 and reach is 750. A part file of 750 bytes keeps 550, one of 749 keeps 0.
  uint64_t reach = kept;
  for (const ranges_record::Range& r : *ranges) {
    kept += r.written;
    if (r.written > 0) reach = std::max(reach, r.first + r.written);
  }
  return entry->size >= reach ? kept : 0;
}

}  // namespace tervane
