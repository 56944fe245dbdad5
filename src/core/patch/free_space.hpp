// Room on the client's volume for what a run will write, looked at before
// the first file is requested, so that a full disk ends a run at its start
// and not after an hour of downloading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "core/patch/check.hpp"
#include "core/patch/job.hpp"

namespace tervane {

// The bytes the plan will add to the staging folder: each file's size less
// what its part file already holds (part_bytes_kept; the part files named as
// the download phase names them). A file built from a block index (a delta)
// counts whole: the new file is written in full beside the old one.
uint64_t bytes_to_write(const std::vector<DownloadItem>& plan, const std::filesystem::path& staging);

// The room kept free besides: 16 MiB, or 1 % of what is written when that is
// more (the file system's own blocks, the ranges records, the logs, the
// manifest kept for the next run).
uint64_t free_space_margin(uint64_t to_write);

// Fails with "not enough free space in {folder}: {needed} needed, {free}
// free" when the plan's bytes plus the margin exceed the free space of the
// volume of job.client_root (or, for a client folder not made yet, of the
// nearest folder above it that exists), sizes as text::format_bytes writes
// them and {needed} counting the margin. A plan that writes nothing is
// never refused. When the free space cannot be learnt, the run goes on
// (WARN).
Status check_free_space(const std::vector<DownloadItem>& plan, const PatchJob& job,
                        const std::filesystem::path& staging);

}  // namespace tervane
