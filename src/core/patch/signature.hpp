// The manifest's minisign signature: the publisher signs manifest.json with
// the minisign tool, which writes manifest.json.minisig beside it; the
// launcher fetches that file, checks it against the keys it was built with
// before the manifest is read, and refuses a release older than one the
// client folder already accepted, or one whose release information expired.
// The cryptography is libsodium's (Ed25519, BLAKE2b-512, base64).
//
//   Keys .............. build_public_keys, PublicKey, parse_public_key, public_key_argument, parse_public_keys,
//   key_id_text Signature file .... Signature, parse_signature, max_signature_bytes Trusted comment ... ReleaseStamp,
//   read_trusted_comment Verification ...... SignedRelease, verify_signature, signature_url, fetch_signature Rollback
//   .......... accepted_release, check_release_order, remember_release The whole check ... verify_release (everything
//   above, for one run) Texts ............. the messages the player sees, and format_utc
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "http/http.hpp"

namespace tervane {

// --- Keys ---

// The keys the launcher was built with (TERVANE_MANIFEST_KEYS), as text.
std::vector<std::string> build_public_keys();

// A minisign Ed25519 public key: the key id the signatures name, and the key.
struct PublicKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// A key as minisign writes it: the base64 line of a .pub file ("RW..."), or
// the whole .pub file (its "untrusted comment:" line, then that line).
// Surrounding whitespace is ignored. Errors say what is wrong with the text.
Result<PublicKey> parse_public_key(std::string_view text);
// A key given on a command line: the key's text as parse_public_key reads
// it, or else the path (UTF-8) of a .pub file holding it.
Result<std::string> public_key_argument(std::string_view argument);
// Each text as parse_public_key reads it; the error names the key.
Result<std::vector<PublicKey>> parse_public_keys(std::span<const std::string> texts);

// A key id as minisign shows it: upper-case hex without leading zeros
// ("ED4784EB861BFBCD").
std::string key_id_text(const std::array<uint8_t, 8>& id);

// --- The signature file ---

// A .minisig file is small; a server that sends more is refused.
inline constexpr uint64_t max_signature_bytes = 16 * 1024;

struct Signature {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the bytes; "Ed" (legacy): over the bytes
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;                 // after "trusted comment: ", as signed
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// Reads the four lines minisign writes ("untrusted comment: ...", the
// signature in base64, "trusted comment: ...", the global signature in
// base64; CR LF line ends accepted). The error says which line is wrong.
Result<Signature> parse_signature(std::string_view text);

// --- The trusted comment ---

// What the launcher reads in a trusted comment: space- or tab-separated
// words, of which "timestamp:<unix seconds>" (minisign writes it by default)
// and the optional "expires:<unix seconds>" count; other words are ignored.
struct ReleaseStamp {
  std::optional<uint64_t> timestamp;
  std::optional<uint64_t> expires;
};
// Fails on a timestamp or expiry that is not a plain decimal number, or is
// given twice, and on a timestamp after the year 9999 (no clock is that far
// ahead: the signature is garbled).
Result<ReleaseStamp> read_trusted_comment(std::string_view comment);

// --- Verification ---

// A signature that verified: what its trusted comment says.
struct SignedRelease {
  uint64_t timestamp = 0;
  std::optional<uint64_t> expires;
  std::array<uint8_t, 8> key_id{};
  // The client folder's accepted release it was compared with (verify_release).
  std::optional<uint64_t> accepted;
  // The clock the signature was checked at (unix seconds).
  uint64_t checked_at = 0;

  // What the client folder should record as its newest release after this
  // one, when that advances its record: the timestamp, but never more than
  // max_clock_lead past the clock, so a signature dated in the future
  // (a publisher's wrong clock, or one replayed by anyone) cannot make the
  // client refuse the real releases that follow it.
  std::optional<uint64_t> record() const;
};

// How far a signature's timestamp may be ahead of the clock and still be
// recorded as it is: clocks differ by a few minutes, time zones by hours.
inline constexpr uint64_t max_clock_lead = 24 * 60 * 60;

// Checks `signature_text` (a .minisig file) over the exact `manifest` bytes
// with `keys`, in this order: the file's form, the key id, the signature over
// the bytes, the global signature over the trusted comment, the comment's
// timestamp, and the expiry against `now` (unix seconds). `where` names the
// signature in detail messages (its URL). The outermost messages are
// signature_mismatch_message, garbled_signature_message,
// missing_timestamp_message and expired_message.
Result<SignedRelease> verify_signature(std::string_view manifest, std::string_view signature_text,
                                       std::span<const PublicKey> keys, uint64_t now, std::string_view where);

// Passes the bytes a signature covers, in order, to `piece`, a part at a
// time; stops at the first error (of reading them, or from `piece`).
using BytePieces = std::function<Status(const std::function<Status(std::string_view)>& piece)>;

// The same over bytes read a piece at a time (a large manifest in a file):
// a prehashed signature hashes them as they come. A failure to read them is
// the error, unchanged.
Result<SignedRelease> verify_signature(const BytePieces& manifest, std::string_view signature_text,
                                       std::span<const PublicKey> keys, uint64_t now, std::string_view where);

// The URL of the manifest's signature: the manifest's URL + ".minisig".
std::string signature_url(std::string_view manifest_url);

// GETs the signature file: at most max_signature_bytes, and all of it within
// `deadline` (a server dripping bytes cannot hold the run for long).
// A 404 or 410 is unsigned_message wrapping the status error; other failures
// are "requesting {url}" or "reading {url}" wrapping the cause.
Result<std::string> fetch_signature(http::Client& client, std::string_view url, const CancelFlag& cancel,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(60));

// --- Rollback ---

// A client folder keeps the timestamp of the newest release it accepted in
// a small JSON file in the staging folder, which manifests can never name
// (staging::release_record_path).

// The timestamp of the newest release accepted for `client_root`, or nullopt
// when none was recorded. A record that is unreadable or not one of ours is
// logged (WARN) and counts as none: whoever can change the client folder can
// replace its programs anyway.
std::optional<uint64_t> accepted_release(const std::filesystem::path& client_root);

// Refuses `release` when it was signed before `accepted`:
// rollback_message wrapping both dates.
Status check_release_order(const SignedRelease& release, std::optional<uint64_t> accepted);

// Records `timestamp` for `client_root`, atomically and flushed to the disk
// (a crash leaves the old record or the new one). The staging folder must
// exist. Fails with "cannot record the release in {path}" wrapping the OS error.
Status remember_release(const std::filesystem::path& client_root, uint64_t timestamp);

// --- The whole check for a run ---

// For a job with public keys: verifies the signature of the manifest
// `bytes` of job.manifest_url and checks it against the client folder's
// accepted release, at job.clock's time (the system clock's when empty). A
// timestamp more than max_clock_lead ahead of the clock is logged (WARN) and
// accepted for this run. The signature is `signature`
// when it holds one (a stored copy's); otherwise it is fetched and left
// there (to be stored with the bytes). Writes nothing. nullopt for a job
// without keys (manifests are then not signed).
Result<std::optional<SignedRelease>> verify_release(const PatchJob& job, http::Client& client, const BytePieces& bytes,
                                                    std::optional<std::string>& signature);

// --- Texts ---

inline constexpr const char* signature_mismatch_message = "the manifest's signature does not match the launcher's key";
inline constexpr const char* garbled_signature_message = "the manifest's signature is garbled";
inline constexpr const char* unsigned_message = "the manifest is not signed";
inline constexpr const char* missing_timestamp_message = "the manifest's signature carries no release timestamp";
inline constexpr const char* rollback_message = "the server offers an older release than this client already has";
// "the server's release information expired on {date}; ..."
std::string expired_message(uint64_t expires);

// Unix seconds as "2026-12-16 19:16:11 UTC"; beyond the year 9999 as
// "{seconds} (unix time)".
std::string format_utc(uint64_t seconds);

}  // namespace tervane
