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
//   pad {spaces}                                     (when the header fills a set room)
//   (empty line)
//   {the parts' bytes, in the order listed}
//
// Written to "{name}.tmp" beside the record, flushed, then renamed over it, so
// a reader sees the old record or the new one, never a mix. A manifest just
// downloaded lies in "{name}.download" (create_download) after room for the
// header; saving it fills that room and renames that file the same way. A record that is
// missing, unreadable, torn, of another key, malformed (a line given twice, a
// validator a header line cannot carry) or whose parts do not match their
// digests is not used, and is forgotten: the check then asks for the manifest
// as if none were kept. Saving never fails a run: callers log the error and go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace tervane {

// A manifest's exact bytes (decoded, as parsed): held in memory, or lying in
// a file, from which they are read again each time they are needed (a large
// manifest is not held whole beside its entries). Copies share the file.
class ManifestBody {
 public:
  ManifestBody() = default;
  ManifestBody(std::string bytes);  // NOLINT(google-explicit-constructor): bytes in memory
  ManifestBody(const char* bytes) : ManifestBody(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)
  // `size` bytes from `offset` on in `file`. `remove`, unless empty, is the
  // file's path, removed once the last copy of the body is gone.
  static ManifestBody in_file(platform::File file, uint64_t offset, uint64_t size, std::filesystem::path remove = {});

  uint64_t size() const { return size_; }
  // Calls `piece` with the bytes, in order, a mebibyte at most at a time;
  // stops at the first error (of reading, or returned by `piece`).
  Status for_each_piece(const std::function<Status(std::string_view)>& piece) const;
  // All the bytes in one string (small manifests, tests).
  Result<std::string> read_all() const;

  // Reads the bytes in order, from the first.
  class Cursor {
   public:
    // Up to out.size() bytes; 0 at the end.
    Result<size_t> read(std::span<char> out);

   private:
    friend class ManifestBody;
    explicit Cursor(const ManifestBody& body) : body_(&body) {}
    const ManifestBody* body_;
    uint64_t at_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  friend class ManifestStore;  // saves a body that lies in its download file in place
  struct Backing;
  std::string bytes_;
  std::shared_ptr<Backing> file_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

struct StoredManifest {
  std::string etag;                      // "" when the server sent none
  std::string last_modified;             // "" when the server sent none
  ManifestBody manifest;                 // the manifest's exact bytes (decoded, as parsed)
  std::optional<std::string> signature;  // the detached signature's exact bytes, for a signed manifest
};

// {local application data}/tervane/manifests; nullopt when that folder is unknown.
std::optional<std::filesystem::path> default_manifest_store_folder();

class ManifestStore {
 public:
  // The record of `client_root` (made absolute) and `manifest_url` inside `folder`.
  ManifestStore(std::filesystem::path folder, const std::filesystem::path& client_root, std::string_view manifest_url);

  // The stored copy, or nullopt when there is none that can be used. A
  // record that was read and cannot be used is removed (the reason is logged
  // at INFO; other reasons at DEBUG). Parts larger than `max_bytes` are not read.
  // The manifest is checked against its digest and then left in the record,
  // to be read from there (the record stays open).
  std::optional<StoredManifest> load(uint64_t max_bytes) const;

  // A new file beside the record (created with the folder, named in `path`),
  // where a manifest is written as it arrives, from download_header_bytes
  // on: the room before is for the record's header, so that save() can make
  // this file the record without copying the manifest. Whoever made it
  // removes it when it is not saved. Replaced by the next call.
  Result<platform::File> create_download(std::filesystem::path& path) const;
  static constexpr uint64_t download_header_bytes = 4096;

  // Replaces the record with `copy`. Validators that a header line cannot
  // carry (control characters) are not kept. Creates the folder. A manifest
  // in this store's create_download file becomes the record in place (the
  // file is renamed; the body then reads it there).
  Status save(const StoredManifest& copy) const;

  // Removes the record (a copy that turned out unusable). Failures are ignored.
  void forget() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path download_path() const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::string key_;
};

}  // namespace tervane
