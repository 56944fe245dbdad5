/*
 * Builds download addresses for manifest entries and stores those entries compactly. Adding an
 * entry appends its path to one shared buffer and a fixed-size record to a list; a url, a block
 * index or an unparsable digest text goes to a side list that the record points to by index.
 * Handles hold only the list's address and an index, so each accessor looks its record up again on
 * every call. The URL functions read entries through these handles and resolve them against the
 * manifest's base.
 */
#include "core/patch/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/text.hpp"

namespace tervane {

// --- Download URLs ---------------------------------------------------------

namespace {

// The URL of something published at `path` beneath the download base, or at
// its own `url`.
Result<std::string> published_url(std::string_view path, const std::optional<std::string>& url,
                                  const Manifest& manifest, std::string_view manifest_url) {
  if (url) return *url;
  std::string_view base;
  if (manifest.baseUrl) {
    base = *manifest.baseUrl;
  } else {
    // Without a baseUrl, the folder of the manifest is the base: "x/y/m.json" gives "x/y", and the
    // path "d/f.bin" then becomes "x/y/d/f.bin".
    const size_t slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos)
      return fail(fmt::format("cannot derive a download base from {}", text::escape_for_log(manifest_url)));
    base = manifest_url.substr(0, slash);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

}  // namespace

Result<std::string> download_url(const ManifestFile& file, const Manifest& manifest, std::string_view manifest_url) {
  return published_url(file.path(), file.url(), manifest, manifest_url);
}

Result<std::string> block_index_url(const BlockIndexRef& blocks, const Manifest& manifest,
                                    std::string_view manifest_url) {
  return published_url(blocks.path, blocks.url, manifest, manifest_url);
}

// --- The list of entries ---------------------------------------------------

std::string_view ManifestFile::path() const {
  const ManifestFiles::Record& r = files_->records_[index_];
  // The view points into the shared buffer, so an entry added later may reallocate it and leave
  // the view dangling, though the handle itself stays usable.
  return std::string_view(files_->paths_).substr(r.path_at, r.path_length);
}

uint64_t ManifestFile::size() const { return files_->records_[index_].size; }

const Digest& ManifestFile::sha256() const { return files_->records_[index_].sha256; }

bool ManifestFile::sha256_text_kept() const {
  const uint32_t extra = files_->records_[index_].extra;
  return extra != ManifestFiles::no_extra && files_->extras_[extra].sha256_text.has_value();
}

std::string ManifestFile::sha256_text() const {
  if (sha256_text_kept()) return *files_->extras_[files_->records_[index_].extra].sha256_text;
  return sha256().hex();
}

const std::optional<std::string>& ManifestFile::url() const {
  // A static empty value, because the function returns a reference and most records have no stored
  // optional to refer to.
  static const std::optional<std::string> none;
  const uint32_t extra = files_->records_[index_].extra;
  return extra == ManifestFiles::no_extra ? none : files_->extras_[extra].url;
}

const std::optional<BlockIndexRef>& ManifestFile::blocks() const {
  static const std::optional<BlockIndexRef> none;
  const uint32_t extra = files_->records_[index_].extra;
  return extra == ManifestFiles::no_extra ? none : files_->extras_[extra].blocks;
}

ManifestEntry ManifestFile::entry() const {
  return ManifestEntry{std::string(path()), size(), sha256_text(), url(), blocks()};
}

ManifestFiles::ManifestFiles(std::initializer_list<ManifestEntry> entries) {
  for (const ManifestEntry& entry : entries) push_back(entry);
}

void ManifestFiles::push_back(const ManifestEntry& entry) {
  if (entry.path.size() > UINT32_MAX) throw std::length_error("manifest path too long");
  Record record;
  record.size = entry.size;
  // An offset rather than a pointer, so it survives growth of the buffer. It must be taken before
  // the path is appended below.
  record.path_at = paths_.size();
  record.path_length = static_cast<uint32_t>(entry.path.size());
  const std::optional<Digest> digest = Digest::from_hex(entry.sha256);
  if (digest) record.sha256 = *digest;
  // A digest that parses is not stored as text, since sha256_text() can rebuild it from the bytes.
  if (!digest || entry.url || entry.blocks) {
    record.extra = static_cast<uint32_t>(extras_.size());
    extras_.push_back(Extra{entry.url, entry.blocks, digest ? std::nullopt : std::optional<std::string>(entry.sha256)});
  }
  // Grown by half, not doubled: a million entries would otherwise leave up
  // to a million records' room unused.
  if (records_.size() == records_.capacity()) records_.reserve(records_.size() + records_.size() / 2 + 16);
  if (paths_.size() + entry.path.size() > paths_.capacity()) {
    // The larger of half the buffer and the new path, so one long path always fits: 1000 bytes
    // plus a path of 900 asks for 2156.
    paths_.reserve(paths_.size() + std::max(paths_.size() / 2, entry.path.size()) + 256);
  }
  paths_ += entry.path;
  records_.push_back(record);
}

// Creates the side entry on first use. The reference holds only until extras_ grows; an index out
// of range throws.
ManifestFiles::Extra& ManifestFiles::extra_of(size_t index) {
  Record& record = records_.at(index);
  if (record.extra == no_extra) {
    record.extra = static_cast<uint32_t>(extras_.size());
    extras_.emplace_back();
  }
  return extras_[record.extra];
}

void ManifestFiles::reserve(size_t entries, size_t path_bytes) {
  records_.reserve(entries);
  paths_.reserve(path_bytes);
}

// A block index or digest text already kept for the entry is left as it was.
void ManifestFiles::set_url(size_t index, std::optional<std::string> url) { extra_of(index).url = std::move(url); }

void ManifestFiles::clear() {
  records_.clear();
  paths_.clear();
  extras_.clear();
}

}  // namespace tervane
