#include "core/patch/staging.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/config.hpp"
#include "platform/platform.hpp"

namespace tervane::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view part_suffix = ".part";
constexpr std::string_view ranges_suffix = ".ranges";

// The digest and ordinal of a part file's stem: "{sha256}" or "{sha256}.{n}"
// with n written as part_path writes it (1 and up, no leading zero).
struct Stem {
  std::optional<Digest> digest;
  size_t ordinal = 0;
};
Stem parse_stem(std::string_view stem) {
  size_t ordinal = 0;
  if (const size_t dot = stem.find('.'); dot != std::string_view::npos) {
    const std::string_view number = stem.substr(dot + 1);
    std::optional<uint64_t> n = number.starts_with('0') ? std::nullopt : text::parse_u64(number);
    if (!n || *n == 0) return {};
    ordinal = static_cast<size_t>(*n);
    stem = stem.substr(0, dot);
  }
  std::optional<Digest> digest = Digest::from_hex(stem);
  if (!digest) return {};
  return Stem{digest, ordinal};
}

Status cannot_remove(const fs::path& path, Error error) {
  return fail(std::move(error).wrap(fmt::format("cannot remove {}, which is not a file the launcher wrote",
                                                text::escape_for_log(platform::display(path)))));
}

}  // namespace

Status remove_any(const fs::path& path) {
  // A link, here or anywhere beneath, is removed itself and never entered.
  if (Status s = platform::remove_tree(path); !s) return cannot_remove(path, std::move(s.error()));
  return {};
}

Status clear_foreign(const fs::path& path) {
  Result<platform::Entry> entry = platform::inspect(path);
  if (!entry) return cannot_remove(path, std::move(entry.error()));
  if (entry->kind == platform::Entry::Kind::missing || entry->kind == platform::Entry::Kind::plain_file) return {};
  return remove_any(path);
}

fs::path folder(const fs::path& client_root) { return client_root / staging_folder_name; }

fs::path release_record_path(const fs::path& client_root) { return folder(client_root) / release_record_name; }

fs::path part_path(const fs::path& staging, const Digest& digest, size_t ordinal) {
  const std::string hex = digest.hex();
  return staging /
         (ordinal == 0 ? fmt::format("{}{}", hex, part_suffix) : fmt::format("{}.{}{}", hex, ordinal, part_suffix));
}

fs::path ranges_record_path(const fs::path& part) {
  fs::path record = part;
  record.replace_extension(ranges_suffix);
  return record;
}

Name classify(const fs::path& name) {
  const std::string shown = platform::display(name);
  const std::string_view text = shown;
  if (text == release_record_name) return Name{Name::Kind::release_record, std::nullopt, 0};
  if (std::optional<fs::path> target = platform::temporary_file_target(name)) {
    const Name of = classify(*target);
    if (of.kind == Name::Kind::ranges_record || of.kind == Name::Kind::release_record) {
      return Name{Name::Kind::record_temporary, std::nullopt, 0};
    }
    return {};
  }
  for (const auto& [suffix, kind] :
       {std::pair{part_suffix, Name::Kind::part}, std::pair{ranges_suffix, Name::Kind::ranges_record}}) {
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      const Stem stem = parse_stem(text.substr(0, text.size() - suffix.size()));
      return Name{kind, stem.digest, stem.ordinal};
    }
  }
  return {};
}

size_t PartNames::claim(const Digest& digest) {
  std::vector<bool>& used = used_[digest.hex()];
  const size_t free = static_cast<size_t>(std::find(used.begin(), used.end(), false) - used.begin());
  if (free == used.size()) used.push_back(false);
  used[free] = true;
  return free;
}

void PartNames::release(const Digest& digest, size_t ordinal) {
  auto it = used_.find(digest.hex());
  if (it == used_.end() || ordinal >= it->second.size()) return;
  it->second[ordinal] = false;
  if (std::find(it->second.begin(), it->second.end(), true) == it->second.end()) used_.erase(it);
}

Error folder_creation_error(const fs::path& folder, Error error) {
  if (platform::permission_denied(error)) {
    // A folder under Program Files, or one guarded against unknown programs,
    // refuses every write: retrying will not help, another folder will.
    const fs::path client = folder.has_parent_path() ? folder.parent_path() : folder;
    return Error(fmt::format(
        "cannot write to {}: permission denied \u2014 choose an install folder you can write to (for example {})",
        text::escape_for_log(platform::display(client)),
        text::escape_for_log(platform::display(LauncherConfig::defaults().install_dir))));
  }
  return std::move(error).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(folder))));
}

Status prepare(const fs::path& staging) {
  const auto cannot_create = [&](Error error) {
    return fail(
        std::move(error).wrap(fmt::format("cannot create {}", text::escape_for_log(platform::display(staging)))));
  };
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind == platform::Entry::Kind::folder) return {};
  if (entry->kind != platform::Entry::Kind::missing) {
    // A link here would put the part files wherever it leads.
    if (Status s = platform::remove_entry(staging); !s) {
      return cannot_create(std::move(s.error()).wrap("a link or a file is in its place and cannot be removed"));
    }
  }
  if (Status created = platform::create_folders(staging); !created) {
    return fail(folder_creation_error(staging, std::move(created.error())));
  }
  // Whatever created it, it must be a real folder now.
  entry = platform::inspect(staging);
  if (!entry) return cannot_create(std::move(entry.error()));
  if (entry->kind != platform::Entry::Kind::folder) {
    return cannot_create(Error("something other than a folder appeared in its place"));
  }
  return {};
}

void remove_stale_files(const fs::path& staging, const Manifest& manifest) {
  Result<platform::Entry> entry = platform::inspect(staging);
  if (!entry || entry->kind != platform::Entry::Kind::folder) return;
  // The part files first (a few), then the entries that still want theirs:
  // no copy of a large manifest's digests.
  struct Part {
    std::optional<Digest> digest;
    fs::path path;
  };
  std::vector<Part> parts;
  // Listed through the platform layer: a staging folder past the classic
  // Windows path limit is listed too.
  Result<std::vector<fs::path>> listed = platform::list_folder(staging);
  for (const fs::path& path : listed ? *listed : std::vector<fs::path>()) {
    const Name name = classify(path.filename());
    switch (name.kind) {
      case Name::Kind::record_temporary:
        // Left half-replaced by a run that was killed.
        (void)platform::remove_entry(path);
        break;
      case Name::Kind::part:
      case Name::Kind::ranges_record:
        parts.push_back(Part{name.digest, path});
        break;
      case Name::Kind::release_record:
      case Name::Kind::other:
        break;
    }
  }
  std::vector<Digest> wanted;
  for (const Part& part : parts) {
    if (part.digest) wanted.push_back(*part.digest);
  }
  std::ranges::sort(wanted);
  std::vector<Digest> published;
  if (!wanted.empty()) {
    for (const ManifestFile file : manifest.files) {
      if (std::ranges::binary_search(wanted, file.sha256()) && !file.sha256_text_kept())
        published.push_back(file.sha256());
    }
  }
  std::ranges::sort(published);
  for (const Part& part : parts) {
    if (part.digest && std::ranges::binary_search(published, *part.digest)) continue;
    (void)platform::remove_entry(part.path);  // the entry itself, never what a link leads to
  }
  // Plain removal: only succeeds when nothing is left.
  (void)platform::remove_entry(staging);
}

}  // namespace tervane::staging
