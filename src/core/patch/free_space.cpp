#include "core/patch/free_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "base/text.hpp"
#include "core/log.hpp"
#include "core/patch/download.hpp"
#include "core/patch/ranges_record.hpp"
#include "core/patch/staging.hpp"
#include "platform/platform.hpp"

namespace tervane {

namespace fs = std::filesystem;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The folder whose volume the client lands on: the client folder, or the
// nearest folder above it that exists.
fs::path existing_folder_of(const fs::path& root) {
  fs::path folder = root;
  for (;;) {
    Result<platform::Entry> entry = platform::inspect(folder);
    if (!entry || entry->kind != platform::Entry::Kind::missing) return folder;
    if (!folder.has_relative_path() || folder.parent_path() == folder) return folder;
    folder = folder.parent_path();
  }
}

}  // namespace

uint64_t bytes_to_write(const std::vector<DownloadItem>& plan, const fs::path& staging) {
  uint64_t total = 0;
  // Files that share a digest each get a part file of their own, in plan
  // order, as the download phase names them when it starts them together.
  std::map<std::string, size_t> seen;
  for (const DownloadItem& item : plan) {
    const ManifestFile& file = item.file;
    const size_t ordinal = seen[file.sha256().hex()]++;
    const fs::path part = staging::part_path(staging, file.sha256(), ordinal);
    // A delta starts its part file afresh unless ranges of an earlier run
    // are recorded beside it (those are resumed instead).
    Result<platform::Entry> record = platform::inspect(staging::ranges_record_path(part));
    const bool recorded = !record || record->kind != platform::Entry::Kind::missing;
    const uint64_t kept = file.blocks() && !recorded ? 0 : part_bytes_kept(part, file.size(), file.sha256());
    total = saturating_add(total, file.size() - std::min(kept, file.size()));
  }
  return total;
}

uint64_t free_space_margin(uint64_t to_write) { return std::max<uint64_t>(16 * 1024 * 1024, to_write / 100); }

Status check_free_space(const std::vector<DownloadItem>& plan, const PatchJob& job, const fs::path& staging) {
  const uint64_t to_write = bytes_to_write(plan, staging);
  if (to_write == 0) return {};
  const uint64_t needed = saturating_add(to_write, free_space_margin(to_write));

  const fs::path folder = existing_folder_of(job.client_root);
  Result<uint64_t> free = job.free_space ? job.free_space(folder) : platform::free_space(folder);
  if (!free) {
    log::warn(log::Target::patch, fmt::format("cannot tell the free space of {}: {}; going on",
                                              text::escape_for_log(platform::display(folder)), free.error().chain()));
    return {};
  }
  if (*free >= needed) return {};
  return fail(fmt::format("not enough free space in {}: {} needed, {} free",
                          text::escape_for_log(platform::display(job.client_root)), text::format_bytes(needed),
                          text::format_bytes(*free)));
}

}  // namespace tervane
