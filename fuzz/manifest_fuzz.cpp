// Feeds arbitrary bytes to the manifest reader and, for every document it
// accepts, to validation and the destination rules. Whatever the input, a
// destination must lie strictly beneath its root (compared lexically) and
// hold no ".." segment: that is what keeps a hostile manifest from writing
// outside the game folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/patch/manifest.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void violation(const char* what, std::string_view path, const fs::path& destination) {
  std::fprintf(stderr, "confinement violated (%s): path \"%.*s\" -> \"%s\"\n", what,
               static_cast<int>(path.size()), path.data(), destination.c_str());
  std::abort();
}

// The names of a path, without the empty name a trailing separator leaves.
std::vector<std::string> names(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& element : path)
    if (!element.empty()) out.push_back(element.string());
  return out;
}

void check_confined(const fs::path& root, std::string_view path) {
  const auto destination = tervane::resolve_destination(root, path);
  if (!destination) return;
  const auto root_names = names(root);
  const auto destination_names = names(*destination);
  // Strictly beneath: the root's names are a proper prefix.
  if (destination_names.size() <= root_names.size()) violation("not beneath the root", path, *destination);
  for (size_t k = 0; k < root_names.size(); ++k)
    if (destination_names[k] != root_names[k]) violation("outside the root", path, *destination);
  for (size_t k = root_names.size(); k < destination_names.size(); ++k) {
    const std::string& name = destination_names[k];
    if (name == ".." || name == ".") violation("dot segment", path, *destination);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
      violation("separator or NUL in a name", path, *destination);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The reader alone, and the writer's output read back.
  if (auto value = tervane::json::parse(body); value && value->is_string()) {
    const auto back = tervane::json::parse(tervane::json::quote(value->text));
    if (!back || back->text != value->text) std::abort();
  }

  // The raw bytes as a path, beneath two spellings of a root.
  check_confined("/root", body);
  check_confined("/srv/game/", body);

  const auto manifest = tervane::parse_manifest(body);
  if (!manifest) return 0;
  const bool valid = tervane::validate_manifest(*manifest, "https://patch.example.com/client/manifest.json").has_value();
  (void)tervane::require_game_executable(*manifest);
  (void)tervane::debug_version(manifest->version);
  for (const auto& file : manifest->files) {
    check_confined("/root", file.path);
    if (valid && !tervane::resolve_destination("/root", file.path)) std::abort();  // validation let it through
    (void)tervane::download_url(file, *manifest, "https://patch.example.com/client/manifest.json");
  }
  return 0;
}
