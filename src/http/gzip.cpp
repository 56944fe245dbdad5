/*
 * Wraps a reader of compressed bytes in one that inflates them on demand straight into the
 * caller's buffer. Each read refills a fixed input buffer only once zlib has used it up, then
 * inflates until some output appears. After the gzip trailer it keeps reading the source, so that
 * zero is returned only when the source has ended too.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tervane::http {

namespace {

constexpr size_t input_size = 64 * 1024;

class GunzipReader final : public BodyReader {
 public:
  explicit GunzipReader(std::unique_ptr<BodyReader> compressed)
      : compressed_(std::move(compressed)), input_(input_size) {
    // 15 window bits + 16: a gzip wrapper only (no zlib wrapper, no raw deflate).
    ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
  }
  ~GunzipReader() override {
    if (ready_) inflateEnd(&stream_);
  }
  // zlib's internal state points back to its z_stream, so the object must stay where it was
  // initialised.
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  Result<size_t> read(std::span<std::byte> out) override {
    if (failed_) return fail(*failed_);
    if (!ready_) return malformed("cannot start decoding");
    // With no room for output, inflate could make no progress and the loop below would never end.
    if (out.empty()) return size_t{0};
    if (ended_) return after_end();
    for (;;) {
      if (stream_.avail_in == 0 && !input_ended_) {
        // A source error is not kept in failed_, so a later read asks the source again; malformed
        // data fails every later read.
        if (Status s = refill(); !s) return fail(std::move(s.error()));
      }
      const auto room = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = room;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = room - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // What is left of this read's input is looked at on the next read,
        // after these bytes are handed over.
        if (produced > 0) return produced;
        return after_end();
      }
      // Z_BUF_ERROR only means that no progress was possible, as when the input has run out; the
      // checks below decide whether that is the end.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return malformed(
            fmt::format("the gzip data is invalid ({})", stream_.msg != nullptr ? stream_.msg : "zlib error"));
      }
      if (produced > 0) return produced;
      if (input_ended_ && stream_.avail_in == 0) return malformed("the gzip data ends early");
    }
  }

 private:
  // After the member's end: only the body's end may follow.
  Result<size_t> after_end() {
    for (;;) {
      if (stream_.avail_in > 0) {
        // A single leftover byte cannot show the two-byte gzip signature, so it is reported as
        // plain following data.
        const bool member = stream_.avail_in >= 2 && stream_.next_in[0] == 0x1f && stream_.next_in[1] == 0x8b;
        return malformed(member ? "a second gzip member follows the first" : "data follows the end of the gzip data");
      }
      if (input_ended_) return size_t{0};
      if (Status s = refill(); !s) return fail(std::move(s.error()));
    }
  }

  // The next compressed bytes as the stream's input; at the body's end
  // input_ended_ instead.
  Status refill() {
    Result<size_t> got = compressed_->read(input_);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) {
      input_ended_ = true;
    } else {
      // Overwriting input_ loses nothing, since both callers refill only when avail_in is 0.
      stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
      stream_.avail_in = static_cast<uInt>(*got);
    }
    return {};
  }

  Result<size_t> malformed(std::string detail) {
    failed_ = Error(malformed_gzip_message, Error(std::move(detail)));
    return fail(*failed_);
  }

  std::unique_ptr<BodyReader> compressed_;
  std::vector<std::byte> input_;
  z_stream stream_{};
  bool ready_ = false;
  bool input_ended_ = false;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<BodyReader> gunzip_reader(std::unique_ptr<BodyReader> compressed) {
  return std::make_unique<GunzipReader>(std::move(compressed));
}

}  // namespace tervane::http
