// Feeds arbitrary bytes to the readers of the manifest's signature: the
// signature file, the trusted comment and the public key, and checks the
// signature against a fixed key and manifest (tests/data/signing: key A and
// release 2, whose signatures seed the corpus). Whatever the input:
// - every message is one line of bounded length;
// - a signature accepted by verify_signature was read by parse_signature,
//   names the key it was checked with, and its timestamp is the one its
//   trusted comment gives; an expiry, when given, lies after "now".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/patch/signature.hpp"
#include "base/text.hpp"

namespace {

// Key A of the signature fixtures and the manifest it signed.
constexpr std::string_view key_line = "RWRtWC8F/soBBu3SESm1gxXGfA8eKXVV9UmMjJDaYPxmsrjGHD5XpHMO";
constexpr std::string_view manifest =
    "{\"version\": \"2\", \"files\": [{\"path\": \"system/drellik.exe\", \"size\": 18, \"sha256\": "
    "\"69a5eb82ff86724c0ade27081b6090ac72e567f80d879c963e5cb044fad43ec3\"}]}\n";
constexpr uint64_t now = 1800000000;

void check_message(const tervane::Error& error) {
  const std::string chain = error.chain();
  if (tervane::text::has_control_character(chain)) std::abort();
  if (chain.size() > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto comment = tervane::read_trusted_comment(input);
  if (!comment) check_message(comment.error());

  const auto key = tervane::parse_public_key(input);
  if (!key) check_message(key.error());

  static const tervane::PublicKey trusted = *tervane::parse_public_key(key_line);
  const auto parsed = tervane::parse_signature(input);
  if (!parsed) check_message(parsed.error());
  const auto verified = tervane::verify_signature(manifest, input, std::vector{trusted}, now,
                                                  "https://example.com/m.json.minisig");
  if (!verified) {
    check_message(verified.error());
    return 0;
  }
  if (!parsed || parsed->key_id != trusted.id || verified->key_id != trusted.id) std::abort();
  const auto stamp = tervane::read_trusted_comment(parsed->trusted_comment);
  if (!stamp || stamp->timestamp != verified->timestamp || stamp->expires != verified->expires) std::abort();
  if (verified->expires && *verified->expires <= now) std::abort();
  return 0;
}
