#include "core/patch/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <functional>
#include <vector>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/patch/check.hpp"
#include "base/text.hpp"

namespace tervane {
namespace {

using json::Reader;
using json::Value;

// --- Decoding -------------------------------------------------------------
//
// The document is decoded as it is read: each entry goes straight into the
// Manifest, and values under keys the manifest does not name are skipped
// without being stored. Errors come in document order.

// The type error for the next value, which is not of an expected kind. A
// container is reported by its kind and position alone, without reading it.
Error type_error(Reader& reader, Value::Kind kind, std::string_view expected) {
  if (kind == Value::Kind::Array || kind == Value::Kind::Object) {
    Value container;
    container.kind = kind;
    container.begin = reader.position();
    return json::invalid_type(container, expected);
  }
  auto value = reader.scalar();
  if (!value) return std::move(value.error());
  return json::invalid_type(*value, expected);
}

Result<std::optional<std::string>> optional_string(Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Null && *kind != Value::Kind::String)
    return fail(type_error(reader, *kind, "a string or null"));
  auto value = reader.scalar();
  if (!value) return fail(std::move(value.error()));
  if (value->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value->text));
}

// Into `out`, reusing its room: a manifest has a million paths and digests.
Status required_string(Reader& reader, std::string& out) {
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::String) return fail(type_error(reader, *kind, "a string"));
  return reader.string_value(out);
}

Result<uint64_t> file_size(Reader& reader) {
  constexpr std::string_view expected = "an unsigned 64-bit integer";
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Number) return fail(type_error(reader, *kind, expected));
  auto value = reader.scalar();
  if (!value) return fail(std::move(value.error()));
  if (auto n = value->as_u64()) return *n;
  return fail(json::invalid_value(*value, expected));
}

// Reported where the record closes: that is where the field was still expected.
Error missing_field(std::string_view name, const Reader& reader) {
  return json::error_at(fmt::format("missing field `{}`", name), reader.closed_at());
}

// Reported at the second value.
Result<Error> duplicate_field(std::string_view name, Reader& reader) {
  if (auto kind = reader.peek(); !kind) return fail(std::move(kind.error()));
  return json::error_at(fmt::format("duplicate field `{}`", name), reader.position());
}

// The reader stands before the first element beyond `allowed`: counts the
// rest (skipping them) and reports the length at that first surplus element.
Error surplus_elements(Reader& reader, size_t allowed) {
  if (auto kind = reader.peek(); !kind) return std::move(kind.error());
  const json::Position first_surplus = reader.position();
  size_t length = allowed;
  for (;;) {
    if (Status s = reader.skip(); !s) return std::move(s.error());
    ++length;
    auto more = reader.next_element();
    if (!more) return std::move(more.error());
    if (!*more) break;
  }
  return json::error_at(fmt::format("invalid length {}, expected at most {} elements", length, allowed),
                        first_surplus);
}

// Reads the field `name` into `target` unless it was seen before.
template <typename Read>
Status field(Reader& reader, std::string_view name, bool& seen, Read read) {
  if (seen) {
    auto duplicate = duplicate_field(name, reader);
    return fail(duplicate ? std::move(*duplicate) : std::move(duplicate.error()));
  }
  seen = true;
  return read();
}

// The "blocks" member: an object with "head", "sha256", and "path" or "url"
// (or both). Anything
// else in its place (another type, a member of the wrong type or missing, a
// second "blocks") leaves the entry without an index; only a document that is
// not JSON at all is an error.
Result<std::optional<BlockIndexRef>> decode_blocks(Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Object) {
    if (Status s = reader.skip(); !s) return fail(std::move(s.error()));
    return std::optional<BlockIndexRef>();
  }
  if (Status s = reader.begin_object(); !s) return fail(std::move(s.error()));
  BlockIndexRef blocks;
  bool usable = true, have_path = false, have_head = false, have_sha256 = false, have_url = false;
  for (;;) {
    auto key = reader.next_member();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::string_view name = **key;
    const bool known = name == "path" || name == "head" || name == "sha256" || name == "url";
    auto member = reader.peek();
    if (!member) return fail(std::move(member.error()));
    const Value::Kind expected = name == "head" ? Value::Kind::Number : Value::Kind::String;
    if (!known || *member != expected) {
      if (known) usable = false;
      if (Status s = reader.skip(); !s) return fail(std::move(s.error()));
      continue;
    }
    bool& seen = name == "path" ? have_path : name == "head" ? have_head : name == "url" ? have_url : have_sha256;
    if (seen) usable = false;
    seen = true;
    auto value = reader.scalar();
    if (!value) return fail(std::move(value.error()));
    if (name == "head") {
      if (auto n = value->as_u64()) {
        blocks.head = *n;
      } else {
        usable = false;
      }
    } else if (name == "url") {
      blocks.url = std::move(value->text);
    } else {
      (name == "path" ? blocks.path : blocks.sha256) = std::move(value->text);
    }
  }
  if (!usable || !(have_path || have_url) || !have_head || !have_sha256) return std::optional<BlockIndexRef>();
  return std::optional<BlockIndexRef>(std::move(blocks));
}

// Reads one entry into `file`, which the caller reuses from entry to entry
// (its strings keep their room).
Status decode_file(Reader& reader, ManifestEntry& file) {
  file.size = 0;
  file.path.clear();
  file.sha256.clear();
  file.url.reset();
  file.blocks.reset();
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == Value::Kind::Object) {
    if (Status s = reader.begin_object(); !s) return fail(std::move(s.error()));
    bool have_path = false, have_size = false, have_sha256 = false, have_url = false, have_blocks = false;
    for (;;) {
      auto key = reader.next_member();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      Status read;
      if (**key == "path") {
        read = field(reader, "path", have_path, [&]() -> Status {
          return required_string(reader, file.path);
        });
      } else if (**key == "size") {
        read = field(reader, "size", have_size, [&]() -> Status {
          auto size = file_size(reader);
          if (!size) return fail(std::move(size.error()));
          file.size = *size;
          return {};
        });
      } else if (**key == "sha256") {
        read = field(reader, "sha256", have_sha256, [&]() -> Status {
          return required_string(reader, file.sha256);
        });
      } else if (**key == "url") {
        read = field(reader, "url", have_url, [&]() -> Status {
          auto url = optional_string(reader);
          if (!url) return fail(std::move(url.error()));
          file.url = std::move(*url);
          return {};
        });
      } else if (**key == "blocks") {
        auto blocks = decode_blocks(reader);
        if (!blocks) return fail(std::move(blocks.error()));
        // Two indexes for one file: neither is trusted.
        file.blocks = have_blocks ? std::nullopt : std::move(*blocks);
        have_blocks = true;
      } else {
        read = reader.skip();  // any other key, with its value
      }
      if (!read) return fail(std::move(read.error()));
    }
    if (!have_path) return fail(missing_field("path", reader));
    if (!have_size) return fail(missing_field("size", reader));
    if (!have_sha256) return fail(missing_field("sha256", reader));
    return {};
  }
  if (*kind == Value::Kind::Array) {
    // [path, size, sha256, url?]
    if (Status s = reader.begin_array(); !s) return fail(std::move(s.error()));
    static constexpr std::string_view names[] = {"path", "size", "sha256"};
    for (size_t k = 0;; ++k) {
      auto more = reader.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (k < 3) return fail(missing_field(names[k], reader));
        return {};
      }
      if (k == 4) return fail(surplus_elements(reader, 4));
      if (k == 0 || k == 2) {
        if (Status s = required_string(reader, k == 0 ? file.path : file.sha256); !s) return s;
      } else if (k == 1) {
        auto size = file_size(reader);
        if (!size) return fail(std::move(size.error()));
        file.size = *size;
      } else {
        auto url = optional_string(reader);
        if (!url) return fail(std::move(url.error()));
        file.url = std::move(*url);
      }
    }
  }
  return fail(type_error(reader, *kind, "a file entry (an object or an array)"));
}

Status decode_files(Reader& reader, ManifestFiles& files, uint64_t document_bytes) {
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Array) return fail(type_error(reader, *kind, "an array of file entries"));
  if (Status s = reader.begin_array(); !s) return s;
  files.clear();
  // Room taken at once, from the document's size: a valid entry takes at
  // least 70 bytes of it (its digest and a little JSON), and its path far
  // fewer than its entry. More entries than that just grow the list. Room that is never written stays address space, not
  // memory, on the systems the launcher runs on.
  if (document_bytes > 0) {
    files.reserve(static_cast<size_t>(document_bytes / 70), static_cast<size_t>(document_bytes / 3));
  }
  ManifestEntry file;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    if (Status s = decode_file(reader, file); !s) return s;
    files.push_back(file);
  }
  return {};
}

// `document_bytes`, when known, sizes the list of entries up front.
Result<Manifest> decode_manifest(Reader& reader, uint64_t document_bytes) {
  Manifest manifest;
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == Value::Kind::Object) {
    if (Status s = reader.begin_object(); !s) return fail(std::move(s.error()));
    bool have_version = false, have_base = false, have_files = false;
    for (;;) {
      auto key = reader.next_member();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      Status read;
      if (**key == "version") {
        read = field(reader, "version", have_version, [&]() -> Status {
          auto text = optional_string(reader);
          if (!text) return fail(std::move(text.error()));
          manifest.version = std::move(*text);
          return {};
        });
      } else if (**key == "baseUrl") {
        read = field(reader, "baseUrl", have_base, [&]() -> Status {
          auto text = optional_string(reader);
          if (!text) return fail(std::move(text.error()));
          manifest.baseUrl = std::move(*text);
          return {};
        });
      } else if (**key == "files") {
        read = field(reader, "files", have_files, [&] { return decode_files(reader, manifest.files, document_bytes); });
      } else {
        read = reader.skip();
      }
      if (!read) return fail(std::move(read.error()));
    }
    if (!have_files) return fail(missing_field("files", reader));
    return manifest;
  }
  if (*kind == Value::Kind::Array) {
    // [version?, baseUrl?, files]
    if (Status s = reader.begin_array(); !s) return fail(std::move(s.error()));
    for (size_t k = 0;; ++k) {
      auto more = reader.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (k < 3) return fail(missing_field("files", reader));
        return manifest;
      }
      if (k == 3) return fail(surplus_elements(reader, 3));
      if (k == 2) {
        if (Status s = decode_files(reader, manifest.files, document_bytes); !s) return fail(std::move(s.error()));
      } else {
        auto text = optional_string(reader);
        if (!text) return fail(std::move(text.error()));
        (k == 0 ? manifest.version : manifest.baseUrl) = std::move(*text);
      }
    }
  }
  return fail(type_error(reader, *kind, "a manifest (an object or an array)"));
}

// --- Paths ----------------------------------------------------------------

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The position of the first slash or backslash at or after `from`, or npos.
size_t find_separator(std::string_view path, size_t from = 0) {
  for (size_t k = from; k < path.size(); ++k) {
    if (path[k] == '/' || path[k] == '\\') return k;
  }
  return std::string_view::npos;
}

// Calls `append` with each segment of a manifest path that names one more
// folder or file beneath the root, by the Windows path rules: slashes and
// backslashes separate, "." and empty segments are skipped. False, before or
// after some calls, when the path would not lie strictly beneath the root: a
// drive designator ("C:x", "c:/x"), a rooted path ("/a"), a network share or
// device name ("//server/share"), a ".." segment, no segment at all, or a NUL
// (the operating system would cut the name short there, so two different
// manifest paths could land on one file).
template <typename Append>
bool for_each_segment(std::string_view path, Append append) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  bool appended = false;
  for (;;) {
    const size_t separator = find_separator(path);
    const std::string_view segment = path.substr(0, separator);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") {
      append(segment);
      appended = true;
    }
    if (separator == std::string_view::npos) break;
    path.remove_prefix(separator + 1);
  }
  return appended;
}

// The longest file or folder name any client's file system holds: 255 UTF-16
// code units on Windows, 255 bytes on Linux. A UTF-8 name never has more
// UTF-16 units than bytes, so its bytes decide for both.
constexpr size_t max_name_bytes = 255;

// Why an entry's path must not be installed, or nullopt when it may be. The
// message follows "files[{index}].path {path} ". `key` receives the entry's
// destination beneath the root, segments folded by the rule for names
// (text::fold_case) and joined with "/": two entries land on one file when
// their keys are equal. Neither depends on the player's folder.
std::optional<std::string> path_problem(std::string_view path, std::string& key) {
  key.clear();
  bool first = true;
  std::optional<std::string> problem;
  const bool confined = for_each_segment(path, [&](std::string_view segment) {
    if (first && text::ascii_iequals(segment, staging_folder_name) && !problem) {
      problem = fmt::format("lies in the launcher's staging folder {}", staging_folder_name);
    }
    if (!problem) {
      if (auto why = text::windows_name_problem(segment)) {
        problem = fmt::format("cannot be stored on Windows: {}: {}", text::escape_for_log(segment), *why);
      } else if (segment.size() > max_name_bytes) {
        problem = fmt::format("has a name of {} bytes, longer than file systems allow ({}): {}", segment.size(),
                              max_name_bytes, text::escape_for_log(segment, 60));
      }
    }
    if (!first) key += '/';
    text::append_folded(key, segment);
    first = false;
  });
  if (!confined) return "escapes the client root";
  // Checked on the whole path before the names: no file system of the
  // client stores control characters, and they must not reach a log line.
  if (text::has_control_character(path)) return "contains a control character";
  return problem;
}

// The destination keys of the entries validated so far, and the folders they
// lie in, for the duplicate tests, without a copy of any key: an
// open-addressing table of 64-bit key hashes, each with the index of the entry
// it came from and how many segments of that entry's key it covers (all of
// them for the file itself, fewer for a folder on its way). A file's hash seen
// before is confirmed by the caller, who rebuilds the earlier entry's key
// from its path; equal hashes of different keys are rare, so each entry costs
// two hashes (its key and its folder's) and about two probes, and the table
// 16 bytes per slot. Folders are trusted by their hash: two folders of one
// hash that differ could hide a file that shares a folder's name, which then
// fails to install; nothing is installed wrongly.
class DestinationSet {
 public:
  explicit DestinationSet(size_t entries) {
    size_t capacity = 16;
    while (capacity < entries * 2) capacity *= 2;  // at most half full
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  static uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Starts fetching the memory where a key of this hash goes.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[mix(hash) & mask_]); }

  struct Earlier {
    size_t index;     // the entry the key came from
    size_t segments;  // segments of its key
    bool file;        // the entry's own key, not a folder on its way
  };

  // Adds the key of entry `index` (`segments` segments; a folder unless
  // `file`). When an earlier key of the same hash is there: a folder meeting
  // a folder returns it at once (the folder is known); otherwise it is
  // returned when `same_key(earlier)` confirms that the keys are equal (the
  // new key is then not added).
  template <typename SameKey>
  std::optional<Earlier> insert(uint64_t hash, size_t index, size_t segments, bool file, SameKey same_key) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();  // the folders of deep paths
    for (size_t slot = mix(hash) & mask_;; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (s.index_plus_one == 0) {
        s = Slot{hash, static_cast<uint32_t>(index + 1), static_cast<uint32_t>(segments) | (file ? file_bit : 0)};
        ++used_;
        return std::nullopt;
      }
      if (s.hash != hash) continue;
      const Earlier earlier{s.index_plus_one - 1u, s.segments & ~file_bit, (s.segments & file_bit) != 0};
      if (!file && !earlier.file) return earlier;
      if (same_key(earlier)) return earlier;
    }
  }

 private:
  static constexpr uint32_t file_bit = 0x8000'0000u;
  struct Slot {
    uint64_t hash = 0;
    uint32_t index_plus_one = 0;  // 0: empty
    uint32_t segments = 0;        // with file_bit for an entry's own key
  };
  // Spreads the hash over the slot bits (a weak hash of similar names would
  // otherwise cluster).
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  // Deep paths add more folders than there are entries.
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index_plus_one == 0) continue;
      size_t slot = mix(s.hash) & mask_;
      while (slots_[slot].index_plus_one != 0) slot = (slot + 1) & mask_;
      slots_[slot] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

// The first `segments` segments of a key.
std::string_view key_prefix(std::string_view key, size_t segments) {
  size_t seen = 0;
  for (size_t k = 0; k < key.size(); ++k) {
    if (key[k] == '/' && ++seen == segments) return key.substr(0, k);
  }
  return key;
}

}  // namespace

namespace {

BytePieces pieces_of(const ManifestBody& body) {
  return [&body](const std::function<Status(std::string_view)>& piece) { return body.for_each_piece(piece); };
}

Result<Manifest> read_manifest(Reader& reader, uint64_t document_bytes) {
  try {
    if (Status s = reader.begin_document(); !s) return fail(std::move(s.error()));
    auto manifest = decode_manifest(reader, document_bytes);
    if (!manifest) return manifest;
    if (Status s = reader.end_document(); !s) return fail(std::move(s.error()));
    return manifest;
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the manifest");
  }
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  Reader reader(body);
  return read_manifest(reader, 0);
}

Result<Manifest> parse_manifest(const ManifestBody& body, std::string_view url) {
  ManifestBody::Cursor cursor = body.cursor();
  Reader reader([&](std::span<char> out) { return cursor.read(out); });
  auto manifest = read_manifest(reader, body.size());
  // A failed read of the body reads as its end to the reader: that error,
  // not the reader's, says what went wrong.
  if (reader.source_error()) {
    return fail(Error(*reader.source_error()).wrap(fmt::format("reading {}", text::escape_for_log(url))));
  }
  if (!manifest) {
    return fail(std::move(manifest.error()).wrap(fmt::format("{} is not a valid manifest", text::escape_for_log(url))));
  }
  return manifest;
}

Result<ManifestBytes> fetch_manifest_bytes(const PatchJob& job, http::Client& client, StoredManifest* stored,
                                           uint64_t max_bytes, const ManifestStore* store) {
  const std::string url = text::escape_for_log(job.manifest_url);
  http::RequestOptions options;
  options.revalidate = true;
  options.accept_gzip = true;
  if (stored) {
    options.if_none_match = stored->etag;
    options.if_modified_since = stored->last_modified;
  }
  // Every failure of http_get, a request that got no answer as well as a bad
  // status, is said in the request context, once: http_get names the request
  // itself unless the answer was a bad status.
  auto response = http::http_get(client, job.manifest_url, 0, job.cancel, options);
  if (!response) {
    if (response.error().kind() != ErrorKind::bad_status) return fail(std::move(response.error()));
    return fail(std::move(response.error()).wrap(fmt::format("requesting {}", url)));
  }

  ManifestBytes out;
  if (response->status == 304) {
    // "Not modified" means "your copy is still current": without a copy
    // named in the request there is nothing it could refer to, and its empty
    // body must not pass for the manifest.
    if (!stored || !options.conditional()) {
      return fail(Error("the server answered 304 Not Modified to a request that named no stored copy")
                      .wrap(fmt::format("requesting {}", url)));
    }
    out.body = std::move(stored->manifest);
    out.etag = std::move(stored->etag);
    out.last_modified = std::move(stored->last_modified);
    out.signature = std::move(stored->signature);
    out.not_modified = true;
    return out;
  }
  out.etag = std::move(response->etag);
  out.last_modified = std::move(response->last_modified);

  const std::string reading = fmt::format("reading {}", url);
  const Error too_large(fmt::format("manifest is larger than {} bytes", max_bytes));
  // A compressed body's announced length is not the manifest's; the decoded
  // bytes are counted as they come.
  const std::optional<uint64_t> length = response->decoded ? std::nullopt : response->content_length;
  if (length && *length > max_bytes) return fail(too_large.wrap(reading));
  constexpr size_t read_size = 1024 * 1024;

  // With a store, the body goes to a file beside it as it arrives, and is
  // read from there: a large manifest is never held whole in memory.
  if (store) {
    std::filesystem::path spool_path;
    Result<platform::File> spool = store->create_download(spool_path);
    if (spool) {
      const auto failed = [&](Error error) -> Result<ManifestBytes> {
        (void)spool->close();
        (void)platform::remove_entry(spool_path);
        return fail(std::move(error).wrap(reading));
      };
      uint64_t total = 0;
      try {
        std::vector<std::byte> buffer(read_size);
        for (;;) {
          Result<size_t> got = response->reader->read(buffer);
          if (!got) return failed(std::move(got.error()));
          if (*got == 0) break;
          total += *got;
          // Decoded bytes: a small compressed body that unpacks without end
          // is cut off here.
          if (total > max_bytes) return failed(too_large);
          if (Status s = spool->write(std::span(buffer).first(*got)); !s) {
            return failed(std::move(s.error())
                              .wrap(fmt::format("cannot write {}", text::escape_for_log(platform::display(spool_path)))));
          }
          // Written back as it comes: if it is kept, the sync then has
          // little left to wait for.
          spool->start_writeback(ManifestStore::download_header_bytes + total - *got, *got);
        }
      } catch (const std::bad_alloc&) {
        return failed(Error("out of memory"));
      }
      out.body = ManifestBody::in_file(std::move(*spool), ManifestStore::download_header_bytes, total,
                                       std::move(spool_path));
      return out;
    }
    log::debug(log::Target::patch,
               fmt::format("the manifest is read into memory: {}", spool.error().chain()));
  }

  // The body is held once; the entries are decoded from it as they are read.
  // The bytes are read straight into the body's free capacity, in large
  // reads: no copy through a buffer of our own.
  std::string body;
  try {
    // One byte beyond an announced length: the read that finds the end.
    if (length) body.reserve(static_cast<size_t>(*length) + 1);
    for (;;) {
      if (body.capacity() - body.size() < read_size / 4) {
        body.reserve(std::min<size_t>(std::max(body.size() * 2, body.size() + read_size), max_bytes + 1));
      }
      const size_t used = body.size();
      const size_t room = std::max<size_t>(std::min(body.capacity() - used, read_size), 1);
      Result<size_t> got = size_t{0};
      body.resize_and_overwrite(used + room, [&](char* data, size_t) {
        got = response->reader->read(std::span(reinterpret_cast<std::byte*>(data + used), room));
        return used + (got ? *got : 0);
      });
      if (!got) return fail(std::move(got.error()).wrap(reading));
      if (*got == 0) break;
      // Decoded bytes: a small compressed body that unpacks without end is
      // cut off here.
      if (body.size() > max_bytes) return fail(too_large.wrap(reading));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory").wrap(reading));
  }
  out.body = ManifestBody(std::move(body));
  return out;
}

Result<Manifest> fetch_manifest(const PatchJob& job, http::Client& client, std::optional<SignedRelease>* release) {
  auto fetched = fetch_manifest_bytes(job, client, nullptr);
  if (!fetched) return fail(std::move(fetched.error()));
  // The signature is checked over the exact bytes before any of them is read
  // as a manifest.
  auto signed_release = verify_release(job, client, pieces_of(fetched->body), fetched->signature);
  if (!signed_release) return fail(std::move(signed_release.error()));
  if (release != nullptr) *release = *signed_release;
  return parse_manifest(fetched->body, job.manifest_url);
}

Result<Manifest> obtain_manifest(const PatchJob& job, http::Client& client, std::optional<SignedRelease>* release,
                                 uint64_t max_bytes) {
  const std::string url = text::escape_for_log(job.manifest_url);
  std::optional<ManifestStore> store;
  std::optional<StoredManifest> stored;
  if (!job.manifest_store.empty()) {
    store.emplace(job.manifest_store, job.client_root, job.manifest_url);
    stored = store->load(max_bytes);
  }
  // Validators are only worth sending with a copy to fall back on.
  auto fetched = fetch_manifest_bytes(job, client, stored ? &*stored : nullptr, max_bytes, store ? &*store : nullptr);
  stored.reset();
  if (!fetched) return fail(std::move(fetched.error()));
  if (fetched->not_modified) {
    log::info(log::Target::patch, fmt::format("manifest {} not modified since the last check", url));
  }

  // From here on the bytes are treated alike, whether they came from the
  // server or from the stored copy. A stored copy is forgotten when it fails
  // a check (a launcher with stricter rules may reject what an earlier one
  // kept), so the next run fetches anew.
  const auto reject = [&](Error error) -> Result<Manifest> {
    fetched->body = ManifestBody();  // closes the record it may lie in
    if (store) store->forget();
    return fail(std::move(error));
  };
  // The signature (the stored copy's after a 304, else fetched now) is
  // checked over the exact bytes before the entries read from them are used.
  auto signed_release = verify_release(job, client, pieces_of(fetched->body), fetched->signature);
  if (!signed_release) return reject(std::move(signed_release.error()));
  if (release != nullptr) *release = *signed_release;
  auto manifest = parse_manifest(fetched->body, job.manifest_url);
  if (!manifest) return reject(std::move(manifest.error()));
  if (Status s = validate_manifest(*manifest, job.manifest_url); !s) return reject(std::move(s.error()));
  log::info(log::Target::patch, fmt::format("manifest {}: version {}, {} files", url, debug_version(manifest->version),
                                            manifest->files.size()));
  if (Status s = require_game_executable(*manifest); !s) return reject(std::move(s.error()));

  // Kept for the next check only when the server gave a way to ask whether
  // it changed.
  if (store && !fetched->not_modified) {
    if (fetched->etag.empty() && fetched->last_modified.empty()) {
      store->forget();
    } else {
      StoredManifest copy{std::move(fetched->etag), std::move(fetched->last_modified), std::move(fetched->body),
                          std::move(fetched->signature)};
      if (Status s = store->save(copy); !s) {
        log::warn(log::Target::patch, fmt::format("the manifest is not kept for the next check: {}", s.error().chain()));
      }
    }
  }
  return manifest;
}

Status validate_manifest(const Manifest& manifest, std::string_view manifest_url) {
  const std::string invalid = fmt::format("{} is invalid", text::escape_for_log(manifest_url));
  const ManifestFiles& files = manifest.files;
  // The table keeps entry indexes in 32 bits; a manifest within the size
  // limit has far fewer entries.
  if (files.size() >= UINT32_MAX) return fail(Error("the manifest lists too many files").wrap(invalid));
  DestinationSet destinations(files.size());

  // The key hashes go into the table a few entries behind the other checks,
  // so that the table's memory for an entry (the table is far larger than
  // the caches) is fetched while the next entries are checked. Violations
  // still come in document order: the entries waiting for the table are
  // settled before another entry's violation is reported.
  constexpr size_t lag = 8;
  struct Waiting {
    uint64_t hash = 0;
    uint64_t folder_hash = 0;  // of the folder it lies in; unused for a file in the root
    size_t index = 0;
    std::string key;
  };
  std::array<Waiting, lag> waiting;
  size_t first = 0;
  size_t count = 0;
  std::string other;
  const auto shown = [&](size_t index) {
    return fmt::format("files[{}].path {}", index, text::escape_for_log(files[index].path()));
  };
  const auto violation = [&](std::string text) { return fail(Error(std::move(text)).wrap(invalid)); };
  // The next waiting entry into the table: its key, then the folders it lies
  // in, up to the first one known. A key that an earlier entry has too, as a
  // file or as a folder, is an error. An earlier key with the same hash is
  // the same key only when the keys, the earlier one built again from its
  // path, are equal too.
  const auto settle_one = [&]() -> Status {
    const Waiting& w = waiting[first];
    first = (first + 1) % lag;
    --count;
    const std::string_view key = w.key;
    const auto same_as = [&](std::string_view mine) {
      return [&, mine](const DestinationSet::Earlier& earlier) {
        (void)path_problem(files[earlier.index].path(), other);
        return key_prefix(other, earlier.segments) == mine;
      };
    };
    size_t segments = static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1;
    if (auto earlier = destinations.insert(w.hash, w.index, segments, true, same_as(key))) {
      if (earlier->file) return violation(fmt::format("{} duplicates a client destination", shown(w.index)));
      return violation(fmt::format("{} is a file where {} needs a folder of that name", shown(w.index),
                                   shown(earlier->index)));
    }
    bool parent = true;
    for (std::string_view folder = key; --segments > 0; parent = false) {
      folder = folder.substr(0, folder.rfind('/'));
      const uint64_t hash = parent ? w.folder_hash : DestinationSet::hash_of(folder);
      auto earlier = destinations.insert(hash, w.index, segments, false, same_as(folder));
      if (!earlier) continue;
      if (!earlier->file) break;  // known, with the folders above it
      return violation(fmt::format("{} needs a folder where {} is a file", shown(w.index), shown(earlier->index)));
    }
    return {};
  };
  const auto settle_all = [&]() -> Status {
    while (count > 0) {
      if (Status s = settle_one(); !s) return s;
    }
    return {};
  };

  for (size_t index = 0; index < files.size(); ++index) {
    if (count == lag) {
      if (Status s = settle_one(); !s) return s;
    }
    const ManifestFile file = files[index];
    Waiting& next = waiting[(first + count) % lag];
    if (file.sha256_text_kept()) {
      if (Status s = settle_all(); !s) return s;
      return violation(fmt::format("files[{}].sha256 must be 64 lowercase hex characters", index));
    }
    if (auto problem = path_problem(file.path(), next.key)) {
      if (Status s = settle_all(); !s) return s;
      return violation(fmt::format("{} {}", shown(index), *problem));
    }
    next.hash = DestinationSet::hash_of(next.key);
    const size_t slash = next.key.rfind('/');
    next.folder_hash = slash == std::string::npos ? 0 : DestinationSet::hash_of(std::string_view(next.key).substr(0, slash));
    next.index = index;
    destinations.prefetch(next.hash);
    if (slash != std::string::npos) destinations.prefetch(next.folder_hash);
    ++count;
  }
  return settle_all();
}

Status require_game_executable(const Manifest& manifest) {
  for (const ManifestFile file : manifest.files) {
    const std::string_view path = file.path();
    const size_t separator = find_separator(path);
    if (separator == std::string_view::npos) continue;
    const std::string_view first = path.substr(0, separator);
    const std::string_view second = path.substr(separator + 1);
    if (find_separator(second) != std::string_view::npos) continue;
    if (text::ascii_iequals(first, "system") && text::ascii_iequals(second, "drellik.exe")) return {};
  }
  return fail("manifest does not publish system/drellik.exe");
}

std::string debug_version(const std::optional<std::string>& version) {
  if (!version) return "None";
  // Quotes and backslashes escaped as in a string literal; control characters
  // escaped and a long label cut by the log rule. Only the start of the label
  // is looked at: the rest would be cut anyway.
  std::string quoted;
  for (char c : text::cut_utf8(*version, text::log_text_limit + 4)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(\"" + text::escape_for_log(quoted) + "\")";
}

std::optional<std::filesystem::path> resolve_destination(const std::filesystem::path& root,
                                                         std::string_view path) {
  // Built as text: appending a segment such as "C:x" to a path object would
  // replace the whole path on Windows.
  constexpr auto separator = static_cast<char8_t>(std::filesystem::path::preferred_separator);
  std::u8string result = root.u8string();
  const bool confined = for_each_segment(path, [&](std::string_view segment) {
    if (!result.empty() && result.back() != u8'/' && result.back() != separator) result += separator;
    result.append(segment.begin(), segment.end());
  });
  if (!confined) return std::nullopt;
  return std::filesystem::path(result);
}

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
    const size_t slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos)
      return fail(fmt::format("cannot derive a download base from {}", text::escape_for_log(manifest_url)));
    base = manifest_url.substr(0, slash);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

}  // namespace

Result<std::string> download_url(const ManifestFile& file, const Manifest& manifest,
                                 std::string_view manifest_url) {
  return published_url(file.path(), file.url(), manifest, manifest_url);
}

Result<std::string> block_index_url(const BlockIndexRef& blocks, const Manifest& manifest,
                                    std::string_view manifest_url) {
  return published_url(blocks.path, blocks.url, manifest, manifest_url);
}

// --- The list of entries ---------------------------------------------------

std::string_view ManifestFile::path() const {
  const ManifestFiles::Record& r = files_->records_[index_];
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
  record.path_at = paths_.size();
  record.path_length = static_cast<uint32_t>(entry.path.size());
  const std::optional<Digest> digest = Digest::from_hex(entry.sha256);
  if (digest) record.sha256 = *digest;
  if (!digest || entry.url || entry.blocks) {
    record.extra = static_cast<uint32_t>(extras_.size());
    extras_.push_back(Extra{entry.url, entry.blocks,
                            digest ? std::nullopt : std::optional<std::string>(entry.sha256)});
  }
  // Grown by half, not doubled: a million entries would otherwise leave up
  // to a million records' room unused.
  if (records_.size() == records_.capacity()) records_.reserve(records_.size() + records_.size() / 2 + 16);
  if (paths_.size() + entry.path.size() > paths_.capacity()) {
    paths_.reserve(paths_.size() + std::max(paths_.size() / 2, entry.path.size()) + 256);
  }
  paths_ += entry.path;
  records_.push_back(record);
}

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

void ManifestFiles::set_url(size_t index, std::optional<std::string> url) { extra_of(index).url = std::move(url); }

void ManifestFiles::clear() {
  records_.clear();
  paths_.clear();
  extras_.clear();
}

}  // namespace tervane
