// Feeds arbitrary bytes to the reader of the ranges record kept beside a part
// file, for a fixed file. The first byte chooses whether the rest is read as
// it is, or as the lines of a record to which a matching check line is added
// (so that the fuzzer reaches the lines behind the check). Whatever the input,
// a record that is accepted:
// - lists 1 to max_ranges ranges, adjacent, non-empty, up to the file's end,
//   none holding more bytes than it spans;
// - is written again by format() as a record that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/patch/ranges_record.hpp"
#include "core/sha256.hpp"

namespace {

constexpr uint64_t file_size = 1000000;
// The SHA-256 of no bytes, which the seeds and the dictionary name.
constexpr std::string_view file_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tervane::ranges_record::Range;
  if (size == 0) return 0;
  static const tervane::Digest digest = *tervane::Digest::from_hex(file_sha);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0) {
    tervane::Sha256 check;
    check.update(std::string_view(text));
    text += "check " + std::move(check).finalize() + "\n";
  }

  const std::optional<std::vector<Range>> ranges = tervane::ranges_record::parse(text, file_size, digest);
  if (!ranges) return 0;
  if (ranges->empty() || ranges->size() > tervane::ranges_record::max_ranges) std::abort();
  uint64_t at = ranges->front().first;
  for (const Range& r : *ranges) {
    if (r.first != at || r.first >= r.end || r.written > r.end - r.first) std::abort();
    at = r.end;
  }
  if (at != file_size) std::abort();
  const std::string again = tervane::ranges_record::format(file_size, digest, *ranges);
  if (tervane::ranges_record::parse(again, file_size, digest) != ranges) std::abort();
  return 0;
}
