#include "core/patch/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"

namespace tervane {
namespace {

using json::Value;

// --- Decoding -------------------------------------------------------------

Result<std::optional<std::string>> optional_string(Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(json::invalid_type(value, "a string or null"));
  return std::optional<std::string>(std::move(value.text));
}

Result<std::string> required_string(Value& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
  return std::move(value.text);
}

Result<uint64_t> file_size(const Value& value) {
  constexpr std::string_view expected = "an unsigned 64-bit integer";
  if (value.kind != Value::Kind::Number) return fail(json::invalid_type(value, expected));
  if (auto n = value.as_u64()) return *n;
  return fail(json::invalid_value(value, expected));
}

Error missing_field(std::string_view name, const Value& record) {
  // Reported where the record closes: that is where the field was still expected.
  return json::error_at(fmt::format("missing field `{}`", name), record.end);
}

Error duplicate_field(std::string_view name, const Value& value) {
  return json::error_at(fmt::format("duplicate field `{}`", name), value.begin);
}

Error surplus_element(const Value& record, size_t allowed) {
  return json::error_at(fmt::format("invalid length {}, expected at most {} elements", record.items.size(), allowed),
                        record.items[allowed].begin);
}

Result<ManifestFile> decode_file(Value& value) {
  ManifestFile file;
  if (value.is_object()) {
    bool have_path = false, have_size = false, have_sha256 = false, have_url = false;
    for (auto& [key, member] : value.members) {
      if (key == "path") {
        if (have_path) return fail(duplicate_field(key, member));
        auto text = required_string(member);
        if (!text) return fail(std::move(text.error()));
        file.path = std::move(*text);
        have_path = true;
      } else if (key == "size") {
        if (have_size) return fail(duplicate_field(key, member));
        auto size = file_size(member);
        if (!size) return fail(std::move(size.error()));
        file.size = *size;
        have_size = true;
      } else if (key == "sha256") {
        if (have_sha256) return fail(duplicate_field(key, member));
        auto text = required_string(member);
        if (!text) return fail(std::move(text.error()));
        file.sha256 = std::move(*text);
        have_sha256 = true;
      } else if (key == "url") {
        if (have_url) return fail(duplicate_field(key, member));
        auto url = optional_string(member);
        if (!url) return fail(std::move(url.error()));
        file.url = std::move(*url);
        have_url = true;
      }
      // Any other key is skipped with its value.
    }
    if (!have_path) return fail(missing_field("path", value));
    if (!have_size) return fail(missing_field("size", value));
    if (!have_sha256) return fail(missing_field("sha256", value));
    return file;
  }
  if (value.is_array()) {
    // [path, size, sha256, url?]
    auto& items = value.items;
    if (items.size() > 4) return fail(surplus_element(value, 4));
    if (items.size() < 1) return fail(missing_field("path", value));
    auto path = required_string(items[0]);
    if (!path) return fail(std::move(path.error()));
    file.path = std::move(*path);
    if (items.size() < 2) return fail(missing_field("size", value));
    auto size = file_size(items[1]);
    if (!size) return fail(std::move(size.error()));
    file.size = *size;
    if (items.size() < 3) return fail(missing_field("sha256", value));
    auto sha256 = required_string(items[2]);
    if (!sha256) return fail(std::move(sha256.error()));
    file.sha256 = std::move(*sha256);
    if (items.size() == 4) {
      auto url = optional_string(items[3]);
      if (!url) return fail(std::move(url.error()));
      file.url = std::move(*url);
    }
    return file;
  }
  return fail(json::invalid_type(value, "a file entry (an object or an array)"));
}

Result<std::vector<ManifestFile>> decode_files(Value& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "an array of file entries"));
  std::vector<ManifestFile> files;
  files.reserve(value.items.size());
  for (Value& item : value.items) {
    auto file = decode_file(item);
    if (!file) return fail(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

Result<Manifest> decode_manifest(Value& value) {
  Manifest manifest;
  if (value.is_object()) {
    bool have_version = false, have_base = false, have_files = false;
    for (auto& [key, member] : value.members) {
      if (key == "version") {
        if (have_version) return fail(duplicate_field(key, member));
        auto text = optional_string(member);
        if (!text) return fail(std::move(text.error()));
        manifest.version = std::move(*text);
        have_version = true;
      } else if (key == "baseUrl") {
        if (have_base) return fail(duplicate_field(key, member));
        auto text = optional_string(member);
        if (!text) return fail(std::move(text.error()));
        manifest.baseUrl = std::move(*text);
        have_base = true;
      } else if (key == "files") {
        if (have_files) return fail(duplicate_field(key, member));
        auto files = decode_files(member);
        if (!files) return fail(std::move(files.error()));
        manifest.files = std::move(*files);
        have_files = true;
      }
    }
    if (!have_files) return fail(missing_field("files", value));
    return manifest;
  }
  if (value.is_array()) {
    // [version?, baseUrl?, files]
    auto& items = value.items;
    if (items.size() > 3) return fail(surplus_element(value, 3));
    if (items.size() >= 1) {
      auto text = optional_string(items[0]);
      if (!text) return fail(std::move(text.error()));
      manifest.version = std::move(*text);
    }
    if (items.size() >= 2) {
      auto text = optional_string(items[1]);
      if (!text) return fail(std::move(text.error()));
      manifest.baseUrl = std::move(*text);
    }
    if (items.size() < 3) return fail(missing_field("files", value));
    auto files = decode_files(items[2]);
    if (!files) return fail(std::move(files.error()));
    manifest.files = std::move(*files);
    return manifest;
  }
  return fail(json::invalid_type(value, "a manifest (an object or an array)"));
}

// --- Paths ----------------------------------------------------------------

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool lowercase_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Fixed, so that confinement and duplicates do not depend on the player's folder.
const std::filesystem::path& validation_root() {
  static const std::filesystem::path root("/root");
  return root;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return fail(std::move(document.error()));
  return decode_manifest(*document);
}

Result<Manifest> fetch_manifest(const PatchJob& job, http::Client& client) {
  const std::string& url = job.manifest_url;
  // Every failure of http_get, a request that got no answer as well as a bad
  // status, is wrapped in the request context here.
  auto response = http::http_get(client, url, 0, job.cancel, {.revalidate = true});
  if (!response) return fail(std::move(response.error()).wrap(fmt::format("requesting {}", url)));

  const std::string reading = fmt::format("reading {}", url);
  const Error too_large(fmt::format("manifest is larger than {} bytes", max_manifest_bytes));
  if (response->content_length && *response->content_length > max_manifest_bytes)
    return fail(too_large.wrap(reading));

  std::string body;
  if (response->content_length) body.reserve(static_cast<size_t>(*response->content_length));
  std::array<std::byte, 64 * 1024> buffer;
  for (;;) {
    auto got = response->reader->read(buffer);
    if (!got) return fail(std::move(got.error()).wrap(reading));
    if (*got == 0) break;
    if (body.size() + *got > max_manifest_bytes) return fail(too_large.wrap(reading));
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }

  auto manifest = parse_manifest(body);
  if (!manifest) return fail(std::move(manifest.error()).wrap(fmt::format("{} is not a valid manifest", url)));
  return manifest;
}

Status validate_manifest(const Manifest& manifest, std::string_view manifest_url) {
  const std::string invalid = fmt::format("{} is invalid", manifest_url);
  std::unordered_set<std::string> destinations;
  destinations.reserve(manifest.files.size());
  for (size_t index = 0; index < manifest.files.size(); ++index) {
    const ManifestFile& file = manifest.files[index];
    if (!lowercase_hex_digest(file.sha256))
      return fail(Error(fmt::format("files[{}].sha256 must be 64 lowercase hex characters", index)).wrap(invalid));
    const auto destination = resolve_destination(validation_root(), file.path);
    if (!destination)
      return fail(Error(fmt::format("files[{}].path {} escapes the client root", index, file.path)).wrap(invalid));
    if (!destinations.insert(ascii_lowercase(destination->string())).second)
      return fail(
          Error(fmt::format("files[{}].path {} duplicates a client destination", index, file.path)).wrap(invalid));
  }
  return {};
}

Status require_game_executable(const Manifest& manifest) {
  for (const ManifestFile& file : manifest.files) {
    const std::string_view path = file.path;
    const size_t separator = path.find_first_of("/\\");
    if (separator == std::string_view::npos) continue;
    const std::string_view first = path.substr(0, separator);
    const std::string_view second = path.substr(separator + 1);
    if (second.find_first_of("/\\") != std::string_view::npos) continue;
    if (ascii_iequals(first, "system") && ascii_iequals(second, "drellik.exe")) return {};
  }
  return fail("manifest does not publish system/drellik.exe");
}

std::string debug_version(const std::optional<std::string>& version) {
  if (!version) return "None";
  std::string out = "Some(\"";
  for (char ch : *version) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other control characters would garble the log line.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += "\")";
  return out;
}

std::optional<std::filesystem::path> resolve_destination(const std::filesystem::path& root,
                                                         std::string_view path) {
  // The operating system would cut a name short at a NUL, so two different
  // manifest paths could land on one file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;

  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // Drive designators ("C:x", "c:/x"), rooted paths ("/a") and network shares
  // or device names ("//server/share") all leave the root.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return std::nullopt;
  if (!text.empty() && text[0] == '/') return std::nullopt;

  std::filesystem::path result = root;
  bool appended = false;
  std::string_view rest = text;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      result /= std::filesystem::path(segment);
      appended = true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!appended) return std::nullopt;
  return result;
}

Result<std::string> download_url(const ManifestFile& file, const Manifest& manifest,
                                 std::string_view manifest_url) {
  if (file.url) return *file.url;
  std::string_view base;
  if (manifest.baseUrl) {
    base = *manifest.baseUrl;
  } else {
    const size_t slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos)
      return fail(fmt::format("cannot derive a download base from {}", manifest_url));
    base = manifest_url.substr(0, slash);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, file.path);
}

}  // namespace tervane
