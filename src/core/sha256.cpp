#include "core/sha256.hpp"
#include "core/sha256_constants.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(TERVANE_SHA256_X86)
#include <cpuid.h>
#endif

namespace tervane {

namespace sha256_detail {
#if defined(TERVANE_SHA256_X86)
// Defined in sha256_x86.cpp, the only file built with the SHA instructions.
// Call it only after the processor has been checked for them.
void compress_sha_ni(uint32_t state[8], const std::byte* data, size_t blocks);
#endif
}  // namespace sha256_detail

namespace {

constexpr std::array<uint32_t, 8> k_initial_state = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};
using sha256_detail::k_round;

inline uint32_t load_be32(const std::byte* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The sigma functions nest their rotations so that each needs one copy of its
// argument instead of three; the results are the textbook ones:
// Σ0(a) = a⋙2 ⊕ a⋙13 ⊕ a⋙22 and Σ1(e) = e⋙6 ⊕ e⋙11 ⊕ e⋙25.
inline uint32_t big_sigma0(uint32_t x) { return std::rotr(x ^ std::rotr(x ^ std::rotr(x, 9), 11), 2); }
inline uint32_t big_sigma1(uint32_t x) { return std::rotr(x ^ std::rotr(x ^ std::rotr(x, 14), 5), 6); }
inline uint32_t small_sigma0(uint32_t x) { return std::rotr(x ^ std::rotr(x, 11), 7) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return std::rotr(x ^ std::rotr(x, 2), 17) ^ (x >> 10); }

// One round. The eight working variables rotate by renaming rather than by
// moving values: the caller passes them shifted by one position per round, so
// only `d` and `h` are written. Maj(a, b, c) is computed as
// b ⊕ ((a ⊕ b) ∧ (b ⊕ c)), where b ⊕ c is the previous round's a ⊕ b, carried
// in `ab_prev`.
#define TERVANE_SHA256_ROUND(a, b, c, d, e, f, g, h, i, w) \
  do {                                                     \
    h += k_round[i] + (w);                                 \
    h += big_sigma1(e) + (g ^ (e & (f ^ g)));              \
    d += h;                                                \
    const uint32_t ab = a ^ b;                             \
    h += big_sigma0(a) + (b ^ (ab & ab_prev));             \
    ab_prev = ab;                                          \
  } while (0)

// Message schedule word i (16 to 63), kept in a ring of 16 words.
#define TERVANE_SHA256_SCHEDULE(i) \
  (w[(i)&15] += small_sigma1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_sigma0(w[((i)-15) & 15]))

#define TERVANE_SHA256_EIGHT(i, W)                                   \
  TERVANE_SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  TERVANE_SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  TERVANE_SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  TERVANE_SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  TERVANE_SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  TERVANE_SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  TERVANE_SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  TERVANE_SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

#define TERVANE_SHA256_LOADED(i) w[i]

// The implementation in use: hardware when available unless a caller turned it off.
std::atomic<bool> g_hardware_allowed{true};

sha256_detail::CompressFn active_compress() {
  if (g_hardware_allowed.load(std::memory_order_relaxed)) {
    if (const auto hw = sha256_detail::hardware_compress()) return hw;
  }
  return sha256_detail::compress_portable;
}

#if defined(TERVANE_SHA256_X86)
bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

}  // namespace

namespace sha256_detail {

void compress_portable(uint32_t state[8], const std::byte* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t ab_prev = b ^ c;

    TERVANE_SHA256_EIGHT(0, TERVANE_SHA256_LOADED);
    TERVANE_SHA256_EIGHT(8, TERVANE_SHA256_LOADED);
    TERVANE_SHA256_EIGHT(16, TERVANE_SHA256_SCHEDULE);
    TERVANE_SHA256_EIGHT(24, TERVANE_SHA256_SCHEDULE);
    TERVANE_SHA256_EIGHT(32, TERVANE_SHA256_SCHEDULE);
    TERVANE_SHA256_EIGHT(40, TERVANE_SHA256_SCHEDULE);
    TERVANE_SHA256_EIGHT(48, TERVANE_SHA256_SCHEDULE);
    TERVANE_SHA256_EIGHT(56, TERVANE_SHA256_SCHEDULE);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

CompressFn hardware_compress() {
#if defined(TERVANE_SHA256_X86)
  static const CompressFn detected = cpu_has_sha_extensions() ? compress_sha_ni : nullptr;
  return detected;
#else
  return nullptr;
#endif
}

void use_hardware(bool enabled) { g_hardware_allowed.store(enabled, std::memory_order_relaxed); }

std::string_view active_implementation() { return active_compress() == compress_portable ? "portable" : "sha-ni"; }

}  // namespace sha256_detail

#undef TERVANE_SHA256_ROUND
#undef TERVANE_SHA256_SCHEDULE
#undef TERVANE_SHA256_EIGHT
#undef TERVANE_SHA256_LOADED

Sha256::Sha256() : state_(k_initial_state) {}

void Sha256::update(std::span<const std::byte> data) {
  if (data.empty()) return;  // its pointer may be null, which memcpy must not see
  length_ += data.size();
  const std::byte* p = data.data();
  size_t n = data.size();
  const auto compress = active_compress();

  if (buffered_ != 0) {
    const size_t take = std::min(n, block_.size() - buffered_);
    std::memcpy(block_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < block_.size()) return;
    compress(state_.data(), block_.data(), 1);
    buffered_ = 0;
  }

  // Whole blocks straight from the caller's bytes.
  if (const size_t blocks = n / 64; blocks != 0) {
    compress(state_.data(), p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
  }

  if (n != 0) std::memcpy(block_.data(), p, n);
  buffered_ = n;
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

std::string Sha256::finalize() && {
  const uint64_t bit_length = length_ * 8;

  std::array<std::byte, 72> tail{};  // 0x80, zeros, then the length: 9 to 72 bytes
  tail[0] = std::byte{0x80};
  const size_t padding = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  for (int i = 0; i < 8; ++i) {
    tail[padding + static_cast<size_t>(i)] = static_cast<std::byte>(bit_length >> (56 - 8 * i));
  }
  update(std::span(tail.data(), padding + 8));

  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 8; ++j) text[8 * i + j] = k_hex[(state_[i] >> (28 - 4 * j)) & 0xf];
  }
  return text;
}

namespace {

// Sixteen hex digits at `p` as eight bytes in `out`, or false unless every
// digit is one of 0-9 a-f. Eight digits to a step: each byte's value is its
// low four bits, plus 9 for a letter; the digits are then written back from
// those values and must come out as they went in, which rules out every byte
// that is no lower-case hex digit.
bool eight_bytes_from_hex(const char* p, uint8_t* out) {
  constexpr uint64_t ones = 0x0101010101010101;
  for (int half = 0; half < 2; ++half) {
    uint64_t w;
    std::memcpy(&w, p + 8 * half, sizeof w);
    if constexpr (std::endian::native != std::endian::little) w = std::byteswap(w);
    const uint64_t value = (w & ones * 0x0F) + ((w >> 6) & ones) * 9;
    const uint64_t letter = ((value + ones * 6) >> 4) & ones;              // 1 where the value is 10 or more
    const uint64_t above_15 = (value + ones * (0x80 - 16)) & ones * 0x80;  // 'g' to 'o' give 16 to 24
    if (above_15 != 0 || value + ones * '0' + letter * ('a' - '0' - 10) != w) return false;
    // Byte 2k holds the high digit of output byte k, byte 2k + 1 the low one.
    uint64_t pairs = ((value << 4) | (value >> 8)) & 0x00FF00FF00FF00FF;
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFF;
    pairs = (pairs | (pairs >> 16)) & 0x00000000FFFFFFFF;
    for (int k = 0; k < 4; ++k) out[4 * half + k] = static_cast<uint8_t>(pairs >> (8 * k));
  }
  return true;
}

}  // namespace

std::optional<Digest> Digest::from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest out;
  for (size_t i = 0; i < 4; ++i) {
    if (!eight_bytes_from_hex(hex.data() + 16 * i, out.bytes_.data() + 8 * i)) return std::nullopt;
  }
  return out;
}

std::string Digest::hex() const {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = k_hex[bytes_[i] >> 4];
    text[2 * i + 1] = k_hex[bytes_[i] & 0xf];
  }
  return text;
}

bool Digest::operator==(std::string_view hex) const {
  const std::optional<Digest> other = from_hex(hex);
  return other && *other == *this;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  Result<platform::File> file = platform::File::open_read(path);
  if (!file) return fail(std::move(file.error()));
  return sha256_file(*file);
}

Result<std::string> sha256_file(platform::File& file) {
  constexpr size_t k_buffer_size = size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_buffer_size);
  return sha256_file(file, std::span(buffer.get(), k_buffer_size), {});
}

Result<std::string> sha256_file(const std::filesystem::path& path, std::span<std::byte> buffer,
                                const std::function<bool()>& stop) {
  Result<platform::File> file = platform::File::open_read(path);
  if (!file) return fail(std::move(file.error()));
  return sha256_file(*file, buffer, stop);
}

Result<std::string> sha256_file(platform::File& file, std::span<std::byte> buffer, const std::function<bool()>& stop) {
  Sha256 hasher;
  for (;;) {
    if (stop && stop()) return fail("stopped");
    Result<size_t> n = file.read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(buffer.first(*n));
  }
  return std::move(hasher).finalize();
}

}  // namespace tervane
