// Prints the SHA-256 of each file named on the command line, as
// "<digest>  <path>", through sha256_file. With --portable the hardware path
// is turned off first. Used by sha256_compare.sh to time whole files.
#include <cstdio>
#include <cstring>

#include "core/sha256.hpp"

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--portable") == 0) {
    tervane::sha256_detail::use_hardware(false);
    first = 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: sha256sum_tool [--portable] FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    const auto digest = tervane::sha256_file(argv[i]);
    if (digest) {
      std::printf("%s  %s\n", digest->c_str(), argv[i]);
    } else {
      std::fprintf(stderr, "sha256sum_tool: %s: %s\n", argv[i], digest.error().chain().c_str());
      status = 1;
    }
  }
  std::fprintf(stderr, "implementation: %s\n", std::string(tervane::sha256_detail::active_implementation()).c_str());
  return status;
}
