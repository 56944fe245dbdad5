#pragma once

// Pieces shared by the transfers in one stream (transfer.cpp) and in ranges
// (transfer_ranges.cpp); internal to those two files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "core/patch/transfer.hpp"
#include "platform/platform.hpp"

namespace tervane::transfer_parts {

// Bodies are read in chunks of this size (several transfers run at once,
// each with a ring of these buffers).
inline constexpr size_t chunk_size = 128 * 1024;
// While a file arrives, every this many bytes written are handed to the disk
// at once, so that the sync before its install has only the tail to wait for.
inline constexpr uint64_t writeback_step = 8 * 1024 * 1024;

// The part file, open, when it has the expected size and holds the expected
// content; nullopt otherwise. It is read only when it is a plain file of its
// own, and never through a link.
std::optional<platform::File> complete_part(const std::filesystem::path& part, const ManifestFile& file,
                                            std::span<std::byte> scratch);

// A transfer's failure; `unanswered` when the server gave no answer at all.
std::unexpected<TransferFailure> failure(Error error, bool unanswered = false);

}  // namespace tervane::transfer_parts
