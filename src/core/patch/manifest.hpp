// The manifest: the published list of every client file with its size,
// SHA-256 digest and optional download URL, and the URL each entry is
// downloaded from. Its other jobs have files of their own:
//
//   manifest_decode.hpp ... reading a manifest document (parse_manifest)
//   manifest_paths.hpp .... where an entry lands on disk, the rules for paths
//                           and destinations, validate_manifest
//   manifest_fetch.hpp .... fetching, checking and keeping the run's manifest
//                           (obtain_manifest)
#pragma once

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/sha256.hpp"

namespace tervane {

// The block index of a large file (the optional "blocks" member of an
// object entry): where it lies, a path beneath the download base like a
// file's or a URL of its own, and the length and SHA-256 of its head, the
// part that is fetched whole. A launcher that does not know the member skips it; a malformed
// member is dropped here (the file is then fetched whole), never an error.
struct BlockIndexRef {
  std::string path;  // "" when `url` names it
  uint64_t head = 0;
  std::string sha256;
  std::optional<std::string> url;  // an absolute URL, taken instead of the path
  bool operator==(const BlockIndexRef&) const = default;
};

// One entry as plain values: what a publisher builds, and what
// ManifestFile::entry() gives back. `sha256` is the text as published.
struct ManifestEntry {
  std::string path;  // relative to the client root; "/" or "\" between segments
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters once validated
  std::optional<std::string> url{};
  std::optional<BlockIndexRef> blocks{};
  bool operator==(const ManifestEntry&) const = default;
};

class ManifestFiles;

// One entry of a manifest's list, as a light handle into it: copy it freely.
// It names the list object itself, so it is valid while that list lives
// where it is (entries added later do not disturb it; moving the Manifest
// does).
class ManifestFile {
 public:
  std::string_view path() const;  // relative to the client root; "/" or "\" between segments
  uint64_t size() const;
  // The digest; all zeros when the published text is not 64 lower-case hex
  // characters (validation refuses such an entry; see sha256_text()).
  const Digest& sha256() const;
  // The digest text as published.
  std::string sha256_text() const;
  // True when that text is not a digest (and so kept as text).
  bool sha256_text_kept() const;
  const std::optional<std::string>& url() const;
  const std::optional<BlockIndexRef>& blocks() const;
  // Its place in the list (document order).
  size_t index() const { return index_; }
  ManifestEntry entry() const;
  // The same entry of the same list.
  bool operator==(const ManifestFile&) const = default;

 private:
  friend class ManifestFiles;
  ManifestFile(const ManifestFiles* files, size_t index) : files_(files), index_(index) {}
  const ManifestFiles* files_;
  size_t index_;
};

// A manifest's entries, in document order, held compactly: a manifest may
// list a million files. Each entry takes one fixed record (its size, its
// digest as 32 bytes, where its path lies in one buffer of all paths); the
// rare url and block index lie beside, in a list of their own.
class ManifestFiles {
 public:
  ManifestFiles() = default;
  ManifestFiles(std::initializer_list<ManifestEntry> entries);

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ManifestFile operator[](size_t index) const { return ManifestFile(this, index); }
  ManifestFile front() const { return (*this)[0]; }
  ManifestFile back() const { return (*this)[size() - 1]; }

  class iterator {
   public:
    using value_type = ManifestFile;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    ManifestFile operator*() const { return (*files_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class ManifestFiles;
    iterator(const ManifestFiles* files, size_t index) : files_(files), index_(index) {}
    const ManifestFiles* files_ = nullptr;
    size_t index_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Adds an entry at the end. A digest text that is not 64 lower-case hex
  // characters is kept as text, for validation to name.
  void push_back(const ManifestEntry& entry);
  // Room for `entries` entries whose paths take `path_bytes` bytes in all,
  // taken before adding them so that the list need not grow by copying.
  void reserve(size_t entries, size_t path_bytes);
  // Gives entry `index` another url (or none).
  void set_url(size_t index, std::optional<std::string> url);
  void clear();

 private:
  friend class ManifestFile;
  // What few entries have: kept apart so that the record stays small.
  struct Extra {
    std::optional<std::string> url;
    std::optional<BlockIndexRef> blocks;
    std::optional<std::string> sha256_text;  // the published text, when it is not a digest
  };
  static constexpr uint32_t no_extra = UINT32_MAX;
  struct Record {
    uint64_t size = 0;
    uint64_t path_at = 0;  // in paths_
    uint32_t path_length = 0;
    uint32_t extra = no_extra;  // in extras_
    Digest sha256;
  };
  Extra& extra_of(size_t index);
  std::vector<Record> records_;
  std::string paths_;
  std::vector<Extra> extras_;
};

struct Manifest {
  std::optional<std::string> version;
  std::optional<std::string> baseUrl;
  ManifestFiles files;  // in document order
};

// The URL an entry is downloaded from: its own url, else the manifest's
// baseUrl or the folder of manifest_url, then "/" and the path as written.
Result<std::string> download_url(const ManifestFile& file, const Manifest& manifest, std::string_view manifest_url);

// The URL of an entry's block index: its own url, else the same base as
// download_url's (the manifest's baseUrl or the folder of manifest_url),
// then "/" and the index's path.
Result<std::string> block_index_url(const BlockIndexRef& blocks, const Manifest& manifest,
                                    std::string_view manifest_url);

}  // namespace tervane
