/*
 * Builds repeatable test bytes, hashes them and compares them, reporting only sizes and a position
 * when they differ.
 */
#include "support/content.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace tervane::test {

std::string digest_of(std::string_view content) {
  Sha256 hasher;
  hasher.update(content);
  return std::move(hasher).finalize();
}

std::string content_of(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Seed 0 starts from state 1, since a zero state would yield only zero bytes.
  uint32_t x = seed * 2654435761u + 1;  // xorshift32 never leaves a non-zero state
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // The four-iterator form stops at the shorter string's end: "abc" against "abcd" reports byte 3.
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at byte " << (diff.first - actual.begin());
}

}  // namespace tervane::test
