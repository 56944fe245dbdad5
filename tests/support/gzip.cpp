#include "support/gzip.hpp"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace tervane::test {

namespace {

void append_le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string gzip_of_repeated(uint64_t size, char byte) {
  // One MiB of the byte, deflated on its own and ended by a full flush (byte
  // aligned, no reference to earlier data): a stream of copies of it
  // decodes to copies of the MiB, so the member is made in a moment however
  // large it decodes.
  constexpr uint64_t piece_size = 1 << 20;
  const std::vector<unsigned char> input(piece_size, static_cast<unsigned char>(byte));
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<unsigned char> output(piece_size);
  const auto deflated = [&](uInt length, int flush) {
    stream.next_in = const_cast<unsigned char*>(input.data());
    stream.avail_in = length;
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    if (deflate(&stream, flush) == Z_STREAM_ERROR || stream.avail_in != 0 || stream.avail_out == 0) {
      throw std::runtime_error("deflate failed");
    }
    return std::string(reinterpret_cast<const char*>(output.data()), output.size() - stream.avail_out);
  };
  const std::string whole_piece = deflated(static_cast<uInt>(piece_size), Z_FULL_FLUSH);
  const std::string last_piece = deflated(static_cast<uInt>(size % piece_size), Z_FINISH);
  deflateEnd(&stream);

  // The gzip header: deflate, no name, no time, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong piece_crc = crc32(0, input.data(), static_cast<uInt>(piece_size));
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t i = 0; i < size / piece_size; ++i) {
    out += whole_piece;
    crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(piece_size));
  }
  out += last_piece;
  crc = crc32_combine(crc, crc32(0, input.data(), static_cast<uInt>(size % piece_size)),
                      static_cast<z_off_t>(size % piece_size));
  append_le32(out, static_cast<uint32_t>(crc));
  append_le32(out, static_cast<uint32_t>(size));
  return out;
}

}  // namespace tervane::test
