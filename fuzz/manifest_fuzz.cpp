// Feeds arbitrary bytes to the JSON reader (pulled value by value, skipped
// whole, and built into a tree) and to the manifest decoder that reads entries
// as it goes; for every document the decoder accepts, to validation and the
// destination rules. Whatever the input:
// - skipping a document and building its tree accept the same documents,
//   with the same message; a manifest is only accepted when its tree is;
// - a destination lies strictly beneath its root (compared lexically) and
//   holds no ".." segment: that keeps a hostile manifest from writing outside
//   the game folder;
// - a validated path holds no control character, does not lead into the
//   staging folder, and has no name Windows would misread;
// - every message is one line of bounded length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/patch/manifest.hpp"
#include "core/patch/manifest_decode.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "core/patch/manifest_paths.hpp"
#include "base/text.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void violation(const char* what, std::string_view path, const fs::path& destination) {
  std::fprintf(stderr, "confinement violated (%s): path \"%.*s\" -> \"%s\"\n", what, static_cast<int>(path.size()),
               path.data(), destination.c_str());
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

// A message fit for one log line.
void check_message(const tervane::Error& error) {
  const std::string chain = error.chain();
  if (tervane::text::has_control_character(chain)) std::abort();
  if (chain.size() > 4096) std::abort();
}

// The reader that skips everything must agree with the one that builds a tree.
void check_skip_agrees(std::string_view body, const tervane::Result<tervane::json::Value>& tree) {
  tervane::json::Reader reader(body);
  tervane::Status skipped = reader.begin_document();
  if (skipped) skipped = reader.skip();
  if (skipped) skipped = reader.end_document();
  if (skipped.has_value() != tree.has_value()) std::abort();
  if (!skipped && skipped.error().message() != tree.error().message()) std::abort();

  // And so must one that gets the bytes from a source, a few at a time
  // (it keeps only a window of the document).
  size_t at = 0;
  const size_t piece = 1 + body.size() % 5;
  tervane::json::Reader pieces([&](std::span<char> out) -> tervane::Result<size_t> {
    const size_t n = std::min({piece, out.size(), body.size() - at});
    std::copy_n(body.data() + at, n, out.data());
    at += n;
    return n;
  });
  tervane::Status streamed = pieces.begin_document();
  if (streamed) streamed = pieces.skip();
  if (streamed) streamed = pieces.end_document();
  if (streamed.has_value() != tree.has_value()) std::abort();
  if (!streamed && streamed.error().message() != tree.error().message()) std::abort();
}

void check_validated_path(std::string_view path) {
  using namespace tervane::text;
  if (has_control_character(path)) std::abort();
  bool first = true;
  while (true) {
    const size_t separator = path.find_first_of("/\\");
    const std::string_view name = path.substr(0, separator);
    if (!name.empty() && name != ".") {
      if (first && ascii_iequals(name, ".launcher-patch")) std::abort();
      if (windows_name_problem(name)) std::abort();
      first = false;
    }
    if (separator == std::string_view::npos) break;
    path.remove_prefix(separator + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The reader alone, and the writer's output read back.
  const auto tree = tervane::json::parse(body);
  check_skip_agrees(body, tree);
  if (!tree) check_message(tree.error());
  if (tree && tree->is_string()) {
    const auto back = tervane::json::parse(tervane::json::quote(tree->text));
    if (!back || back->text != tree->text) std::abort();
  }

  // The raw bytes as a path, beneath two spellings of a root.
  check_confined("/root", body);
  check_confined("/srv/game/", body);

  const auto manifest = tervane::parse_manifest(body);
  if (!manifest) {
    check_message(manifest.error());
    return 0;
  }
  if (!tree) std::abort();  // the decoder accepted what the reader refuses
  const auto validated = tervane::validate_manifest(*manifest, "https://patch.example.com/client/manifest.json");
  if (!validated) check_message(validated.error());
  const bool valid = validated.has_value();
  (void)tervane::require_game_executable(*manifest);
  (void)tervane::debug_version(manifest->version);
  for (const auto& file : manifest->files) {
    check_confined("/root", file.path());
    if (valid && !tervane::resolve_destination("/root", file.path())) std::abort();  // validation let it through
    if (valid) check_validated_path(file.path());
    (void)tervane::download_url(file, *manifest, "https://patch.example.com/client/manifest.json");
  }
  return 0;
}
