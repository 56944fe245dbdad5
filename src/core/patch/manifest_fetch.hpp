// Fetching the run's manifest: the request (revalidating a stored copy), the
// body read into memory or into a file beside the store, the signature
// checked over the exact bytes, and the checked manifest kept for the next
// run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/patch/manifest.hpp"
#include "core/patch/manifest_store.hpp"
#include "core/patch/signature.hpp"
#include "http/http.hpp"

namespace tervane {

// The largest manifest body the launcher accepts.
inline constexpr uint64_t max_manifest_bytes = 256ull * 1024 * 1024;

// A manifest's exact bytes and the server's validators for them.
struct ManifestBytes {
  ManifestBody body;
  std::string etag;                      // "" when the server sent none
  std::string last_modified;             // "" when the server sent none
  bool not_modified = false;             // the server answered 304: these are the stored copy's bytes
  std::optional<std::string> signature;  // the stored copy's signature, after a 304
};

// GET the job's manifest_url (asking caches to check with the server, and
// for a gzip body, decoded as it arrives) and read the body: at most
// `max_bytes` bytes, counted after decoding. With a `stored` copy its
// validators go along, and a 304 answer returns its bytes (moved out of it,
// not copied: a manifest may be large). With a `store`, the body is written
// to a file beside it as it arrives (ManifestStore::create_download) and
// left there, not held in memory; without one, or when that file cannot be
// made, it is held in memory. Errors: "requesting {url}", "reading {url}",
// each wrapping its cause.
Result<ManifestBytes> fetch_manifest_bytes(const PatchJob& job, http::Client& client, StoredManifest* stored,
                                           uint64_t max_bytes = max_manifest_bytes,
                                           const ManifestStore* store = nullptr);

// fetch_manifest_bytes without a stored copy, then parse_manifest. Errors as
// there, and "{url} is not a valid manifest" wrapping the reader's. When the
// job has public keys, the body's signature is checked first (verify_release:
// nothing is parsed unless it holds), and `release`, when given, receives
// what it says.
Result<Manifest> fetch_manifest(const PatchJob& job, http::Client& client,
                                std::optional<SignedRelease>* release = nullptr);

// The run's manifest, checked: fetched (asking whether the job's stored copy,
// if any, is still current), parsed, validated, its summary logged at INFO,
// the game executable required; then, when it came from the server with
// validators, stored for the next run. A stored copy the server confirms goes
// through exactly the same steps; one that fails them is forgotten. Errors
// are those of the steps.
Result<Manifest> obtain_manifest(const PatchJob& job, http::Client& client,
                                 std::optional<SignedRelease>* release = nullptr,
                                 uint64_t max_bytes = max_manifest_bytes);

// The INFO summary line's version: None or Some("...").
std::string debug_version(const std::optional<std::string>& version);

}  // namespace tervane
