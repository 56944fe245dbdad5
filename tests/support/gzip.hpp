// gzip bodies for the compression tests, made with zlib.
#pragma once

#include <cstdint>
#include <string>

namespace tervane::test {

// One gzip member of `size` copies of `byte`, made without ever holding or
// compressing them all: about 1 KiB on the wire per MiB it decodes to.
std::string gzip_of_repeated(uint64_t size, char byte = ' ');

}  // namespace tervane::test
