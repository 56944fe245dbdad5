#include "core/patch/manifest_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "core/patch/check.hpp"

namespace tervane {
namespace {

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

// The first `segments` segments of a key.
std::string_view key_prefix(std::string_view key, size_t segments) {
  size_t seen = 0;
  for (size_t k = 0; k < key.size(); ++k) {
    if (key[k] == '/' && ++seen == segments) return key.substr(0, k);
  }
  return key;
}

}  // namespace

std::optional<std::filesystem::path> resolve_destination(const std::filesystem::path& root, std::string_view path) {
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

// --- Destinations ----------------------------------------------------------

DestinationSet::DestinationSet(size_t entries, std::function<std::string_view(size_t index)> path_of)
    : path_of_(std::move(path_of)) {
  size_t capacity = 16;
  while (capacity < entries * 2) capacity *= 2;  // at most half full
  slots_.resize(capacity);
  mask_ = capacity - 1;
}

uint64_t DestinationSet::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Spreads the hash over the slot bits (a weak hash of similar names would
// otherwise cluster).
uint64_t DestinationSet::mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

void DestinationSet::prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[mix(hash) & mask_]); }

void DestinationSet::prepare(Key& key) const {
  key.hash = hash_of(key.text);
  const size_t slash = key.text.rfind('/');
  key.folder_hash = slash == std::string::npos ? 0 : hash_of(std::string_view(key.text).substr(0, slash));
  prefetch(key.hash);
  if (slash != std::string::npos) prefetch(key.folder_hash);
}

// The entry's key, then the folders it lies in, up to the first one known. A
// key that an earlier entry has too, as a file or as a folder, is a clash.
std::optional<DestinationClash> DestinationSet::add(size_t index, const Key& key) {
  const std::string_view text = key.text;
  size_t segments = static_cast<size_t>(std::count(text.begin(), text.end(), '/')) + 1;
  if (auto earlier = insert(key.hash, index, segments, true, text)) {
    return DestinationClash{earlier->file ? DestinationClash::Kind::same : DestinationClash::Kind::file_where_folder,
                            earlier->index};
  }
  bool parent = true;
  for (std::string_view folder = text; --segments > 0; parent = false) {
    folder = folder.substr(0, folder.rfind('/'));
    const uint64_t hash = parent ? key.folder_hash : hash_of(folder);
    auto earlier = insert(hash, index, segments, false, folder);
    if (!earlier) continue;
    if (!earlier->file) break;  // known, with the folders above it
    return DestinationClash{DestinationClash::Kind::folder_where_file, earlier->index};
  }
  return std::nullopt;
}

std::optional<DestinationSet::Earlier> DestinationSet::insert(uint64_t hash, size_t index, size_t segments, bool file,
                                                              std::string_view key) {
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
    // The same key only when the keys, the earlier one built again from its
    // path, are equal too.
    (void)path_problem(path_of_(earlier.index), other_);
    if (key_prefix(other_, earlier.segments) == key) return earlier;
  }
}

// Deep paths add more folders than there are entries.
void DestinationSet::grow() {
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

// --- The whole manifest ----------------------------------------------------

Status validate_manifest(const Manifest& manifest, std::string_view manifest_url) {
  const std::string invalid = fmt::format("{} is invalid", text::escape_for_log(manifest_url));
  const ManifestFiles& files = manifest.files;
  // The table keeps entry indexes in 32 bits; a manifest within the size
  // limit has far fewer entries.
  if (files.size() >= UINT32_MAX) return fail(Error("the manifest lists too many files").wrap(invalid));
  DestinationSet destinations(files.size(), [&files](size_t index) { return files[index].path(); });

  // The keys go into the table a few entries behind the other checks, so
  // that the table's memory for an entry (the table is far larger than the
  // caches) is fetched while the next entries are checked. Violations still
  // come in document order: the entries waiting for the table are settled
  // before another entry's violation is reported.
  constexpr size_t lag = 8;
  struct Waiting {
    DestinationSet::Key key;
    size_t index = 0;
  };
  std::array<Waiting, lag> waiting;
  size_t first = 0;
  size_t count = 0;
  const auto shown = [&](size_t index) {
    return fmt::format("files[{}].path {}", index, text::escape_for_log(files[index].path()));
  };
  const auto violation = [&](std::string text) { return fail(Error(std::move(text)).wrap(invalid)); };
  // The next waiting entry into the table.
  const auto settle_one = [&]() -> Status {
    const Waiting& w = waiting[first];
    first = (first + 1) % lag;
    --count;
    const std::optional<DestinationClash> clash = destinations.add(w.index, w.key);
    if (!clash) return {};
    switch (clash->kind) {
      case DestinationClash::Kind::same:
        return violation(fmt::format("{} duplicates a client destination", shown(w.index)));
      case DestinationClash::Kind::file_where_folder:
        return violation(
            fmt::format("{} is a file where {} needs a folder of that name", shown(w.index), shown(clash->earlier)));
      case DestinationClash::Kind::folder_where_file:
        return violation(fmt::format("{} needs a folder where {} is a file", shown(w.index), shown(clash->earlier)));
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
    if (auto problem = path_problem(file.path(), next.key.text)) {
      if (Status s = settle_all(); !s) return s;
      return violation(fmt::format("{} {}", shown(index), *problem));
    }
    destinations.prepare(next.key);
    next.index = index;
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

}  // namespace tervane
