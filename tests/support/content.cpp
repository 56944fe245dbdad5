#include "support/content.hpp"

#include "core/sha256.hpp"

namespace tervane::test {

std::string digest_of(std::string_view content) {
  Sha256 hasher;
  hasher.update(content);
  return std::move(hasher).finalize();
}

std::string content_of(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;  // xorshift32 never leaves a non-zero state
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace tervane::test
