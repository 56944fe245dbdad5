// The last manifest of a client folder that passed every check, kept between
// runs so that the next check can ask the server whether it changed (and, when
// it did not, read the same bytes again instead of downloading them).
//
// Where: one record per client folder and manifest URL in a folder of the
// player's own (default_manifest_store_folder(): the local, not roaming,
// application data), never inside the client folder, which others may write
// to (a copy planted there with the server's current ETag would be taken for
// the published manifest).
//
// The record: a short text header, then the parts it lists, byte for byte:
//
//   tervane stored manifest 1
//   key {64 hex: the record's client folder and manifest URL}
//   etag {the ETag as the server sent it}            (when sent)
//   last-modified {the Last-Modified as sent}        (when sent)
//   part manifest {size} {sha256 of the part}
//   part signature {size} {sha256 of the part}       (when the manifest is signed)
//   (empty line)
//   {the parts' bytes, in the order listed}
//
// Written to "{name}.tmp" beside the record, flushed, then renamed over it, so
// a reader sees the old record or the new one, never a mix. A record that is
// missing, unreadable, torn, of another key or whose parts do not match their
// digests is not used: the check then asks for the manifest as if none were
// kept. Saving never fails a run: callers log the error and go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tervane {

struct StoredManifest {
  std::string etag;           // "" when the server sent none
  std::string last_modified;  // "" when the server sent none
  std::string manifest;       // the manifest's exact bytes (decoded, as parsed)
  std::optional<std::string> signature;  // the detached signature's exact bytes, for a signed manifest
};

// {local application data}/tervane/manifests; nullopt when that folder is unknown.
std::optional<std::filesystem::path> default_manifest_store_folder();

class ManifestStore {
 public:
  // The record of `client_root` (made absolute) and `manifest_url` inside `folder`.
  ManifestStore(std::filesystem::path folder, const std::filesystem::path& client_root,
                std::string_view manifest_url);

  // The stored copy, or nullopt when there is none that can be used (the
  // reason is logged at DEBUG). Parts larger than `max_bytes` are not read.
  std::optional<StoredManifest> load(uint64_t max_bytes) const;

  // Replaces the record with `copy`. Validators that a header line cannot
  // carry (control characters) are not kept. Creates the folder.
  Status save(const StoredManifest& copy) const;

  // Removes the record (a copy that turned out unusable). Failures are ignored.
  void forget() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::string key_;
};

}  // namespace tervane
