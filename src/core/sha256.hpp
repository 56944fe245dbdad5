// SHA-256 (FIPS 180-4): an incremental hasher and a streaming file hash.
// Digests are exchanged as 64 lower-case hexadecimal characters.
//
// The compression function has a portable implementation and one using the
// x86 SHA extensions, chosen once at run time by CPUID.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace tervane {

// A SHA-256 digest held as its 32 bytes (half the room of its text). Made
// from the text only when it is exactly 64 lower-case hexadecimal characters;
// compared with digest text as the hashers give it.
class Digest {
 public:
  Digest() = default;  // all zeros
  static std::optional<Digest> from_hex(std::string_view hex);
  // The 64 lower-case hexadecimal characters.
  std::string hex() const;
  bool operator==(const Digest&) const = default;
  auto operator<=>(const Digest&) const = default;
  // True when `hex` is this digest's text (upper-case text never is).
  bool operator==(std::string_view hex) const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

class Sha256 {
 public:
  Sha256();  // the initial state of FIPS 180-4

  void update(std::span<const std::byte> data);  // any length, including empty
  void update(std::string_view text);
  // Finishes the hash and returns the digest text; the hasher is spent.
  std::string finalize() &&;

 private:
  std::array<uint32_t, 8> state_;
  std::array<std::byte, 64> block_{};
  size_t buffered_ = 0;  // valid bytes in block_, below 64 between calls
  uint64_t length_ = 0;  // message bytes fed so far
};

// The digest text of a file's content, read once from start to end through one
// 1 MiB buffer; the end is a read that returns nothing. Errors are the
// system's error of opening or reading, without added context (a folder, a
// missing or unreadable file give an error, never a digest). A read
// interrupted by a signal is repeated; any other failed read ends the call.
// Links are followed; a path that leads to anything but a regular file (a
// FIFO, a device) is an error, never waited on.
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for a file already open, from its current position to its end.
Result<std::string> sha256_file(platform::File& file);

// The same, reading through the caller's non-empty `buffer` (a thread that
// hashes many files keeps one), and giving up with the error "stopped" when
// `stop` returns true; it is asked before each read.
Result<std::string> sha256_file(platform::File& file, std::span<std::byte> buffer, const std::function<bool()>& stop);
Result<std::string> sha256_file(const std::filesystem::path& path, std::span<std::byte> buffer,
                                const std::function<bool()>& stop);

namespace sha256_detail {
// Compression of `blocks` whole 64-byte blocks into `state`. Exposed so that
// tests and benchmarks can drive both implementations directly.
using CompressFn = void (*)(uint32_t state[8], const std::byte* data, size_t blocks);
void compress_portable(uint32_t state[8], const std::byte* data, size_t blocks);
// Null when the processor lacks the SHA extensions (or the build targets
// another architecture).
CompressFn hardware_compress();
// Forces the portable path (benchmarks and tests); true restores automatic.
void use_hardware(bool enabled);
// The implementation in use: "sha-ni" or "portable".
std::string_view active_implementation();
}  // namespace sha256_detail

}  // namespace tervane
