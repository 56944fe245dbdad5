// Test file contents and their digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tervane::test {

// The SHA-256 digest text of `content`.
std::string digest_of(std::string_view content);

// `size` deterministic pseudo-random bytes; different seeds give different
// contents.
std::string content_of(size_t size, uint32_t seed);

// Compares file contents without printing megabytes on a mismatch.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

}  // namespace tervane::test
