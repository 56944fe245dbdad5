#include "core/patch/manifest_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view magic = "tervane stored manifest 1";
// The header is a few short lines; anything longer is not a record of ours.
constexpr size_t max_header_bytes = 16 * 1024;
// A validator longer than this is not kept (servers send a few dozen bytes).
constexpr size_t max_validator_bytes = 1024;

constexpr std::string_view manifest_part = "manifest";
constexpr std::string_view signature_part = "signature";

bool keepable(std::string_view validator) {
  return validator.size() <= max_validator_bytes && !text::has_control_character(validator);
}

std::string digest_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return std::move(hash).finalize();
}

struct Part {
  std::string_view name;
  uint64_t size = 0;
  std::string_view digest;
};

// Reads exactly `out.size()` bytes; false at an early end or an error.
bool read_exactly(platform::File& file, std::span<std::byte> out) {
  while (!out.empty()) {
    Result<size_t> got = file.read(out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
  }
  return true;
}

// Why the record at `file` cannot be used, or nothing; fills `copy`.
std::optional<std::string> read_record(platform::File& file, std::string_view key, uint64_t max_bytes,
                                       StoredManifest& copy) {
  Result<uint64_t> length = file.size();
  if (!length) return "cannot read its length";

  // The header: everything up to the first empty line.
  std::string head(static_cast<size_t>(std::min<uint64_t>(*length, max_header_bytes)), '\0');
  if (!read_exactly(file, std::as_writable_bytes(std::span(head.data(), head.size())))) return "cannot read it";
  const size_t end = head.find("\n\n");
  if (end == std::string::npos) return "it has no complete header";
  const uint64_t parts_start = end + 2;

  std::vector<Part> parts;
  bool seen_key = false;
  bool key_matches = false;
  std::string_view lines(head.data(), end + 1);
  for (bool first = true; !lines.empty(); first = false) {
    const size_t newline = lines.find('\n');
    const std::string_view line = lines.substr(0, newline);
    lines.remove_prefix(newline + 1);
    if (first) {
      if (line != magic) return "it is not a stored manifest of this launcher";
      continue;
    }
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (name == "key") {
      if (seen_key) return "it names its key twice";
      seen_key = true;
      key_matches = value == key;
    } else if (name == "etag" || name == "last-modified") {
      // A validator goes back to the server as a header line: one that a
      // header cannot carry would fail every request that named it.
      std::string& validator = name == "etag" ? copy.etag : copy.last_modified;
      if (!validator.empty()) return fmt::format("it gives its {} twice", name);
      if (value.empty() || !keepable(value)) {
        return fmt::format("its {} cannot be sent (empty, too long, or with a control character)", name);
      }
      validator = std::string(value);
    } else if (name == "part") {
      // "{name} {size} {digest}"
      const size_t a = value.find(' ');
      const size_t b = value.find(' ', a == std::string_view::npos ? a : a + 1);
      if (b == std::string_view::npos) return "a part line is malformed";
      Part part{value.substr(0, a), 0, value.substr(b + 1)};
      const auto size = text::parse_u64(value.substr(a + 1, b - a - 1));
      if (!size || !text::is_lowercase_hex_digest(part.digest)) return "a part line is malformed";
      if (part.name != manifest_part && part.name != signature_part)
        return "it holds a part this launcher does not know";
      if (*size > max_bytes) return "a part is larger than the manifest limit";
      part.size = *size;
      parts.push_back(part);
    }
    // Other lines: kept by a later launcher, of no use here.
  }
  if (!key_matches) return "it belongs to another client folder or manifest URL";

  uint64_t total = parts_start;
  for (const Part& part : parts) total += part.size;
  if (total != *length) return "its length does not match its header (a torn write?)";

  if (Status s = file.seek(parts_start); !s) return "cannot read it";
  bool have_manifest = false;
  uint64_t manifest_at = 0;
  uint64_t manifest_size = 0;
  uint64_t at = parts_start;
  for (const Part& part : parts) {
    // The manifest is hashed as it is read and left in the file; the
    // signature, a few hundred bytes, is kept.
    Sha256 hash;
    std::string bytes;
    std::vector<std::byte> buffer(static_cast<size_t>(std::min<uint64_t>(part.size, 1024 * 1024)));
    for (uint64_t left = part.size; left > 0;) {
      const std::span<std::byte> piece = std::span(buffer).first(
          static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
      if (!read_exactly(file, piece)) return "cannot read it";
      hash.update(piece);
      if (part.name != manifest_part) bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      left -= piece.size();
    }
    if (std::move(hash).finalize() != part.digest) return fmt::format("its {} does not match its digest", part.name);
    if (part.name == manifest_part) {
      if (have_manifest) return "it holds two manifests";
      have_manifest = true;
      manifest_at = at;
      manifest_size = part.size;
    } else {
      if (copy.signature) return "it holds two signatures";
      copy.signature = std::move(bytes);
    }
    at += part.size;
  }
  if (!have_manifest) return "it holds no manifest";
  copy.manifest = ManifestBody::in_file(std::move(file), manifest_at, manifest_size);
  return std::nullopt;
}

}  // namespace

struct ManifestBody::Backing {
  Backing(platform::File f, fs::path r) : file(std::move(f)), remove(std::move(r)) {}
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  platform::File file;
  fs::path remove;
  ~Backing() {
    (void)file.close();
    if (!remove.empty()) (void)platform::remove_entry(remove);
  }
};

ManifestBody::ManifestBody(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

ManifestBody ManifestBody::in_file(platform::File file, uint64_t offset, uint64_t size, fs::path remove) {
  ManifestBody body;
  body.file_ = std::make_shared<Backing>(std::move(file), std::move(remove));
  body.offset_ = offset;
  body.size_ = size;
  return body;
}

Result<size_t> ManifestBody::Cursor::read(std::span<char> out) {
  const ManifestBody& body = *body_;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), body.size_ - at_));
  if (n == 0) return size_t{0};
  if (!body.file_) {
    std::copy_n(body.bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  // Copies of the body share the file: each read says where it reads.
  platform::File& file = body.file_->file;
  if (Status s = file.seek(body.offset_ + at_); !s) return fail(std::move(s.error()));
  Result<size_t> got = file.read(std::as_writable_bytes(out.first(n)));
  if (!got) return got;
  if (*got == 0) return fail("the file ended early");
  at_ += *got;
  return got;
}

Status ManifestBody::for_each_piece(const std::function<Status(std::string_view)>& piece) const {
  if (!file_) return piece(bytes_);
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size_, 1024 * 1024)));
  Cursor reading = cursor();
  for (;;) {
    Result<size_t> got = reading.read(buffer);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return {};
    if (Status s = piece(std::string_view(buffer.data(), *got)); !s) return s;
  }
}

Result<std::string> ManifestBody::read_all() const {
  if (!file_) return bytes_;
  std::string out;
  Status s = for_each_piece([&](std::string_view bytes) -> Status {
    out += bytes;
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return out;
}

std::optional<fs::path> default_manifest_store_folder() {
  const auto local = platform::local_app_data();
  if (!local) return std::nullopt;
  return *local / "tervane" / "manifests";
}

ManifestStore::ManifestStore(fs::path folder, const fs::path& client_root, std::string_view manifest_url)
    : folder_(std::move(folder)) {
  // The folder as an absolute path, so that "client" and "./client" share a
  // record; the URL exactly as requested.
  std::error_code ec;
  fs::path absolute = fs::absolute(client_root, ec);
  if (ec) absolute = client_root;
  Sha256 hash;
  hash.update(magic);
  hash.update(std::string_view("\n"));
  hash.update(platform::display(absolute.lexically_normal()));
  hash.update(std::string_view("\n", 1));
  hash.update(manifest_url);
  key_ = std::move(hash).finalize();
  path_ = folder_ / (key_.substr(0, 32) + ".manifest");
}

std::optional<StoredManifest> ManifestStore::load(uint64_t max_bytes) const {
  const auto skip = [&](std::string_view why) {
    log::debug(log::Target::patch,
               fmt::format("stored manifest {} not used: {}", text::escape_for_log(platform::display(path_)), why));
    return std::nullopt;
  };
  Result<platform::Entry> entry = platform::inspect(path_);
  if (entry && entry->kind == platform::Entry::Kind::missing) return skip("there is none");
  Result<platform::File> file = platform::File::open_read(path_);
  if (!file) return skip(file.error().chain());
  std::optional<std::string> problem;
  try {
    StoredManifest copy;
    problem = read_record(*file, key_, max_bytes, copy);
    if (!problem) return copy;
  } catch (const std::bad_alloc&) {
    return skip("out of memory");
  }
  // A record that cannot be used is forgotten, so that no later run trips
  // over it again (a check that passes writes a new one).
  (void)file->close();
  forget();
  log::info(log::Target::patch,
            fmt::format("stored manifest {} forgotten: {}", text::escape_for_log(platform::display(path_)), *problem));
  return std::nullopt;
}

fs::path ManifestStore::download_path() const {
  fs::path path = path_;
  path += ".download";
  return path;
}

Result<platform::File> ManifestStore::create_download(fs::path& path) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec)
    return fail(Error::os(ec).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(folder_)))));
  path = download_path();
  Result<platform::File> file = platform::File::create(path);
  if (!file) return file;
  // The room for the record's header.
  const std::string room(download_header_bytes, ' ');
  if (Status s = file->write(std::as_bytes(std::span(room.data(), room.size()))); !s) {
    (void)file->close();
    (void)platform::remove_entry(path);
    return fail(std::move(s.error()));
  }
  return file;
}

Status ManifestStore::save(const StoredManifest& copy) const {
  const std::string shown = text::escape_for_log(platform::display(path_));
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec)
    return fail(Error::os(ec).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(folder_)))));

  // The manifest's digest goes into the header, before its bytes: they are
  // read twice (from a file, a large manifest is never held whole).
  Sha256 manifest_hash;
  if (Status s = copy.manifest.for_each_piece([&](std::string_view bytes) -> Status {
        manifest_hash.update(bytes);
        return {};
      });
      !s) {
    return fail(std::move(s.error()).wrap(fmt::format("cannot write {}", shown)));
  }

  std::string header = fmt::format("{}\nkey {}\n", magic, key_);
  if (!copy.etag.empty() && keepable(copy.etag)) header += fmt::format("etag {}\n", copy.etag);
  if (!copy.last_modified.empty() && keepable(copy.last_modified))
    header += fmt::format("last-modified {}\n", copy.last_modified);
  header += fmt::format("part {} {} {}\n", manifest_part, copy.manifest.size(), std::move(manifest_hash).finalize());
  if (copy.signature)
    header += fmt::format("part {} {} {}\n", signature_part, copy.signature->size(), digest_of(*copy.signature));

  // A manifest that create_download's file holds becomes the record where it
  // lies: its header fills the room left before it (a "pad" line, which
  // readers pass over, makes up the rest), and the file is renamed over the
  // record. No copy of a large manifest.
  const ManifestBody& body = copy.manifest;
  if (body.file_ && !body.file_->remove.empty() && body.file_->remove == download_path() &&
      body.offset_ == download_header_bytes && header.size() + 6 <= download_header_bytes) {
    header += "pad ";
    header.append(download_header_bytes - header.size() - 2, ' ');
    header += "\n\n";
    platform::File& file = body.file_->file;
    const auto bytes = [](std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); };
    Status written = file.seek(0);
    if (written) written = file.write(bytes(header));
    if (written) written = file.seek(download_header_bytes + body.size_);
    if (written && copy.signature) written = file.write(bytes(*copy.signature));
    if (written) written = file.sync();
    if (written) written = platform::replace_file(body.file_->remove, path_);
    if (!written) return fail(std::move(written.error()).wrap(fmt::format("cannot write {}", shown)));
    body.file_->remove.clear();  // it is the record now
    return {};
  }
  header += '\n';

  // One temporary name per record: a run killed while writing leaves a file
  // that the next save replaces. Runs on one client folder never overlap
  // (they hold its lock), so two writers never share the name.
  fs::path temp = path_;
  temp += ".tmp";
  Result<platform::File> file = platform::File::create(temp);
  if (!file) return fail(std::move(file.error()).wrap(fmt::format("cannot write {}", shown)));
  const auto bytes = [](std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); };
  Status written = file->write(bytes(header));
  if (written) {
    uint64_t at = header.size();
    written = copy.manifest.for_each_piece([&](std::string_view piece) -> Status {
      if (Status s = file->write(bytes(piece)); !s) return s;
      // Written back as it goes: the sync below then has little left to wait for.
      file->start_writeback(at, piece.size());
      at += piece.size();
      return {};
    });
  }
  if (written && copy.signature) written = file->write(bytes(*copy.signature));
  if (written) written = file->sync();
  if (written) written = file->close();
  if (written) written = platform::replace_file(temp, path_);
  if (!written) {
    (void)file->close();
    (void)platform::remove_entry(temp);
    return fail(std::move(written.error()).wrap(fmt::format("cannot write {}", shown)));
  }
  return {};
}

void ManifestStore::forget() const { (void)platform::remove_entry(path_); }

}  // namespace tervane
