// Feeds arbitrary bytes to the reader of a multipart/byteranges answer, as a
// server would send them. The first bytes choose the ranges asked (up to
// four, ascending), whether the file's length is known, and how the body
// arrives (in reads of 1 to 32 bytes, so lines and delimiters fall across
// reads); the rest is the body, whose parts are delimited by "--B0UNDARY".
// Whatever the input:
// - parts come in the order asked, each at most once, and a part read to its
//   end holds exactly its range's bytes;
// - every message is one line of bounded length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "http/ranges.hpp"

namespace {

using tervane::http::ByteRange;

// A body that arrives in reads of at most `step` bytes.
class Trickle final : public tervane::http::BodyReader {
 public:
  Trickle(std::string_view data, size_t step) : data_(data), step_(step) {}
  tervane::Result<size_t> read(std::span<std::byte> buffer) override {
    const size_t n = std::min({buffer.size(), step_, data_.size()});
    std::copy_n(reinterpret_cast<const std::byte*>(data_.data()), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

void check_message(const tervane::Error& error) {
  const std::string chain = error.chain();
  if (tervane::text::has_control_character(chain)) std::abort();
  if (chain.size() > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: [ranges-1 | known length | step] then per range [gap, length-1],
  // then the body.
  if (size < 1) return 0;
  const size_t count = (data[0] & 3) + 1;
  const bool known_length = (data[0] & 4) != 0;
  const size_t step = (data[0] >> 3) + 1;
  if (size < 1 + 2 * count) return 0;
  std::vector<ByteRange> asked;
  uint64_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    const uint64_t first = at + data[1 + 2 * k];
    const uint64_t last = first + data[2 + 2 * k];
    asked.push_back(ByteRange{first, last});
    at = last + 1;
  }
  const std::optional<uint64_t> complete_length = known_length ? std::optional<uint64_t>(at + 16) : std::nullopt;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + 2 * count, size - 1 - 2 * count);

  auto reader = tervane::http::byteranges_reader(std::make_unique<Trickle>(body, step), "B0UNDARY", asked,
                                                 complete_length);
  std::optional<size_t> previous;
  std::byte buffer[97];
  for (size_t parts = 0;; ++parts) {
    if (parts > asked.size()) std::abort();  // more parts than ranges
    auto part = reader->next_part();
    if (!part) {
      check_message(part.error());
      break;
    }
    if (!*part) break;
    const size_t k = **part;
    if (k >= asked.size() || (previous && k <= *previous)) std::abort();
    previous = k;
    // A part holds its asked range, or the start of it when the server sent
    // less (a short part).
    const ByteRange served = reader->served();
    if (served.first != asked[k].first || served.last > asked[k].last || served.last < served.first) std::abort();
    uint64_t got = 0;
    bool whole = false;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) {
        check_message(n.error());
        break;
      }
      if (*n == 0) {
        whole = true;
        break;
      }
      got += *n;
      if (got > served.size()) std::abort();  // more than the part holds
    }
    if (whole && got != served.size()) std::abort();
    if (!whole) break;
  }
  return 0;
}
