#include "core/patch/check.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

// The text of a manifest path up to its first separator (all of it when there
// is none).
std::string_view first_segment(std::string_view path) {
  return path.substr(0, path.find_first_of("/\\"));
}

}  // namespace

std::vector<std::reference_wrapper<const ManifestFile>> select_files(const Manifest& manifest,
                                                                     CheckMode mode) {
  std::vector<std::reference_wrapper<const ManifestFile>> selection;
  for (const ManifestFile& file : manifest.files) {
    if (mode == CheckMode::Full || text::ascii_iequals(first_segment(file.path), "system")) {
      selection.emplace_back(file);
    }
  }
  return selection;
}

bool file_matches(const std::filesystem::path& path, const ManifestFile& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links are followed: what counts is the file the game would open.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const uintmax_t length = fs::file_size(path, ec);
  if (ec || length != file.size) return false;  // only a file of the right size is worth hashing

  Result<std::string> digest = sha256_file(path);
  if (!digest) {
    log::warn(log::Target::patch,
              fmt::format("cannot hash {}: {}", text::escape_for_log(platform::display(path)), digest.error().message()));
    return false;
  }
  return *digest == file.sha256;
}

Result<std::vector<DownloadItem>> build_plan(
    const std::vector<std::reference_wrapper<const ManifestFile>>& selection, const PatchJob& job,
    ProgressSink& sink) {
  const uint64_t total = selection.size();
  uint64_t checked = 0;
  std::vector<DownloadItem> plan;
  for (const ManifestFile& file : selection) {
    if (job.cancel.is_set()) return fail("cancelled");
    // Validation resolved the same text already, so this only fails for a
    // manifest that skipped validation; such an entry is refused, never used.
    std::optional<std::filesystem::path> dest = resolve_destination(job.client_root, file.path);
    if (!dest) return fail(fmt::format("{} escapes the client root", text::escape_for_log(file.path)));
    const bool matches = file_matches(*dest, file);
    ++checked;
    if (!matches) plan.push_back(DownloadItem{file, std::move(*dest)});
    sink.send(event::Checking{checked, total});
  }
  return plan;
}

}  // namespace tervane
