#include "core/patch/manifest_decode.hpp"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "core/json.hpp"
#include "core/patch/manifest_store.hpp"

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
  return json::error_at(fmt::format("invalid length {}, expected at most {} elements", length, allowed), first_surplus);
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
        read = field(reader, "path", have_path, [&]() -> Status { return required_string(reader, file.path); });
      } else if (**key == "size") {
        read = field(reader, "size", have_size, [&]() -> Status {
          auto size = file_size(reader);
          if (!size) return fail(std::move(size.error()));
          file.size = *size;
          return {};
        });
      } else if (**key == "sha256") {
        read = field(reader, "sha256", have_sha256, [&]() -> Status { return required_string(reader, file.sha256); });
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
  // fewer than its entry. More entries than that just grow the list. Room that is never written stays address space,
  // not memory, on the systems the launcher runs on.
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

}  // namespace tervane
