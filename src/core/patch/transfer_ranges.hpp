// One file fetched as several ranges at once, each on a connection of its
// own, into the same part file at their offsets, with the ranges recorded
// beside it (ranges_record.hpp) so that a later run resumes each.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/patch/check.hpp"
#include "core/patch/install.hpp"
#include "core/patch/transfer.hpp"
#include "core/progress.hpp"
#include "http/http.hpp"

namespace tervane {

// Fetching one file as several ranges, each on a connection of its own,
// into the same part file at their offsets.
struct RangePlan {
  size_t connections = 1;  // at most this many requests at once
  size_t ranges = 1;       // the remaining bytes are split into this many, when no record says otherwise
  // Called, when set, for each connection beyond the first that the ranges
  // no longer need while they go on (fewer ranges left than connections).
  std::function<void()> release_connection = {};
  // Called, when set, now and then while ranges wait for a connection: true
  // when one more was given (it goes back through release_connection, or
  // with the others when the transfer ends).
  std::function<bool()> borrow_connection = {};
};

// Produces `part` for `item` from `url` in ranges. The ranges are recorded
// beside the part file (staging::ranges_record_path, ranges_record.hpp) before a byte is written outside
// the part file's prefix, and the record is replaced atomically as they
// grow, after the part file is synced, so a later run resumes each range
// from where it stood. A record that does not verify, or does not fit the
// part file, is never trusted: the file starts from zero. The file is hashed
// as its in-order prefix grows, read back from the part file. Nothing
// (nullopt) when the server answers the first range with the whole file: the
// caller fetches it in one stream (produce_part), and nothing was reported
// to `observer` yet. Failures are produce_part's; the first failure of a
// range stops the others, and what they received stays recorded. Reports
// reach `observer` one at a time, from the range threads.
std::expected<std::optional<Pending>, TransferFailure> produce_part_in_ranges(
    const DownloadItem& item, const std::string& url, const std::filesystem::path& part, http::Client& client,
    const CancelFlag& stop, const RangePlan& plan, TransferTools& tools, TransferObserver& observer);

}  // namespace tervane
