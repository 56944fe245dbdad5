/*
 * Decides whether a manifest may be used, by its detached minisign signature and by the release
 * this client accepted before. verify_release runs the whole check: it parses the job's keys,
 * fetches the signature unless the caller has one, verifies it, and compares its signing time with
 * the client folder's release record. verify_signature does the cryptographic part and reads times
 * from the trusted comment only once that comment has been verified. Nothing here stores the
 * accepted time during the check; SignedRelease::record works out the value and remember_release
 * writes it.
 */
#include "core/patch/signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "build_info.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/patch/staging.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// The two bytes that open a key or a signature: the algorithm.
constexpr std::string_view ed25519 = "Ed";            // a key; a legacy signature over the bytes
constexpr std::string_view ed25519_prehashed = "ED";  // a signature over BLAKE2b-512 of the bytes
// The algorithm, the key id, then the key or signature itself: 2 + 8 + 32 = 42 bytes for a key, 2
// + 8 + 64 = 74 for a signature. The offsets 2 and 10 used with bytes_at follow from this.
constexpr size_t key_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr size_t signature_bytes = 2 + 8 + crypto_sign_BYTES;

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

// The last second a signing time may name.
constexpr uint64_t last_second_of_9999 = 253402300799;

// Strict base64 (the standard alphabet with its padding, nothing else) of
// exactly `size` bytes; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text, size_t size) {
  std::string bytes(size + 1, '\0');  // one byte of room tells a longer text apart
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // reports success, so the end has to be compared with the text's own. The length test then
  // refuses a text that is too short or one byte too long.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// Copies N bytes from `offset` on without a bounds test: the caller must have them. Here they come
// from decode_base64, which returns exactly the size asked for.
template <size_t N>
std::array<uint8_t, N> bytes_at(std::string_view bytes, size_t offset) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

// The text split into lines at each line feed, a carriage return before it
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty line: "a\n" gives one line, "a\n\n" gives two. parse_signature
  // relies on this to accept a normal file end and refuse a blank fifth line.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Joins the key ids for a message: "A", "A and B", "A, B and C".
std::string trusted_key_list(std::span<const PublicKey> keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
    out += key_id_text(keys[i].id);
  }
  return out;
}

// Checks one Ed25519 signature over exactly `message`. What the message is depends on the caller:
// the manifest's digest, the manifest itself, or a signature followed by its trusted comment.
bool verifies(std::span<const uint8_t, 64> signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

// The content of a small plain file (a key file, the release record), looked
// at without following a link at `path`.
Result<std::string> read_small_file(const fs::path& path, uint64_t max_bytes) {
  Result<platform::Entry> entry = platform::inspect(path);
  if (!entry) return fail(std::move(entry.error()));
  if (entry->kind == platform::Entry::Kind::missing) return fail("no such file");
  if (entry->kind != platform::Entry::Kind::plain_file) return fail("not a plain file");
  if (entry->size > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
  Result<platform::File> file = platform::File::open_read(path);
  if (!file) return fail(std::move(file.error()));
  // One byte more than allowed. The size seen by inspect may be out of date by the time the file
  // is read, so a buffer that fills up means the file is over the limit.
  std::string text(static_cast<size_t>(max_bytes) + 1, '\0');
  size_t used = 0;
  for (;;) {
    Result<size_t> got = file->read(std::as_writable_bytes(std::span(text.data() + used, text.size() - used)));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    used += *got;
    if (used == text.size()) return fail(fmt::format("larger than {} bytes", max_bytes));
  }
  text.resize(used);
  return text;
}

// True for http_get's error of a 404 (Not Found) or 410 (Gone) answer: the
// server has no such file.
bool names_no_file(const Error& error) {
  return error.kind() == ErrorKind::bad_status && (error.http_status() == 404 || error.http_status() == 410);
}

// Puts the detail beneath the fixed mismatch message as its cause, so that each failed
// verification carries the same message on top.
Error mismatch(std::string detail) { return Error(signature_mismatch_message, Error(std::move(detail))); }

}  // namespace

// --- Keys ---

std::vector<std::string> build_public_keys() {
  std::vector<std::string> keys;
  std::string_view list = build::manifest_keys;
  // Keys are separated by semicolons and blank pieces are skipped, so " k1 ;; k2;" gives "k1" and
  // "k2". Their form is not tested here; parse_public_keys does that.
  while (!list.empty()) {
    const size_t end = list.find(';');
    if (std::string_view key = trim(list.substr(0, end)); !key.empty()) keys.emplace_back(key);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return keys;
}

// Takes either the bare base64 line or a .pub file's whole text. Space around the key is dropped,
// but further text after it fails, since decode_base64 allows nothing but the key.
Result<PublicKey> parse_public_key(std::string_view text) {
  std::string_view line = trim(text);
  // A whole .pub file: the comment line, then the key.
  if (line.starts_with("untrusted comment:")) {
    // A comment line with nothing after it leaves an empty line, which the decoding below refuses.
    const size_t end = line.find('\n');
    line = end == std::string_view::npos ? std::string_view() : trim(line.substr(end + 1));
  }
  const auto bytes = decode_base64(line, key_bytes);
  if (!bytes) {
    return fail(fmt::format("\"{}\" is not a minisign public key (the base64 line of a .pub file)",
                            text::escape_for_log(line, 80)));
  }
  if (!bytes->starts_with(ed25519)) {
    return fail(fmt::format("\"{}\" is not an Ed25519 minisign public key", text::escape_for_log(line, 80)));
  }
  PublicKey key;
  key.id = bytes_at<8>(*bytes, 2);
  key.key = bytes_at<32>(*bytes, 10);
  return key;
}

// Turns a key or a path into key text that parse_public_keys will accept later. The text is
// returned as given, or as the file holds it with its comment line, and not in parsed form.
Result<std::string> public_key_argument(std::string_view argument) {
  // Tried as a key first, so an argument that is a well-formed key is never looked up as a path.
  if (parse_public_key(argument)) return std::string(argument);
  const fs::path path = platform::path_from_utf8(argument);
  Result<std::string> text = read_small_file(path, 4096);
  if (!text) {
    return fail(fmt::format("\"{}\" is neither a minisign public key nor a readable .pub file ({})",
                            text::escape_for_log(argument, 80), text.error().chain()));
  }
  if (auto key = parse_public_key(*text); !key) {
    return fail(std::move(key.error()).wrap(text::escape_for_log(platform::display(path))));
  }
  return std::move(*text);
}

// One malformed key fails the whole list instead of being left out, so a bad key is reported
// rather than quietly narrowing what is trusted.
Result<std::vector<PublicKey>> parse_public_keys(std::span<const std::string> texts) {
  std::vector<PublicKey> keys;
  for (const std::string& text : texts) {
    auto key = parse_public_key(text);
    if (!key) return fail(std::move(key.error()).wrap("the launcher's public key is malformed"));
    keys.push_back(*key);
  }
  return keys;
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number, in hex without
  // leading zeros.
  uint64_t number = 0;
  // Runs from the last byte to the first, so id[0] ends up lowest: the bytes 01 02 00 00 00 00 00
  // 00 become 0x201 and print as "201".
  for (size_t i = id.size(); i-- > 0;) number = number << 8 | id[i];
  return fmt::format("{:X}", number);
}

// --- The signature file ---

Result<Signature> parse_signature(std::string_view text) {
  // The four lines are an untrusted comment, the signature with its algorithm and key id, the
  // trusted comment, and the global signature. Only the form is tested here; verify_signature
  // decides whether either signature holds.
  std::vector<std::string_view> lines = lines_of(text);
  // One line end after the last line is how the file ends; anything more is not.
  if (lines.size() < 4) return fail(fmt::format("it has {} lines instead of 4", lines.size()));
  if (lines.size() > 4) return fail("it has text after its fourth line");
  if (!lines[0].starts_with(untrusted_prefix))
    return fail(fmt::format("line 1 does not start with \"{}\"", untrusted_prefix));
  const auto signature = decode_base64(lines[1], signature_bytes);
  if (!signature) return fail("line 2 is not a signature (base64 of 74 bytes)");
  Signature out;
  // The case of the second letter decides what was signed: "ED" the manifest's BLAKE2b-512 digest,
  // "Ed" the manifest's bytes.
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm == ed25519_prehashed) {
    out.prehashed = true;
  } else if (algorithm == ed25519) {
    out.prehashed = false;
  } else {
    return fail(fmt::format("line 2 names the algorithm \"{}\", not Ed25519", text::escape_for_log(algorithm)));
  }
  out.key_id = bytes_at<8>(*signature, 2);
  out.signature = bytes_at<64>(*signature, 10);
  if (!lines[2].starts_with(trusted_prefix))
    return fail(fmt::format("line 3 does not start with \"{}\"", trusted_prefix));
  // Kept exactly as it stands after the prefix, spaces included, because the global signature is
  // verified over these bytes.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = decode_base64(lines[3], crypto_sign_BYTES);
  if (!global) return fail("line 4 is not a signature (base64 of 64 bytes)");
  out.global_signature = bytes_at<64>(*global, 0);
  return out;
}

// --- The trusted comment ---

Result<ReleaseStamp> read_trusted_comment(std::string_view comment) {
  // Reads the comment word by word. "timestamp:100 expires:200 file:a" gives timestamp 100 and
  // expires 200 and passes over the rest; an absent field stays empty, and the caller decides
  // whether that matters.
  ReleaseStamp stamp;
  while (!comment.empty()) {
    const size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const size_t end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    // Removing the word's own size also works for the last word, where `end` is npos.
    comment.remove_prefix(word.size());

    const size_t colon = word.find(':');
    // Words without a colon or with another name are no error, so a signer may put other text in
    // the comment.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = word.substr(0, colon);
    std::optional<uint64_t>* field = name == "timestamp" ? &stamp.timestamp
                                     : name == "expires" ? &stamp.expires
                                                         : nullptr;
    if (field == nullptr) continue;
    // A second value is refused, since nothing says which of the two was meant.
    if (field->has_value()) return fail(fmt::format("the trusted comment gives {} twice", name));
    const std::string_view value = word.substr(colon + 1);
    *field = text::parse_u64(value);
    if (!*field) {
      return fail(fmt::format("the trusted comment's {} \"{}\" is not a number of seconds", name,
                              text::escape_for_log(value, 40)));
    }
  }
  // Only the signing time is bounded. A later expiry is allowed, and format_utc prints it as a
  // plain number.
  if (stamp.timestamp && *stamp.timestamp > last_second_of_9999) {
    return fail(fmt::format("the trusted comment's timestamp {} is after the year 9999", *stamp.timestamp));
  }
  return stamp;
}

// --- Verification ---

Result<SignedRelease> verify_signature(std::string_view manifest, std::string_view signature_text,
                                       std::span<const PublicKey> keys, uint64_t now, std::string_view where) {
  // Passes the manifest on as a single piece, so both overloads run the same checks.
  const BytePieces whole = [&](const std::function<Status(std::string_view)>& piece) { return piece(manifest); };
  return verify_signature(whole, signature_text, keys, now, where);
}

Result<SignedRelease> verify_signature(const BytePieces& manifest, std::string_view signature_text,
                                       std::span<const PublicKey> keys, uint64_t now, std::string_view where) {
  // `where` only names the signature in messages, so it is escaped once here.
  const std::string at = text::escape_for_log(where);
  auto signature = parse_signature(signature_text);
  if (!signature) {
    return fail(std::move(signature.error()).wrap(at).wrap(garbled_signature_message));
  }

  // The id only selects a key and proves nothing by itself, as anyone can write it into a file.
  // The verifications below use the selected key alone and do not try the others.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& k) { return k.id == signature->key_id; });
  if (key == keys.end()) {
    return fail(
        mismatch(fmt::format("{} was made with key {}; the launcher trusts {} {}", at, key_id_text(signature->key_id),
                             keys.size() == 1 ? "key" : "keys", trusted_key_list(keys))));
  }

  // The signature over the exact bytes (or their BLAKE2b-512 digest).
  bool good = false;
  if (signature->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash_state state;
    // BLAKE2b without a key and with 64 bytes of output, which is what a prehashed signature
    // covers. It is fed piece by piece, so the manifest need not be held in memory whole.
    bool hashed = crypto_generichash_init(&state, nullptr, 0, digest.size()) == 0;
    // Two kinds of failure stay apart: an error from reading the manifest comes back as the
    // status, while one from hashing is kept in `hashed` and reported after the last piece.
    if (Status s = manifest([&](std::string_view bytes) -> Status {
          if (crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
              0)
            hashed = false;
          return {};
        });
        !s) {
      return fail(std::move(s.error()));
    }
    if (!hashed || crypto_generichash_final(&state, digest.data(), digest.size()) != 0) {
      return fail("cannot hash the manifest");
    }
    good = verifies(signature->signature, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                    *key);
  } else {
    // A legacy signature covers the bytes themselves: they are gathered.
    std::string whole;
    if (Status s = manifest([&](std::string_view bytes) -> Status {
          whole += bytes;
          return {};
        });
        !s) {
      return fail(std::move(s.error()));
    }
    good = verifies(signature->signature, whole, *key);
  }
  if (!good) {
    return fail(mismatch(
        fmt::format("{} does not verify over the manifest's bytes (the manifest was changed after signing, or the "
                    "signature was not made with key {})",
                    at, key_id_text(key->id))));
  }

  // The global signature binds the trusted comment to that signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  // The signed message is the 64 signature bytes followed directly by the comment. A genuine
  // comment taken from another signature file therefore does not verify here.
  signed_comment += signature->trusted_comment;
  if (!verifies(signature->global_signature, signed_comment, *key)) {
    return fail(mismatch(fmt::format("the trusted comment of {} was changed after signing", at)));
  }

  // The times are read only now, after both signatures held; before that the comment could be
  // anybody's text.
  auto stamp = read_trusted_comment(signature->trusted_comment);
  if (!stamp) return fail(std::move(stamp.error()).wrap(at).wrap(garbled_signature_message));
  if (!stamp->timestamp) {
    return fail(Error(missing_timestamp_message,
                      Error(fmt::format("the trusted comment of {} (\"{}\") holds no timestamp:<unix seconds>", at,
                                        text::escape_for_log(signature->trusted_comment, 120)))));
  }
  // The named second already counts as expired: with expires 200, a clock of 199 passes and 200
  // fails.
  if (stamp->expires && now >= *stamp->expires) return fail(expired_message(*stamp->expires));
  // The accepted release stays empty here, as this function knows no client folder; verify_release
  // fills it in. `now` is kept because record() limits the time by it.
  return SignedRelease{*stamp->timestamp, stamp->expires, key->id, std::nullopt, now};
}

std::string signature_url(std::string_view manifest_url) { return std::string(manifest_url) + ".minisig"; }

Result<std::string> fetch_signature(http::Client& client, std::string_view url, const CancelFlag& cancel,
                                    std::chrono::milliseconds deadline) {
  // Taken before the request, so that the deadline covers waiting for the answer as well as
  // reading it.
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = text::escape_for_log(url);
  auto response = http::http_get(client, url, 0, cancel, {.revalidate = true});
  if (!response) {
    // http_get's error already names the URL; a missing file is named for
    // what it means.
    Error error = std::move(response.error());
    // A 404 or 410 means that the server publishes no signature, which gets its own message; other
    // failures are reported as a failed request.
    if (names_no_file(error)) return fail(std::move(error).wrap(unsigned_message));
    return fail(std::move(error).wrap(fmt::format("requesting {}", shown)));
  }

  const std::string reading = fmt::format("reading {}", shown);
  const Error too_large(fmt::format("the signature is larger than {} bytes", max_signature_bytes));
  // An announced length over the limit is refused before anything is read. The test in the loop
  // covers answers that announce no length or send more than they announced.
  if (response->content_length && *response->content_length > max_signature_bytes) return fail(too_large.wrap(reading));
  std::string body;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    Result<size_t> got = response->reader->read(buffer);
    if (!got) return fail(std::move(got.error()).wrap(reading));
    if (*got == 0) break;
    if (body.size() + *got > max_signature_bytes) return fail(too_large.wrap(reading));
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Looked at after each piece that arrives, so a server that keeps sending a few bytes at a
    // time cannot hold the check open.
    if (std::chrono::steady_clock::now() - started > deadline) {
      return fail(Error(fmt::format("the signature did not arrive within {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(deadline).count()))
                      .wrap(reading));
    }
  }
  return body;
}

// --- Rollback ---

std::optional<uint64_t> accepted_release(const fs::path& client_root) {
  const fs::path record = staging::release_record_path(client_root);
  // An unusable record is logged and then counts as no record. The order check has nothing to
  // compare with in that case and passes.
  const auto ignore = [&](const std::string& why) -> std::optional<uint64_t> {
    log::warn(log::Target::patch,
              fmt::format("ignoring the release record {}: {}", text::escape_for_log(platform::display(record)), why));
    return std::nullopt;
  };
  Result<platform::Entry> entry = platform::inspect(record);
  // A missing record is normal for a client that has accepted no signed release yet, so it causes
  // no warning.
  if (entry && entry->kind == platform::Entry::Kind::missing) return std::nullopt;
  Result<std::string> text = read_small_file(record, 4096);
  if (!text) return ignore(text.error().chain());
  Result<json::Value> value = json::parse(*text);
  if (!value) return ignore(value.error().message());
  if (value->is_object()) {
    for (const auto& [name, member] : value->members) {
      if (name == "timestamp") {
        // A timestamp that is not an unsigned number is passed over and ends in the warning below.
        if (auto timestamp = member.as_u64()) return timestamp;
      }
    }
  }
  return ignore("it holds no timestamp");
}

// The time to store, or nullopt when the record need not change. The signing time is capped at
// checked_at + max_clock_lead, so one release dated far ahead cannot block later ones for long. If
// checked_at were 1000 and the lead 100, a timestamp of 5000 would give 1100, and nullopt once
// 1100 is already accepted.
std::optional<uint64_t> SignedRelease::record() const {
  // The cap stops at the largest value instead of wrapping round to a small one.
  const uint64_t limit = checked_at > UINT64_MAX - max_clock_lead ? UINT64_MAX : checked_at + max_clock_lead;
  const uint64_t newest = std::min(timestamp, limit);
  if (accepted && newest <= *accepted) return std::nullopt;
  return newest;
}

Status check_release_order(const SignedRelease& release, std::optional<uint64_t> accepted) {
  // An equal time passes, so the release the client already has can be checked again.
  if (!accepted || release.timestamp >= *accepted) return {};
  return fail(Error(rollback_message, Error(fmt::format("the server's release was signed on {}, this client's on {}",
                                                        format_utc(release.timestamp), format_utc(*accepted)))));
}

Status remember_release(const fs::path& client_root, uint64_t timestamp) {
  const fs::path record = staging::release_record_path(client_root);
  // Something else planted at the record's name (a folder, a link) goes; a
  // link is removed itself, never what it leads to.
  if (Status s = staging::clear_foreign(record); !s) return s;
  // Replaced atomically, so an interrupted write does not leave half a record, which
  // accepted_release would ignore.
  if (Status s = platform::write_file_atomically(record, fmt::format("{{\"timestamp\": {}}}\n", timestamp)); !s) {
    return fail(std::move(s.error()).wrap(
        fmt::format("cannot record the release in {}", text::escape_for_log(platform::display(record)))));
  }
  return {};
}

// --- The whole check ---

Result<std::optional<SignedRelease>> verify_release(const PatchJob& job, http::Client& client, const BytePieces& bytes,
                                                    std::optional<std::string>& signature) {
  // Without keys no signature is asked for: the result is a success holding no release, which
  // callers must tell apart from a verified one.
  if (job.public_keys.empty()) return std::optional<SignedRelease>();
  auto keys = parse_public_keys(job.public_keys);
  if (!keys) return fail(std::move(keys.error()));
  const std::string url = signature_url(job.manifest_url);
  // A signature passed in is used as it is. A fetched one is left in the caller's variable, where
  // it stays even when a later check fails.
  if (!signature) {
    auto fetched = fetch_signature(client, url, job.cancel);
    if (!fetched) return fail(std::move(fetched.error()));
    signature = std::move(*fetched);
  }
  uint64_t now = 0;
  if (job.clock) {
    now = job.clock();
  } else {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 counts as 0 instead of turning into a huge unsigned number.
    now = static_cast<uint64_t>(std::max<int64_t>(since_epoch.count(), 0));
  }
  auto release = verify_signature(bytes, *signature, *keys, now, url);
  if (!release) return fail(std::move(release.error()));
  // The first comparison keeps the unsigned subtraction from wrapping for a release dated in the
  // past.
  if (release->timestamp > now && release->timestamp - now > max_clock_lead) {
    log::warn(log::Target::patch,
              fmt::format("the manifest's signature is dated {}, more than a day after this computer's clock ({}); "
                          "the release is accepted, but recorded as no later than {}",
                          format_utc(release->timestamp), format_utc(now), format_utc(now + max_clock_lead)));
  }
  // Read after the signature has been verified, then compared: a genuine but older release is
  // refused at this point.
  release->accepted = accepted_release(job.client_root);
  if (Status s = check_release_order(*release, release->accepted); !s) return fail(std::move(s.error()));
  return std::optional<SignedRelease>(*release);
}

// --- Texts ---

std::string expired_message(uint64_t expires) {
  return fmt::format(
      "the server's release information expired on {}; the server may be stale, or this computer's clock may be "
      "wrong",
      format_utc(expires));
}

std::string format_utc(uint64_t seconds) {
  // Larger values would not fit a four-digit year, and an expiry time can be that large, so the
  // number itself is shown.
  if (seconds > last_second_of_9999) return fmt::format("{} (unix time)", seconds);
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(static_cast<int64_t>(seconds))};
  // Splits the time into whole days and the rest of the day: 86461 is day 1 and 61 seconds, shown
  // as 1970-01-02 00:01:01 UTC.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace tervane
