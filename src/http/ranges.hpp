// GET for explicit byte ranges of a file, one or several per request, with
// every part of the answer checked against what was asked: a single range
// comes back as a 206 with a Content-Range, several as multipart/byteranges
// with a Content-Range per part. Nothing here depends on the HTTP library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/cancel.hpp"
#include "http/http.hpp"

namespace tervane::http {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes=FIRST-LAST[,FIRST-LAST...]"
std::string range_header_value(std::span<const ByteRange> ranges);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type;
// nullopt for any other type or a malformed boundary.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// A server may answer less of a range than was asked (a 206 whose range
// starts where asked but ends early): such a short part is taken when it
// brings at least this much, or all but less than this much of the range.
// A shorter one is a mismatch, so that a server dripping a few bytes per
// answer cannot make the launcher ask for ever.
inline constexpr uint64_t min_short_part = 16 * 1024;

// The parts of a ranged answer, in the order asked. Each part must start at
// the asked range at its position and end at its end or, when the server
// sends less (a short part, see min_short_part), before it, in a file of the
// expected size; anything else is a mismatch (the server answers ranges in a
// way this reader does not trust), which the caller may treat differently
// from a broken transfer. An answer may stop before every asked range came:
// servers that serve one range per request answer a list with its first
// range only.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // Starts the next part (skipping what is left of the current one) and
  // returns the position of its range in the asked list, or nullopt at the
  // end of the answer.
  virtual Result<std::optional<size_t>> next_part() = 0;
  // Up to buffer.size() bytes of the current part; 0 at its end. A part that
  // ends short (the connection closed inside it) is an error.
  virtual Result<size_t> read(std::span<std::byte> buffer) = 0;
  // True when the last error was a mismatch rather than a transfer failure.
  virtual bool mismatch() const = 0;
  // The bytes the current part holds: its asked range, or the start of it
  // when the part is short.
  virtual ByteRange served() const = 0;
};

// The reader of a multipart/byteranges `body` whose parts are delimited by
// `boundary`, for the `asked` ranges of a file of `complete_length` bytes
// (any length when nullopt): what http_get_ranges hands over for such an
// answer.
std::unique_ptr<RangeReader> byteranges_reader(std::unique_ptr<BodyReader> body, std::string boundary,
                                               std::vector<ByteRange> asked, std::optional<uint64_t> complete_length);

struct RangeAnswer {
  // False when the server answered 200 with the whole file: it ignores Range.
  bool honoured = false;
  std::unique_ptr<RangeReader> parts;  // when honoured
};

// GET `url` for `ranges` (ascending, not overlapping, at least one) of a file
// of `complete_length` bytes (any length when nullopt). Errors of the request
// are those of http_get; a 206 without a usable Content-Range or multipart
// type, and a 416 (servers and caches that refuse several ranges, or a range
// they should serve), are a mismatch, reported as an error with RangeAnswer
// never made ("the server answered ... for ...").
struct RangeRequestError {
  Error error;
  bool mismatch = false;
};
std::expected<RangeAnswer, RangeRequestError> http_get_ranges(Client& client, std::string_view url,
                                                              std::span<const ByteRange> ranges,
                                                              std::optional<uint64_t> complete_length,
                                                              const CancelFlag& cancel);

}  // namespace tervane::http
